// The virtual-machine evidence report: brands named from recorded answers of
// many platforms (through the probe hooks), the verdict's probes watched
// without changing an answer or a log line, and the real tool run on this
// machine, with and without the emulation switch file.
#include <windows.h>
#include <cpuid.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sysutil/ProbeHooks.h"
#include "tests/support/ProbeTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tools/vmreport/Identification.h"
#include "tools/vmreport/ReportOutput.h"
#include "tools/vmreport/VerdictEvidence.h"

// Feeds canned CPUID, WMI and backdoor answers to the report library and checks the brands, probe
// roles and readings it returns, then starts the built program and checks its JSON, text and exit
// codes. A test builds a platform with the small helper functions and opens a scope, which
// installs the three hook functions, stores the platform in the global they read and clears the
// cached verdict. That scope has to stay open while the report reads its sources, because the
// hooks answer from the global. The tests that start the program use no hooks: it is a process of
// its own and sees the real machine.
extern "C" void __cdecl IsRunningOnVM(bool* verdict);

using NTestSupport::CHooksScope;
using NTestSupport::CLogCapture;

namespace {

::testing::Environment* const s_com = ::testing::AddGlobalTestEnvironment(new NTestSupport::CComEnvironment);

// Returned by the recorded backdoor in its second register whenever it answers; a platform without
// a backdoor returns false instead.
const uint32_t kMagic = 0x564D5868;

// ------------------------------------------------------------ a recorded platform

struct CRecordedPlatform {
    // Independent of the vendor map, so a platform can have a vendor leaf with the flag clear, or
    // the flag with an all-zero vendor.
    bool hypervisorFlag = false;
    std::map<uint32_t, std::string> vendors;  // hypervisor leaf -> 12-byte vendor
    uint32_t hypervPrivileges = 0;            // EBX of 0x40000003
    // A property absent here makes its query fail, which differs from a property recorded with an
    // empty value.
    std::map<std::wstring, std::wstring> wmi;  // "Class.Property" -> value
    std::vector<std::wstring> macs;
    bool backdoorAnswers = false;
    // Seen by the probes only when backdoorAnswers is true.
    uint32_t productType = 0;
};
// Global because the hooks are plain functions with no argument that could carry the platform. One
// platform is active at a time.
CRecordedPlatform s_recorded;

// Lays the text out as CPUID does for hypervisor leaves, in EBX, ECX and EDX. "Microsoft Hv"
// becomes "Micr", "osof" and "t Hv". The first register is left to the caller.
void putVendor(uint32_t registers[4], const std::string& vendor) {
    std::string bytes = vendor;
    // The copies below read exactly 12 bytes, so a shorter vendor is filled with zeros and a
    // longer one is cut.
    bytes.resize(12, '\0');
    std::memcpy(&registers[1], bytes.data(), 4);
    std::memcpy(&registers[2], bytes.data() + 4, 4);
    std::memcpy(&registers[3], bytes.data() + 8, 4);
}

bool recordedCpuid(uint32_t leaf, uint32_t registers[4]) {
    // A leaf with nothing recorded therefore answers all zeros instead of whatever the caller's
    // array held.
    std::memset(registers, 0, 4 * sizeof(uint32_t));
    // EAX of leaf 0 is the highest basic leaf the processor supports.
    if (leaf == 0) registers[0] = 0xD;
    // Bit 31 of ECX in leaf 1 is the flag by which a hypervisor announces itself.
    if (leaf == 1 && s_recorded.hypervisorFlag) registers[2] = 0x80000000;
    const auto vendor = s_recorded.vendors.find(leaf);
    if (vendor != s_recorded.vendors.end()) {
        // By convention EAX of a vendor leaf is the highest leaf of its range. Leaf 0x40000000
        // gives 0x40000006, which covers the privilege leaf 0x40000003; leaf 0x40000100 gives
        // 0x40000106.
        registers[0] = leaf + 6;
        putVendor(registers, vendor->second);
    }
    if (leaf == 0x40000003) registers[1] = s_recorded.hypervPrivileges;
    return true;
}

// Looks values up by class and property alone; the middle argument is ignored, so a recorded
// platform cannot give different answers for different values of it.
HRESULT recordedWmi(const wchar_t* className, const wchar_t*, const wchar_t* property,
                    std::vector<std::wstring>& values) {
    const std::wstring key = std::wstring(className) + L"." + property;
    // Adapters are kept apart from the map because one property has many values here. An empty
    // list still succeeds, so a platform without adapters looks like a query that found none.
    if (key == L"Win32_NetworkAdapter.MACAddress") {
        values = s_recorded.macs;
        return S_OK;
    }
    const auto found = s_recorded.wmi.find(key);
    // A failure HRESULT, since its top bit is set; the output list stays as it was.
    if (found == s_recorded.wmi.end()) return static_cast<HRESULT>(0x80041010);
    values.push_back(found->second);
    return S_OK;
}

// Product type and mark are the same for each command; only the first register depends on it.
// Command 20 gives 4096, the memory size that the verdict test looks for, and command 10 gives 0
// there.
bool recordedBackdoor(uint32_t command, uint32_t registers[4]) {
    if (!s_recorded.backdoorAnswers) return false;
    registers[0] = command == 20 ? 4096 : 0;
    registers[1] = kMagic;
    registers[2] = s_recorded.productType;
    registers[3] = 0;
    return true;
}

// The base class gets the hooks before the platform is stored, and no probe runs between the two
// steps. A verdict cached by an earlier test would hide the recorded platform, so the constructor
// clears it.
class CRecordedScope : public CHooksScope {
public:
    explicit CRecordedScope(const CRecordedPlatform& platform)
        : CHooksScope({&recordedCpuid, &recordedWmi, &recordedBackdoor}) {
        s_recorded = platform;
        NMurSysUtil::NProbeTest::resetVerdict();
    }
    // Clears the verdict worked out from recorded answers, so that code running after the scope
    // cannot pick it up. This body runs before the base class destructor.
    ~CRecordedScope() { NMurSysUtil::NProbeTest::resetVerdict(); }
};

// A guest that announces itself: the flag is set and the vendor sits at the first hypervisor leaf.
// There are no WMI values and no adapters until other helpers add them.
CRecordedPlatform hypervisor(const std::string& vendor) {
    CRecordedPlatform platform;
    platform.hypervisorFlag = true;
    platform.vendors[0x40000000] = vendor;
    return platform;
}

// The opposite case: flag clear and no vendor leaf, so only WMI strings can give the platform
// away.
CRecordedPlatform firmware(std::map<std::wstring, std::wstring> wmi) {
    CRecordedPlatform platform;
    platform.wmi = std::move(wmi);
    return platform;
}

// Takes the platform by value, so the argument is not changed and calls can be nested. A vendor
// already at that leaf is replaced.
CRecordedPlatform with(CRecordedPlatform platform, uint32_t leaf, const std::string& vendor) {
    platform.vendors[leaf] = vendor;
    return platform;
}

// Merges entry by entry: a key present in both takes the new value, and the others stay.
CRecordedPlatform withWmi(CRecordedPlatform platform, std::map<std::wstring, std::wstring> wmi) {
    for (const auto& entry : wmi) platform.wmi[entry.first] = entry.second;
    return platform;
}

// Replaces the whole adapter list, unlike withWmi, which merges.
CRecordedPlatform withMacs(CRecordedPlatform platform, std::vector<std::wstring> macs) {
    platform.macs = std::move(macs);
    return platform;
}

CRecordedPlatform rootPartition() {
    CRecordedPlatform platform = hypervisor("Microsoft Hv");
    // Bit 0 of EBX in this leaf is the right to create partitions, which marks the host side of
    // Hyper-V. 0x2E7F is odd, so it already holds that bit and the OR leaves the value unchanged.
    platform.hypervPrivileges = 0x2E7F | 1;
    return platform;
}

struct CBrandCase {
    // Becomes the test's name suffix, so it must be unique and made of letters and digits, as
    // GoogleTest requires.
    const char* name;
    CRecordedPlatform platform;
    const char* conclusion;
    // NULL means more than no check: the test then demands that no brand at all was found.
    const char* evidence;  // a part of the conclusion's first evidence
};

// Beyond one row per vendor text, several rows fix which source wins. "Linux KVM Hv" with KVM at
// 0x40000100 is KVM, yet "Microsoft Hv" with Xen at that leaf stays Hyper-V, and an Amazon
// manufacturer does not displace the processor's KVM.
std::vector<CBrandCase> brandCases() {
    // The length is needed because a string built from the literal alone would stop at the first
    // zero, after nine characters. The evidence is expected to show these zeros as \0.
    const std::string kvm("KVMKVMKVM\0\0\0", 12);
    return {
        {"VMware", hypervisor("VMwareVMware"), "VMware", "vendor \"VMwareVMware\""},
        {"VMwareByFirmware", firmware({{L"Win32_ComputerSystem.Manufacturer", L"VMware, Inc."}}), "VMware",
         "Win32_ComputerSystem.Manufacturer \"VMware, Inc.\""},
        {"HyperVGuest",
         withWmi(hypervisor("Microsoft Hv"),
                 {{L"Win32_BaseBoard.Manufacturer", L"Microsoft Corporation"},
                  {L"Win32_BaseBoard.Product", L"Virtual Machine"}}),
         "Microsoft Hyper-V", "vendor \"Microsoft Hv\""},
        {"HyperVRootPartition", rootPartition(), "Microsoft Hyper-V root partition (a host, not a guest)",
         "may create partitions"},
        {"KvmWithZeroPadding", hypervisor(kvm), "KVM", "vendor \"KVMKVMKVM\\0\\0\\0\""},
        {"KvmBehindHyperVEnlightenments", with(hypervisor("Linux KVM Hv"), 0x40000100, kvm), "KVM",
         "vendor \"Linux KVM Hv\""},
        {"XenBehindViridian", with(hypervisor("Microsoft Hv"), 0x40000100, "XenVMMXenVMM"), "Microsoft Hyper-V",
         "vendor \"Microsoft Hv\""},
        {"Xen", hypervisor("XenVMMXenVMM"), "Xen", "vendor \"XenVMMXenVMM\""},
        {"VirtualBox", withMacs(hypervisor("VBoxVBoxVBox"), {L"08:00:27:AA:BB:CC"}), "VirtualBox",
         "vendor \"VBoxVBoxVBox\""},
        {"VirtualBoxByFirmwareOnly",
         firmware({{L"Win32_ComputerSystem.Model", L"VirtualBox"}, {L"Win32_BIOS.Version", L"VBOX   - 1"}}),
         "VirtualBox", "Win32_ComputerSystem.Model \"VirtualBox\""},
        {"QemuEmulation", hypervisor("TCGTCGTCGTCG"), "QEMU (TCG emulation)", "vendor \"TCGTCGTCGTCG\""},
        {"QemuFirmwareWithoutFlag",
         firmware({{L"Win32_ComputerSystem.Manufacturer", L"QEMU"},
                   {L"Win32_ComputerSystem.Model", L"Standard PC (Q35 + ICH9, 2009)"}}),
         "QEMU", "Win32_ComputerSystem.Manufacturer \"QEMU\""},
        {"Bhyve", hypervisor("bhyve bhyve "), "bhyve", "vendor \"bhyve bhyve \""},
        {"Parallels", hypervisor(" lrpepyh  vr"), "Parallels", "vendor \" lrpepyh  vr\""},
        {"Acrn", hypervisor("ACRNACRNACRN"), "ACRN", "ACRNACRNACRN"},
        {"Qnx", hypervisor(" QNXQVMBSQG "), "QNX Hypervisor", "QNXQVMBSQG"},
        {"Rosetta", hypervisor("VirtualApple"), "Apple Rosetta 2", "VirtualApple"},
        {"Haxm", hypervisor("HAXMHAXMHAXM"), "Intel HAXM", "HAXMHAXMHAXM"},
        {"Jailhouse", hypervisor(std::string("Jailhouse\0\0\0", 12)), "Jailhouse", "Jailhouse\\0\\0\\0"},
        {"OpenBsd", hypervisor("OpenBSDVMM58"), "OpenBSD vmm", "OpenBSDVMM58"},
        {"NetBsd", hypervisor("___ NVMM ___"), "NetBSD NVMM", "NVMM"},
        {"Bochs", firmware({{L"Win32_BIOS.Manufacturer", L"Bochs"}}), "Bochs", "Win32_BIOS.Manufacturer"},
        {"AmazonOnKvm", withWmi(hypervisor(kvm), {{L"Win32_ComputerSystem.Manufacturer", L"Amazon EC2"}}), "KVM",
         "KVMKVMKVM"},
        {"GoogleCloud", firmware({{L"Win32_ComputerSystem.Model", L"Google Compute Engine"}}),
         "Google Compute Engine", "Google Compute Engine"},
        {"HyperVByNetworkAdapterOnly", withMacs(CRecordedPlatform(), {L"00:15:5D:01:02:03"}), "Microsoft Hyper-V",
         "network adapter 00:15:5D:01:02:03"},
        {"UnknownVendor", hypervisor("SomeNewHvXYZ"), "unknown hypervisor", NULL},
        {"FlagWithEmptyVendor", hypervisor(std::string(12, '\0')), "unknown hypervisor", NULL},
        {"PhysicalMachine", withMacs(CRecordedPlatform(), {L"3C:7C:3F:00:11:22"}), "no hypervisor seen", NULL},
    };
}

class BrandFromRecordedAnswers : public testing::TestWithParam<CBrandCase> {};

TEST_P(BrandFromRecordedAnswers, NamesTheBrandWithItsEvidence) {
    const CBrandCase& brandCase = GetParam();
    const CRecordedScope scope(brandCase.platform);
    const NVmReport::CIdentification identification = NVmReport::identify(NVmReport::readPlatform());
    EXPECT_EQ(brandCase.conclusion, identification.conclusion);
    if (brandCase.evidence) {
        // These two checks must stop the test, as front() on an empty list is undefined.
        ASSERT_FALSE(identification.brands.empty());
        ASSERT_FALSE(identification.brands.front().evidence.empty());
        EXPECT_NE(std::string::npos, identification.brands.front().evidence.front().find(brandCase.evidence))
            << identification.brands.front().evidence.front();
    } else {
        EXPECT_TRUE(identification.brands.empty());
    }
}

// The lambda puts the case's own name in place of a running index, so a failing brand can be read
// from the test name.
INSTANTIATE_TEST_SUITE_P(Brands, BrandFromRecordedAnswers, testing::ValuesIn(brandCases()),
                         [](const testing::TestParamInfo<CBrandCase>& info) { return info.param.name; });

TEST(BrandTables, KnowAtLeastTwentyBrands) { EXPECT_GE(NVmReport::knownBrandCount(), 20u); }

// Two sources that name different brands are both shown, the processor's first.
TEST(BrandTables, EveryMatchingSourceIsShown) {
    const CRecordedScope scope(
        withMacs(withWmi(hypervisor(std::string("KVMKVMKVM\0\0\0", 12)),
                         {{L"Win32_ComputerSystem.Manufacturer", L"QEMU"}}),
                 {L"52:54:00:12:34:56"}));
    const NVmReport::CIdentification identification = NVmReport::identify(NVmReport::readPlatform());
    ASSERT_EQ(2u, identification.brands.size());
    EXPECT_EQ("KVM", identification.brands[0].brand);
    EXPECT_EQ("QEMU", identification.brands[1].brand);
    // The manufacturer string and the 52:54:00 adapter both point to QEMU and are gathered under
    // one brand, which is why three sources give two brands.
    EXPECT_EQ(2u, identification.brands[1].evidence.size());
}

// ------------------------------------------------------------ the verdict, watched

const NVmReport::CProbeEvidence& probe(const NVmReport::CVerdictEvidence& evidence, const std::string& name) {
    // The result refers into the caller's evidence object, which must outlive it.
    for (const NVmReport::CProbeEvidence& entry : evidence.probes)
        if (entry.name == name) return entry;
    // Static, so the returned reference stays valid. ADD_FAILURE does not stop the test, and the
    // caller goes on with this empty entry.
    static const NVmReport::CProbeEvidence none;
    ADD_FAILURE() << "no probe " << name;
    return none;
}

// Both texts must occur in the same reading; a source match in one and a value match in another do
// not count.
bool hasReading(const NVmReport::CProbeEvidence& probe, const std::string& source, const std::string& value) {
    for (const NVmReport::CReading& reading : probe.readings)
        if (reading.source.find(source) != std::string::npos && reading.value.find(value) != std::string::npos)
            return true;
    return false;
}

// The backdoor answers as VMware Workstation: the version probe decides, the
// probes behind it are read for the report only, and the verdict is the one
// IsRunningOnVM gives.
TEST(VerdictEvidence, DecidingProbeAndTheOnesBehindIt) {
    CRecordedPlatform platform;
    platform.backdoorAnswers = true;
    platform.productType = 4;
    const CRecordedScope scope(platform);
    const NVmReport::CVerdictEvidence evidence = NVmReport::collectVerdictEvidence();
    EXPECT_TRUE(evidence.verdict);
    EXPECT_TRUE(evidence.consistent);
    EXPECT_FALSE(evidence.verdictWasCached);
    const std::vector<std::pair<std::string, NVmReport::EProbeRole>> roles = {
        {"TestHypervisor", NVmReport::ROLE_RAN},          {"TestGetVersion", NVmReport::ROLE_DECIDED},
        {"TestGetMemorySize", NVmReport::ROLE_NOT_REACHED}, {"TestVBoxHookDll", NVmReport::ROLE_NOT_REACHED},
        {"TestVBoxMiniRdrDN", NVmReport::ROLE_NOT_REACHED}, {"TestEmulation", NVmReport::ROLE_NOT_REACHED}};
    for (const auto& role : roles) {
        const NVmReport::CProbeEvidence& entry = probe(evidence, role.first);
        EXPECT_EQ(role.second, entry.role) << role.first;
        // Holds for the unreached probes too: each was still asked for the report after the
        // verdict had been settled.
        EXPECT_TRUE(entry.answered) << role.first;
        EXPECT_FALSE(entry.readings.empty()) << role.first;
    }
    EXPECT_TRUE(hasReading(probe(evidence, "TestHypervisor"), "CPUID 0x00000001", "hypervisor flag clear"));
    EXPECT_TRUE(hasReading(probe(evidence, "TestGetVersion"), "backdoor command 10", "product type 4"));
    EXPECT_TRUE(hasReading(probe(evidence, "TestGetMemorySize"), "backdoor command 20", "memory size 4096"));
    EXPECT_TRUE(hasReading(probe(evidence, "TestEmulation"), "EmulateVirtualMachine", "not found"));
    // Starts as false while the evidence says true, so a call that wrote nothing would fail the
    // comparison.
    bool verdict = false;
    IsRunningOnVM(&verdict);
    EXPECT_EQ(evidence.verdict, verdict);
}

// The Microsoft hypervisor's WMI follow-ups appear with the values read.
TEST(VerdictEvidence, WmiFollowUpsOfTheMicrosoftHypervisor) {
    // No privilege bits are recorded, so this is the guest case and not the root partition.
    const CRecordedScope scope(withWmi(hypervisor("Microsoft Hv"),
                                       {{L"Win32_BaseBoard.Manufacturer", L"Microsoft Corporation"},
                                        {L"Win32_BaseBoard.Product", L"Virtual Machine"}}));
    const NVmReport::CVerdictEvidence evidence = NVmReport::collectVerdictEvidence();
    const NVmReport::CProbeEvidence& hypervisorProbe = probe(evidence, "TestHypervisor");
    EXPECT_EQ(NVmReport::ROLE_DECIDED, hypervisorProbe.role);
    EXPECT_TRUE(hasReading(hypervisorProbe, "WMI Win32_BaseBoard.Manufacturer", "\"Microsoft Corporation\""));
    EXPECT_TRUE(hasReading(hypervisorProbe, "WMI Win32_BaseBoard.Product", "\"Virtual Machine\""));
    EXPECT_TRUE(evidence.verdict);
}

// A verdict worked out before the report looked is said so, not misreported.
TEST(VerdictEvidence, VerdictAlreadyCached) {
    // Braces are needed: with parentheses this line would declare a function instead of creating
    // the scope.
    const CRecordedScope scope{CRecordedPlatform()};
    bool verdict = true;
    IsRunningOnVM(&verdict);
    const NVmReport::CVerdictEvidence evidence = NVmReport::collectVerdictEvidence();
    EXPECT_TRUE(evidence.verdictWasCached);
    EXPECT_EQ(verdict, evidence.verdict);
    // With the verdict cached, collecting it runs no probe on its behalf, so none may claim to
    // have run or decided.
    for (const NVmReport::CProbeEvidence& entry : evidence.probes)
        EXPECT_EQ(NVmReport::ROLE_NOT_REACHED, entry.role) << entry.name;
}

// Watching changes nothing the product logs: the same lines with and without
// the recorder, on a platform where every probe runs.
TEST(VerdictEvidence, RecorderChangesNoLogLine) {
    CRecordedPlatform platform = hypervisor("SomeNewHvXYZ");
    std::vector<std::string> plain;
    std::vector<std::string> watched;
    {
        // Each run gets its own scope, because the verdict cached by the first would keep the
        // second from running its probes.
        const CRecordedScope scope(platform);
        CLogCapture capture({"Orvello", "VirtualMachine", "CPUINFO", "WMIUTIL"});
        bool verdict = false;
        IsRunningOnVM(&verdict);
        plain = capture.lines();
    }
    {
        const CRecordedScope scope(platform);
        CLogCapture capture({"Orvello", "VirtualMachine", "CPUINFO", "WMIUTIL"});
        NVmReport::collectVerdictEvidence();
        watched = capture.lines();
    }
    // An empty list would match the start of any other, and the comparison would prove nothing.
    ASSERT_FALSE(plain.empty());
    // The report runs no probe twice inside the verdict; the lines of the
    // verdict's own run come first and are the same.
    ASSERT_GE(watched.size(), plain.size());
    // Only the leading part is compared, as the report may log more afterwards. The size check
    // above keeps the end iterator inside the list.
    EXPECT_EQ(plain, std::vector<std::string>(watched.begin(), watched.begin() + plain.size()));
}

// ------------------------------------------------------------ the real tool

std::string hostHypervisorBrand() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Executes the instruction directly, past the hooks, to get an expectation that does not
    // depend on the report's code.
    __cpuid(1, eax, ebx, ecx, edx);
    const bool flag = (ecx & 0x80000000u) != 0;
    // (An emulator may answer the hypervisor leaf with its flag cleared.)
    __cpuid(0x40000000, eax, ebx, ecx, edx);
    char vendor[12];
    std::memcpy(vendor, &ebx, 4);
    std::memcpy(vendor + 4, &ecx, 4);
    std::memcpy(vendor + 8, &edx, 4);
    // The explicit length keeps trailing zeros, which the KVM comparison below needs.
    const std::string text(vendor, 12);
    if (text == "bhyve bhyve ") return "bhyve";
    if (text == std::string("KVMKVMKVM\0\0\0", 12)) return "KVM";
    if (text == "TCGTCGTCGTCG") return "QEMU (TCG emulation)";
    if (text == "VMwareVMware") return "VMware";
    if (text == "Microsoft Hv") return "Microsoft Hyper-V";
    // Tested after the vendors, so a known vendor is named even when its flag is clear.
    if (!flag) return "no hypervisor seen";
    return std::string();  // a machine this test does not know: any brand
}

struct CToolRun {
    DWORD exitCode;
    nlohmann::json report;
};

CToolRun runTool(const std::string& program, const std::string& arguments) {
    NTestSupport::CTempDir output;
    NTestSupport::CCapturedProcess process("\"" + program + "\" " + arguments, output.path());
    // The starting exit code is none of the 0, 1 and 2 that the tests expect, so a program that
    // never started cannot pass for a finished one.
    CToolRun run = {~0u, nlohmann::json()};
    if (!process.started()) return run;
    run.exitCode = process.wait(120000);
    const std::string text = process.standardOutput();
    // With exceptions turned off, text that is not JSON gives a discarded value, which the callers
    // test for before reading fields.
    run.report = nlohmann::json::parse(text, nullptr, false);
    return run;
}

std::string toolPath() { return NTestSupport::selfDirectory() + "\\..\\tools\\vmreport.exe"; }

TEST(VmReportTool, NamesThisMachinesHypervisor) {
    const CToolRun run = runTool(toolPath(), "--json");
    ASSERT_FALSE(run.report.is_discarded());
    const bool verdict = run.report["verdict"];
    // The exit code carries the verdict: 1 for a virtual machine, 0 for none. A usage error gives
    // 2.
    EXPECT_EQ(verdict ? 1u : 0u, run.exitCode);
    EXPECT_TRUE(run.report["consistent"].get<bool>());
    EXPECT_FALSE(run.report["verdict_was_cached"].get<bool>());
    ASSERT_EQ(6u, run.report["probes"].size());
    const std::string expected = hostHypervisorBrand();
    const std::string conclusion = run.report["identification"]["conclusion"];
    // An empty expectation means the flag is set but the vendor is not in the test's list; then it
    // is enough that the tool sees some hypervisor.
    if (!expected.empty())
        EXPECT_EQ(expected, conclusion);
    else
        EXPECT_NE("no hypervisor seen", conclusion);
}

// The switch file beside the program: the verdict is true, the emulation probe
// read the file, and the exit code says so.
TEST(VmReportTool, SwitchFileMakesTheVerdictTrue) {
    // The program is copied to a folder of its own, so the switch file does not affect the tool
    // that the other tests start.
    NTestSupport::CTempDir folder;
    const std::string program = folder.file("vmreport.exe");
    ASSERT_TRUE(NTestSupport::copyFile(toolPath(), program));
    // The file is empty: its presence alone turns the switch on.
    NTestSupport::writeFile(folder.file("EmulateVirtualMachine"), "");
    const CToolRun run = runTool(program, "--json");
    ASSERT_FALSE(run.report.is_discarded());
    EXPECT_EQ(1u, run.exitCode);
    EXPECT_TRUE(run.report["verdict"].get<bool>());
    // Relies on the report's order, in which the emulation probe is the last of six; the name
    // check below catches a change of order.
    const nlohmann::json& emulation = run.report["probes"][5];
    EXPECT_EQ("TestEmulation", emulation["probe"]);
    EXPECT_TRUE(emulation["answer"].get<bool>());
    EXPECT_EQ("found", emulation["readings"][0]["value"]);
}

TEST(VmReportTool, UsageErrorAndTextTable) {
    NTestSupport::CTempDir output;
    NTestSupport::CCapturedProcess bad("\"" + toolPath() + "\" --no-such-option", output.path());
    ASSERT_TRUE(bad.started());
    EXPECT_EQ(2u, bad.wait(60000));

    // A second folder keeps this run's captured output apart from that of the failed call.
    NTestSupport::CTempDir textOutput;
    NTestSupport::CCapturedProcess text("\"" + toolPath() + "\"", textOutput.path());
    ASSERT_TRUE(text.started());
    // The exit code is not checked, as it depends on the machine the test runs on.
    text.wait(120000);
    const std::string table = text.standardOutput();
    for (const char* part : {"Probe", "TestHypervisor", "TestEmulation", "Verdict: ", "Identified: "})
        EXPECT_NE(std::string::npos, table.find(part)) << part << "\n" << table;
}

}  // namespace
