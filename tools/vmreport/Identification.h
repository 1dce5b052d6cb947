// Which hypervisor or emulator the machine runs on, from the processor's
// hypervisor leaves, the firmware strings and the network adapters. Beside the
// verdict: nothing here feeds it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace NVmReport {

struct CCpuidLeaf {
    uint32_t leaf;
    uint32_t registers[4];
};

struct CPlatformReadings {
    bool cpuidAvailable = false;
    bool hypervisorFlag = false;
    std::vector<CCpuidLeaf> hypervisorLeaves;  // the 0x40000000 ranges that answered
    // "Win32_BIOS.Manufacturer" and the like: every instance's value (UTF-8);
    // a field whose query failed is absent.
    std::map<std::string, std::vector<std::string>> firmware;
    std::vector<std::string> macAddresses;  // "52:54:00:12:34:56", upper case
    bool wmiConnected = false;
};

struct CBrandEvidence {
    std::string brand;
    // Its best evidence: 4 the Hyper-V privilege leaf, 3 a processor vendor,
    // 2 a firmware string, 1 a network adapter's vendor prefix.
    int strength = 0;  // 3 processor, 2 firmware, 1 network adapter: the best one counts
    std::vector<std::string> evidence;
};

struct CIdentification {
    std::vector<CBrandEvidence> brands;  // strongest first
    // The strongest brand, "unknown hypervisor" (a hypervisor answered but
    // matched no brand) or "no hypervisor seen".
    std::string conclusion;
};

// Reads through the product's processor and WMI code (the probe hooks, when a
// test installs them, answer in place of the machine). COM must be set up.
CPlatformReadings readPlatform();

CIdentification identify(const CPlatformReadings& readings);

// The firmware fields read, "Class.Property".
const std::vector<std::string>& firmwareFields();

// How many brands the tables know.
size_t knownBrandCount();

}  // namespace NVmReport
