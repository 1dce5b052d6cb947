// Identification: brand tables and the readers behind them.
#include "tools/vmreport/Identification.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

#include "sysutil/CPUInfo.h"
#include "sysutil/WMIUtil.h"
#include "tools/vmreport/VerdictEvidence.h"

namespace NVmReport {

namespace {

// Collects traces of virtualization from CPUID, WMI firmware strings and network adapter
// addresses, and matches them against brand tables to name the hypervisor. readPlatform does the
// reading, and identify works on those readings alone, so the same readings give the same answer
// on another machine. Matches gather per brand in a CEvidenceBook with a strength: 4 for a Hyper-V
// root partition, 3 for a CPUID vendor, 2 for firmware, 1 for an adapter address. The brand with
// the highest strength becomes the conclusion, and the others stay in the list behind it.
const uint32_t kHypervisorBase = 0x40000000;
// A hypervisor that shows the Hyper-V interface at the base can put its own signature one or more
// strides higher, which is why several ranges are read.
const uint32_t kHypervisorStride = 0x100;
const int kHypervisorRanges = 4;   // 0x40000000 to 0x40000300
const uint32_t kHypervFeatures = 0x40000003;
const uint32_t kCreatePartitions = 1;  // EBX bit 0 of the Hyper-V privilege leaf: the root partition

// The thirteenth byte holds the literal's own terminator. Signatures are compared over exactly 12
// bytes, so padding by spaces or zeros must be spelled as the hypervisor returns it.
struct CVendorSignature {
    const char* brand;
    char vendor[13];  // 12 bytes, zero bytes included
};

// Vendor signatures of the hypervisor leaf, as the hypervisors document them.
const CVendorSignature kVendors[] = {
    {"VMware", "VMwareVMware"},
    {"Microsoft Hyper-V", "Microsoft Hv"},
    {"KVM", "KVMKVMKVM\0\0\0"},
    {"KVM", "Linux KVM Hv"},  // KVM's Hyper-V enlightenments
    {"Xen", "XenVMMXenVMM"},
    {"VirtualBox", "VBoxVBoxVBox"},
    {"Parallels", "prl hyperv  "},
    {"Parallels", " lrpepyh  vr"},
    {"bhyve", "bhyve bhyve "},
    {"bhyve", "BHyVE BHyVE "},
    {"QEMU (TCG emulation)", "TCGTCGTCGTCG"},
    {"ACRN", "ACRNACRNACRN"},
    {"QNX Hypervisor", " QNXQVMBSQG "},
    {"Apple Rosetta 2", "VirtualApple"},
    {"Intel HAXM", "HAXMHAXMHAXM"},
    {"Jailhouse", "Jailhouse\0\0\0"},
    {"Intel KGT", "EVMMEVMMEVMM"},
    {"Unisys s-Par", "UnisysSpar64"},
    {"Lockheed Martin LMHS", "SRESRESRESRE"},
    {"OpenBSD vmm", "OpenBSDVMM58"},
    {"NetBSD NVMM", "___ NVMM ___"},
    {"Microsoft x86 emulation on ARM", "MicrosoftXTA"},
};

// `field` has to be listed in kFirmwareFields too, or it is not read and the rule can never match.
// `whole` suits short or general values such as "Xen" or "Virtual Machine", which could also occur
// inside unrelated longer text.
struct CFirmwareRule {
    const char* brand;
    const char* field;   // "Class.Property"
    const char* needle;  // compared without letter case
    bool whole;          // the whole value, not a part of it
};

// Table order matters between brands of equal strength: with manufacturer "QEMU" and model "KVM",
// QEMU is found first and comes first in the result.
const CFirmwareRule kFirmware[] = {
    {"VMware", "Win32_ComputerSystem.Manufacturer", "VMware", false},
    {"VMware", "Win32_ComputerSystem.Model", "VMware", false},
    {"VMware", "Win32_BIOS.SerialNumber", "VMware-", false},
    {"Microsoft Hyper-V", "Win32_BaseBoard.Product", "Virtual Machine", true},
    {"Microsoft Hyper-V", "Win32_ComputerSystem.Model", "Virtual Machine", true},
    {"VirtualBox", "Win32_ComputerSystem.Manufacturer", "innotek GmbH", true},
    {"VirtualBox", "Win32_ComputerSystem.Model", "VirtualBox", true},
    {"VirtualBox", "Win32_BIOS.Version", "VBOX", false},
    {"VirtualBox", "Win32_BaseBoard.Product", "VirtualBox", true},
    {"QEMU", "Win32_ComputerSystem.Manufacturer", "QEMU", true},
    {"QEMU", "Win32_ComputerSystem.Model", "Standard PC (", false},
    {"QEMU", "Win32_BIOS.Manufacturer", "SeaBIOS", false},
    {"Xen", "Win32_BIOS.Manufacturer", "Xen", true},
    {"Xen", "Win32_ComputerSystem.Model", "HVM domU", false},
    {"Parallels", "Win32_ComputerSystem.Manufacturer", "Parallels", false},
    {"Parallels", "Win32_ComputerSystem.Model", "Parallels", false},
    {"bhyve", "Win32_BIOS.Manufacturer", "BHYVE", true},
    {"bhyve", "Win32_ComputerSystem.Model", "BHYVE", true},
    {"Bochs", "Win32_BIOS.Manufacturer", "Bochs", true},
    {"Bochs", "Win32_ComputerSystem.Manufacturer", "Bochs", true},
    {"KVM", "Win32_ComputerSystem.Model", "KVM", true},
    {"Red Hat Virtualization", "Win32_ComputerSystem.Manufacturer", "Red Hat", true},
    {"Red Hat Virtualization", "Win32_ComputerSystem.Model", "RHEV Hypervisor", true},
    {"Amazon EC2", "Win32_ComputerSystem.Manufacturer", "Amazon EC2", true},
    {"Amazon EC2", "Win32_BIOS.Manufacturer", "Amazon EC2", true},
    {"Google Compute Engine", "Win32_ComputerSystem.Model", "Google Compute Engine", true},
    {"OpenStack", "Win32_ComputerSystem.Manufacturer", "OpenStack Foundation", true},
    {"OpenStack", "Win32_ComputerSystem.Model", "OpenStack Nova", true},
    {"Nutanix AHV", "Win32_ComputerSystem.Manufacturer", "Nutanix", true},
    {"DigitalOcean", "Win32_ComputerSystem.Manufacturer", "DigitalOcean", true},
    {"Alibaba Cloud ECS", "Win32_ComputerSystem.Manufacturer", "Alibaba Cloud", true},
};

// The prefix is compared exactly, so it must have the form that macText produces: upper case with
// colons.
struct COuiRule {
    const char* brand;
    const char* prefix;  // the first three bytes, "00:50:56"
};

const COuiRule kOuis[] = {
    {"VMware", "00:05:69"}, {"VMware", "00:0C:29"}, {"VMware", "00:1C:14"}, {"VMware", "00:50:56"},
    {"VirtualBox", "08:00:27"}, {"VirtualBox", "0A:00:27"}, {"Microsoft Hyper-V", "00:15:5D"},
    {"Xen", "00:16:3E"}, {"QEMU", "52:54:00"}, {"Parallels", "00:1C:42"}, {"bhyve", "58:9C:FC"},
    {"Microsoft Virtual PC", "00:03:FF"},
};

// The fields that readWmi asks for. Each entry needs a dot, because the name is split there into
// class and property. A field without a rule still appears in the readings.
const std::vector<std::string> kFirmwareFields = {
    "Win32_ComputerSystem.Manufacturer", "Win32_ComputerSystem.Model", "Win32_BIOS.Manufacturer",
    "Win32_BIOS.Version", "Win32_BIOS.SMBIOSBIOSVersion", "Win32_BIOS.SerialNumber",
    "Win32_BaseBoard.Manufacturer", "Win32_BaseBoard.Product",
};

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// "VMware, Inc." matches the partial needle "VMware", while "Virtual Machine 2" would not match
// the whole value "Virtual Machine".
bool matches(const std::string& value, const CFirmwareRule& rule) {
    const std::string haystack = upper(value);
    const std::string needle = upper(rule.needle);
    return rule.whole ? haystack == needle : haystack.find(needle) != std::string::npos;
}

// Keeps one entry per brand, in the order in which the brands were first added.
class CEvidenceBook {
public:
    void add(const std::string& brand, int strength, const std::string& evidence) {
        CBrandEvidence& entry = find(brand);
        // The strongest piece counts and strengths are not added up: a CPUID match (3) and two
        // firmware matches (2) leave the brand at 3.
        entry.strength = std::max(entry.strength, strength);
        // The same text is kept once, for instance when two adapters report the same address.
        if (std::find(entry.evidence.begin(), entry.evidence.end(), evidence) == entry.evidence.end())
            entry.evidence.push_back(evidence);
    }
    std::vector<CBrandEvidence> sorted() const {
        std::vector<CBrandEvidence> result = m_entries;
        // The sort must be stable: brands of equal strength keep the order in which they were
        // found, which makes the conclusion repeatable.
        std::stable_sort(result.begin(), result.end(),
                         [](const CBrandEvidence& a, const CBrandEvidence& b) { return a.strength > b.strength; });
        return result;
    }

private:
    // The reference points into the vector and is good only until the next new brand is appended,
    // so it must not be held across another call.
    CBrandEvidence& find(const std::string& brand) {
        for (CBrandEvidence& entry : m_entries)
            if (entry.brand == brand) return entry;
        CBrandEvidence entry;
        entry.brand = brand;
        m_entries.push_back(entry);
        return m_entries.back();
    }
    std::vector<CBrandEvidence> m_entries;
};

// Returns a pointer into `readings`, or NULL when the leaf was not read; it must not outlive the
// readings.
const CCpuidLeaf* findLeaf(const CPlatformReadings& readings, uint32_t leaf) {
    for (const CCpuidLeaf& entry : readings.hypervisorLeaves)
        if (entry.leaf == leaf) return &entry;
    return NULL;
}

void identifyProcessor(const CPlatformReadings& readings, CEvidenceBook& book) {
    for (const CCpuidLeaf& entry : readings.hypervisorLeaves) {
        // Only the first leaf of a range carries a vendor: 0x40000100 passes, 0x40000103 is
        // skipped.
        if ((entry.leaf & 0xFF) != 0) continue;
        const std::string vendor = vendorText(entry.registers);
        for (const CVendorSignature& signature : kVendors) {
            // Compared as raw bytes, because some signatures contain zeros at which a C string
            // comparison would stop. `vendor` must hold at least 12 bytes.
            if (std::memcmp(vendor.data(), signature.vendor, 12) != 0) continue;
            std::string text = "CPUID " + hex32(entry.leaf) + " vendor \"" + printableVendor(vendor) + "\"";
            // Example: a KVM signature at 0x40000100 is reported together with the remark that it
            // sits behind the base range.
            if (entry.leaf != kHypervisorBase) text += " (behind the Hyper-V interface of " + hex32(kHypervisorBase) + ")";
            book.add(signature.brand, 3, text);
            break;
        }
    }
    const CCpuidLeaf* base = findLeaf(readings, kHypervisorBase);
    const CCpuidLeaf* features = findLeaf(readings, kHypervFeatures);
    // The meaning of the features leaf depends on the vendor, so the privilege bit is tested only
    // after the base leaf has named Microsoft. The same signature has already added plain Hyper-V
    // with strength 3; strength 4 puts the root partition ahead of it, so a host is not concluded
    // to be a guest.
    if (base && vendorText(base->registers) == std::string("Microsoft Hv", 12) && features &&
        (features->registers[1] & kCreatePartitions))
        book.add("Microsoft Hyper-V root partition (a host, not a guest)", 4,
                 "CPUID " + hex32(kHypervFeatures) + " EBX " + hex32(features->registers[1]) +
                     ": may create partitions");
}

void identifyFirmware(const CPlatformReadings& readings, CEvidenceBook& book) {
    for (const CFirmwareRule& rule : kFirmware) {
        const auto field = readings.firmware.find(rule.field);
        // The field is absent when its WMI query failed or WMI was not connected; the rule then
        // says nothing.
        if (field == readings.firmware.end()) continue;
        for (const std::string& value : field->second)
            if (matches(value, rule)) book.add(rule.brand, 2, std::string("WMI ") + rule.field + " \"" + value + "\"");
    }
}

void identifyNetwork(const CPlatformReadings& readings, CEvidenceBook& book) {
    // The first 8 characters are the three vendor bytes: "00:50:56:AB:CD:EF" is compared as
    // "00:50:56". An address can be changed in software, so a match gets the lowest strength.
    for (const std::string& mac : readings.macAddresses)
        for (const COuiRule& rule : kOuis)
            if (mac.compare(0, 8, rule.prefix) == 0) book.add(rule.brand, 1, "network adapter " + mac);
}

void readHypervisorLeaves(CPlatformReadings& readings) {
    uint32_t registers[4] = {0, 0, 0, 0};
    // Leaf 0 returns the highest standard leaf in EAX; a 0 there is treated like a failed read,
    // and no further leaf is tried.
    readings.cpuidAvailable = NMurSysUtil::NCPUInfo::ReadLeaf(0, registers) && registers[0] != 0;
    if (!readings.cpuidAvailable) return;
    // Bit 31 of ECX is the flag by which a hypervisor announces itself.
    if (NMurSysUtil::NCPUInfo::ReadLeaf(1, registers)) readings.hypervisorFlag = (registers[2] & 0x80000000u) != 0;
    // The ranges are read whether or not the flag is set, so a signature is found even when the
    // flag is hidden.
    for (int range = 0; range < kHypervisorRanges; ++range) {
        const uint32_t leaf = kHypervisorBase + range * kHypervisorStride;
        CCpuidLeaf entry = {leaf, {0, 0, 0, 0}};
        if (!NMurSysUtil::NCPUInfo::ReadLeaf(leaf, entry.registers)) continue;
        // A range that answers names its own highest leaf; anything else is
        // the processor repeating a standard leaf.
        // (The first range is kept as read: some hypervisors answer 0 there.)
        if (range > 0 && (entry.registers[0] < leaf || entry.registers[0] > leaf + 0xFF)) continue;
        readings.hypervisorLeaves.push_back(entry);
        // Reads up to the highest leaf that the range names, but no more than six after the first.
        // EAX 0x40000003 gives leaves 1 to 3 of the range; EAX 0 gives none. The limit has to stay
        // at 3 or above, or kHypervFeatures would not be reached.
        for (uint32_t sub = leaf + 1; sub <= entry.registers[0] && sub <= leaf + 6; ++sub) {
            CCpuidLeaf more = {sub, {0, 0, 0, 0}};
            if (NMurSysUtil::NCPUInfo::ReadLeaf(sub, more.registers)) readings.hypervisorLeaves.push_back(more);
        }
    }
}

// "00-50-56-ab-cd-ef" becomes "00:50:56:AB:CD:EF", the form of the prefixes in kOuis.
std::string macText(const std::string& value) {
    std::string text = upper(value);
    std::replace(text.begin(), text.end(), '-', ':');
    return text;
}

void readWmi(CPlatformReadings& readings) {
    const NMurSysUtil::CWMIUtil wmi;
    readings.wmiConnected = wmi.IsWMIEnabled();
    if (!readings.wmiConnected) return;
    for (const std::string& field : kFirmwareFields) {
        const size_t dot = field.find('.');
        // Widening byte by byte is correct only because the field names are plain ASCII.
        const std::wstring className(field.begin(), field.begin() + dot);
        const std::wstring property(field.begin() + dot + 1, field.end());
        std::vector<std::wstring> values;
        if (FAILED(wmi.GetProperties(className.c_str(), NULL, property.c_str(), values))) continue;
        // The entry is created only after a successful query, so an empty list means that the
        // field was read and had no text, while a missing entry means that the query failed.
        std::vector<std::string>& texts = readings.firmware[field];
        for (const std::wstring& value : values)
            if (!value.empty()) texts.push_back(toUtf8(value));
    }
    std::vector<std::wstring> macs;
    // Six pairs of digits with five separators make 17 characters; a value of any other length is
    // dropped. If the query fails, the address list just stays empty.
    if (SUCCEEDED(wmi.GetProperties(L"Win32_NetworkAdapter", NULL, L"MACAddress", macs)))
        for (const std::wstring& mac : macs)
            if (mac.size() == 17) readings.macAddresses.push_back(macText(toUtf8(mac)));
}

}  // namespace

CPlatformReadings readPlatform() {
    CPlatformReadings readings;
    readHypervisorLeaves(readings);
    readWmi(readings);
    return readings;
}

CIdentification identify(const CPlatformReadings& readings) {
    CEvidenceBook book;
    // The order of these three calls decides ties, since the book keeps brands as they were first
    // added.
    identifyProcessor(readings, book);
    identifyFirmware(readings, book);
    identifyNetwork(readings, book);
    CIdentification result;
    result.brands = book.sorted();
    // The flag is consulted only when no brand matched; a matched brand wins even if the flag is
    // not set.
    if (!result.brands.empty())
        result.conclusion = result.brands.front().brand;
    else if (readings.hypervisorFlag)  // a hypervisor said so, and no brand matched
        result.conclusion = "unknown hypervisor";
    else
        result.conclusion = "no hypervisor seen";
    return result;
}

const std::vector<std::string>& firmwareFields() { return kFirmwareFields; }

size_t knownBrandCount() {
    // The set compares text, so a brand that appears in several tables, such as VMware, counts
    // once. The root partition entry is in no table and is not counted.
    std::set<std::string> brands;
    for (const CVendorSignature& signature : kVendors) brands.insert(signature.brand);
    for (const CFirmwareRule& rule : kFirmware) brands.insert(rule.brand);
    for (const COuiRule& rule : kOuis) brands.insert(rule.brand);
    return brands.size();
}

}  // namespace NVmReport
