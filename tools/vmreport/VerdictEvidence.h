// The verdict's own probes, watched while they run: what each read, what it
// answered and whether it decided.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace NVmReport {

struct CReading {
    std::string source;  // "CPUID 0x40000000", "WMI Win32_BIOS.Manufacturer", a path...
    std::string value;   // what came back, as text (UTF-8)
};

enum EProbeRole {
    ROLE_DECIDED,      // ran in the verdict and answered true
    ROLE_RAN,          // ran in the verdict and answered false
    ROLE_NOT_REACHED,  // an earlier probe decided; read for this report only
};

struct CProbeEvidence {
    std::string name;      // short name, "TestHypervisor"
    std::string function;  // the name the probe logs under
    std::string reads;     // what the probe looks at, in a few words
    bool answered = false;
    bool answer = false;
    EProbeRole role = ROLE_NOT_REACHED;
    std::vector<CReading> readings;
};

struct CVerdictEvidence {
    std::vector<CProbeEvidence> probes;  // in the verdict's order
    bool verdict = false;                // what IsRunningOnVM answered
    // The verdict was already worked out in this process before the report
    // watched it: every probe was read for the report only.
    bool verdictWasCached = false;
    // IsRunningOnVM's answer equals the first true answer of the probes run.
    bool consistent = true;
};

// Runs IsRunningOnVM with a recorder installed, then the probes it did not
// reach. Call once per process, with COM set up on the calling thread.
CVerdictEvidence collectVerdictEvidence();

// The readings' texts, shared with the identification.
std::string hex32(uint32_t value);
std::string vendorText(const uint32_t registers[4]);  // EBX, ECX, EDX as 12 bytes
std::string printableVendor(const std::string& vendor);  // zero bytes as \0
std::string toUtf8(const std::wstring& text);

}  // namespace NVmReport
