// The virtual-machine probes and the verdict. This machine's own answers are
// tested as they come (a hypervisor of another vendor, a faulting backdoor, no
// VirtualBox); the answers of other platforms come through the probe hooks.
#include <windows.h>
#include <cpuid.h>
#include <shlwapi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "murlog/ScopedHandle.h"
#include "sysutil/CPUInfo.h"
#include "sysutil/ProbeHooks.h"
#include "sysutil/VirtualMachine.h"
#include "tests/support/PlantingSupport.h"
#include "tests/support/ProbeTestSupport.h"
#include "tests/support/TestSupport.h"

// Checks the virtual machine probes one by one and then the verdict built from them, comparing
// both the answers and the log lines they leave. A test fills a CPlatform; CPlatformScope copies
// it into the shared s_platform and installs hook functions that answer processor, WMI and
// backdoor queries from it. The verdict is computed once and kept, so the Verdict fixture resets
// it around its tests. The program first starts a copy of itself in a temporary folder and returns
// that copy's exit code; googletest runs only in the copy.
extern "C" void __cdecl IsRunningOnVM(bool* verdict);

using NMurSysUtil::CProbeHooks;
using NTestSupport::CHooksScope;
using NTestSupport::CLogCapture;
typedef std::vector<std::string> CLines;

namespace {

::testing::Environment* const s_com = ::testing::AddGlobalTestEnvironment(new NTestSupport::CComEnvironment);

// These names are compared with logged text character for character, quote marks included, so
// renaming a probe or its namespace means changing them here too.
const char kTestHypervisor[] = "`anonymous-namespace'::Hypervisor::TestHypervisor";
const char kChildPartition[] = "`anonymous-namespace'::Hypervisor::IsMicrosoftHyperVChildPartition";
const char kXenServer[] = "`anonymous-namespace'::Hypervisor::IsXenServer";
const char kTestGetVersion[] = "`anonymous-namespace'::VMware::TestGetVersion";
const char kTestGetMemorySize[] = "`anonymous-namespace'::VMware::TestGetMemorySize";
const char kTestVBoxHookDll[] = "`anonymous-namespace'::VirtualBox::TestVBoxHookDll";
const char kTestVBoxMiniRdrDN[] = "`anonymous-namespace'::VirtualBox::TestVBoxMiniRdrDN";
const char kTestEmulation[] = "`anonymous-namespace'::Emulation::TestEmulation";
// The version probe accepts only this value in EBX as a sign of VMware; the table in
// GetVersionAnswers shows 0x12345678 being turned down.
const uint32_t kMagic = 0x564D5868;

// ------------------------------------------------------------ the platform a test plays

struct CPlatform {
    // The defaults play a machine with no hypervisor flag, no WMI answers and a faulting backdoor,
    // so a test sets only what differs from that.
    bool cpuidFaults = false;
    bool hypervisorFlag = false;
    std::string vendor;  // 12 bytes
    // WMI answers by "class.property": a value, or a failed query (no entry).
    std::map<std::wstring, std::wstring> wmi;
    bool backdoorFaults = true;
    // Order is EAX, EBX, ECX, then a fourth value no test sets. The memory size is read from index
    // 0, the magic from index 1 and the version from index 2.
    uint32_t backdoor[4] = {0, 0, 0, 0};
    DWORD backdoorDelayMs = 0;
    bool cpuidThrows = false;
};
// The hooks are plain functions without a context argument, so they find their answers here. There
// is no lock: the platform must be in place before a thread that runs probes is started.
CPlatform s_platform;

// Returning false stands for a processor that cannot be queried, which is a different case from a
// query that succeeds with the hypervisor flag clear.
bool platformCpuid(uint32_t leaf, uint32_t registers[4]) {
    if (s_platform.cpuidFaults) return false;
    // Only leaf 1 throws, so the exception starts in the middle of the identification, at the leaf
    // that carries the hypervisor flag.
    if (s_platform.cpuidThrows && leaf == 1) throw std::runtime_error("processor gone");
    std::memset(registers, 0, 4 * sizeof(uint32_t));
    // Leaf 0 gives the highest basic leaf in EAX, so leaf 1 counts as present.
    if (leaf == 0) registers[0] = 0xD;
    // Bit 31 of ECX in leaf 1 is the hypervisor present flag.
    if (leaf == 1 && s_platform.hypervisorFlag) registers[2] = 0x80000000;
    if (leaf == 0x40000000) {
        std::string vendor = s_platform.vendor;
        // Padding to 12 bytes keeps the three copies below inside the string: the nine letters of
        // "KVMKVMKVM" gain three zero bytes.
        vendor.resize(12, '\0');
        // The hypervisor leaf spreads its vendor text over EBX, ECX and EDX in that order, so
        // "VMwareVMware" becomes "VMwa", "reVM" and "ware".
        std::memcpy(&registers[1], vendor.data(), 4);
        std::memcpy(&registers[2], vendor.data() + 4, 4);
        std::memcpy(&registers[3], vendor.data() + 8, 4);
    }
    return true;
}

// The same code appears as text in kQueryFailure, so the two must change together.
const HRESULT kQueryFailed = static_cast<HRESULT>(0x80041010);

// Ignores its second argument and finds the answer by class and property alone. A missing entry
// returns a failure and leaves values untouched; a found one appends exactly one value.
HRESULT platformWmi(const wchar_t* className, const wchar_t*, const wchar_t* property,
                    std::vector<std::wstring>& values) {
    // For example, class Win32_BIOS and property Manufacturer look up the key
    // "Win32_BIOS.Manufacturer".
    const auto found = s_platform.wmi.find(std::wstring(className) + L"." + property);
    if (found == s_platform.wmi.end()) return kQueryFailed;
    values.push_back(found->second);
    return S_OK;
}

// The command is not looked at, so the version and the memory size queries get the same four
// registers. A test steers the two probes apart by which registers it fills.
bool platformBackdoor(uint32_t command, uint32_t registers[4]) {
    // The delay comes before the fault check, so a faulting backdoor can be slow as well.
    if (s_platform.backdoorDelayMs) Sleep(s_platform.backdoorDelayMs);
    if (s_platform.backdoorFaults) return false;
    std::memcpy(registers, s_platform.backdoor, sizeof(s_platform.backdoor));
    return true;
}

// Installs the hooks through its base class for the life of the object. Nothing puts the earlier
// s_platform back at the end, so scopes with different platforms should not be nested.
class CPlatformScope : public CHooksScope {
public:
    // The base class is built before the body fills s_platform, so the hooks have the new answers
    // only once the constructor has finished. Passing false leaves the processor or the backdoor
    // to the real machine; WMI is hooked in either case.
    explicit CPlatformScope(const CPlatform& platform, bool hookProcessor = true, bool hookBackdoor = true)
        : CHooksScope(hooks(hookProcessor, hookBackdoor)) {
        s_platform = platform;
    }

private:
    // Static because it runs while the base class is still being built. The system folder is not
    // listed and so becomes null.
    static CProbeHooks hooks(bool hookProcessor, bool hookBackdoor) {
        CProbeHooks result = {hookProcessor ? &platformCpuid : NULL, &platformWmi,
                              hookBackdoor ? &platformBackdoor : NULL};
        return result;
    }
};

// Sets the flag along with the vendor, because without the flag the probe reports no hypervisor
// and never names a vendor. The backdoor still faults by default.
CPlatform hypervisor(const std::string& vendor) {
    CPlatform platform;
    platform.hypervisorFlag = true;
    platform.vendor = vendor;
    return platform;
}

// An empty map makes every WMI query fail, which differs from a query that succeeds with an
// unexpected value.
CPlatform microsoft(std::map<std::wstring, std::wstring> wmi) {
    CPlatform platform = hypervisor("Microsoft Hv");
    platform.wmi = std::move(wmi);
    return platform;
}

// The check message line as CLogCapture::lines shows it.
std::string check(const char* level, const char* function, const std::string& text) {
    // The text is the source of the failed condition as the probe spells it, so even a respelled
    // argument in the probe changes the expected line.
    return std::string(level) + " " + function + ":# assert fails for " + text;
}

const std::string kBoardMaker =
    "wmi.GetSingleProperty(L\"Win32_BaseBoard\", NULL, L\"Manufacturer\", manufacturer)";
const std::string kBoardProduct = "wmi.GetSingleProperty(L\"Win32_BaseBoard\", NULL, L\"Product\", product)";
const std::string kBiosMaker = "wmi.GetSingleProperty(L\"Win32_BIOS\", NULL, L\"Manufacturer\", manufacturer)";
const std::string kQueryFailure =
    "ERROR NMurSysUtil::CWMIUtilImpl::GetSingleProperty:# GetWMIPropertyByString() failed [80041010]";

// ------------------------------------------------------------ hypervisor

struct CHypervisorRow {
    const char* name;
    CPlatform platform;
    bool answer;
    CLines lines;  // what CPUINFO, WMIUtil and VirtualMachine log, in order
};

// ThisMachineAnswersAsItsProcessorSays cuts its captured lines to this length, so a line added
// here means changing the count there.
const CLines kMicrosoftHead = {"INFO hypervisor flag [true]",
                               "INFO hypervisor [true], hypervisorVendorID [Microsoft Hv]",
                               "INFO Microsoft hypervisor"};

CLines microsoftLines(CLines tail) {
    CLines lines = kMicrosoftHead;
    lines.insert(lines.end(), tail.begin(), tail.end());
    return lines;
}

// The Microsoft rows show how the answer is reached. The board maker is checked first, then the
// product; if both fit, or either cannot be read, the machine counts as a child partition. A value
// that was read but differs leads on to the BIOS maker, where "Xen" or a failed query again gives
// true. Only values that were read and differ at both stages give false: maker "Contoso" with BIOS
// "Contoso BIOS" is taken for a host.
TEST(TestHypervisor, OutcomeTable) {
    const std::wstring kBoard = L"Win32_BaseBoard.Manufacturer", kProduct = L"Win32_BaseBoard.Product",
                       kBios = L"Win32_BIOS.Manufacturer";
    // Here the processor query itself fails; the answer is the same as for a clear flag, but a
    // warning takes the place of the flag line.
    CPlatform noCpuid;
    noCpuid.cpuidFaults = true;
    const CHypervisorRow rows[] = {
        {"no hypervisor flag", CPlatform(), false,
         {"INFO hypervisor flag [false]", "INFO hypervisor [false], hypervisorVendorID []", "INFO No hypervisor"}},
        {"identification unavailable", noCpuid, false,
         {check("WARN", "NMurSysUtil::NCPUInfo::GetHypervisor", "CPUID_Available()"),
          "INFO hypervisor [false], hypervisorVendorID []", "INFO No hypervisor"}},
        {"VMware", hypervisor("VMwareVMware"), true,
         {"INFO hypervisor flag [true]", "INFO hypervisor [true], hypervisorVendorID [VMwareVMware]",
          "INFO VMware hypervisor"}},
        // Vendor texts with zero bytes at the end and inside: the text ends at
        // the first zero, the rest of the line stays.
        {"unknown vendor", hypervisor("KVMKVMKVM"), false,
         {"INFO hypervisor flag [true]", "INFO hypervisor [true], hypervisorVendorID [KVMKVMKVM]",
          "WARN Unknown hypervisor [KVMKVMKVM]"}},
        {"vendor with an inner zero", hypervisor(std::string("bhyve\0bhyve ", 12)), false,
         {"INFO hypervisor flag [true]", "INFO hypervisor [true], hypervisorVendorID [bhyve]",
          "WARN Unknown hypervisor [bhyve]"}},
        {"vendor of zeros", hypervisor(std::string(12, '\0')), false,
         {"INFO hypervisor flag [true]", "INFO hypervisor [true], hypervisorVendorID []",
          "WARN Unknown hypervisor []"}},
        {"vendor differs in case", hypervisor("vmwarevmware"), false,
         {"INFO hypervisor flag [true]", "INFO hypervisor [true], hypervisorVendorID [vmwarevmware]",
          "WARN Unknown hypervisor [vmwarevmware]"}},
        {"Hyper-V guest", microsoft({{kBoard, L"Microsoft Corporation"}, {kProduct, L"Virtual Machine"}}), true,
         microsoftLines({"INFO Microsoft Hyper-V child partition"})},
        {"board maker not read", microsoft({}), true,
         microsoftLines({kQueryFailure, check("WARN", kChildPartition, kBoardMaker),
                         "INFO Microsoft Hyper-V child partition"})},
        {"board product not read", microsoft({{kBoard, L"Microsoft Corporation"}}), true,
         microsoftLines({kQueryFailure, check("WARN", kChildPartition, kBoardProduct),
                         "INFO Microsoft Hyper-V child partition"})},
        {"Xen BIOS", microsoft({{kBoard, L"Contoso"}, {kBios, L"Xen"}}), true,
         microsoftLines({check("INFO", kChildPartition, "manufacturer == L\"Microsoft Corporation\""),
                         "INFO XenServer"})},
        {"Microsoft board, other product, BIOS not read",
         microsoft({{kBoard, L"Microsoft Corporation"}, {kProduct, L"Surface"}}), true,
         microsoftLines({check("INFO", kChildPartition, "product == L\"Virtual Machine\""), kQueryFailure,
                         check("WARN", kXenServer, kBiosMaker), "INFO XenServer"})},
        {"Hyper-V host", microsoft({{kBoard, L"Contoso"}, {kBios, L"Contoso BIOS"}}), false,
         microsoftLines({check("INFO", kChildPartition, "manufacturer == L\"Microsoft Corporation\""),
                         check("INFO", kXenServer, "manufacturer == L\"Xen\""),
                         "INFO Microsoft Hyper-V parent(root) partition or any unknown environments"})},
        {"BIOS maker only begins with Xen", microsoft({{kBoard, L"Contoso"}, {kBios, L"Xen Project"}}), false,
         microsoftLines({check("INFO", kChildPartition, "manufacturer == L\"Microsoft Corporation\""),
                         check("INFO", kXenServer, "manufacturer == L\"Xen\""),
                         "INFO Microsoft Hyper-V parent(root) partition or any unknown environments"})},
        {"BIOS maker in other case", microsoft({{kBoard, L"Contoso"}, {kBios, L"XEN"}}), false,
         microsoftLines({check("INFO", kChildPartition, "manufacturer == L\"Microsoft Corporation\""),
                         check("INFO", kXenServer, "manufacturer == L\"Xen\""),
                         "INFO Microsoft Hyper-V parent(root) partition or any unknown environments"})},
    };
    for (const CHypervisorRow& row : rows) {
        // Capture and platform are made anew for each row, so neither lines nor answers carry over
        // from the row before.
        CLogCapture capture({"CPUINFO", "WMIUtil", "VirtualMachine"});
        const CPlatformScope platform(row.platform);
        EXPECT_EQ(row.answer, NMurSysUtil::NProbeTest::TestHypervisor()) << row.name;
        EXPECT_EQ(row.lines, capture.lines()) << row.name;
    }
}

TEST(TestHypervisor, VendorTextKeepsItsZeroBytes) {
    const CPlatformScope platform(hypervisor("KVMKVMKVM"));
    // The old content shows that the call replaces the string and does not append to it.
    std::wstring vendor = L"previous";
    EXPECT_TRUE(NMurSysUtil::NCPUInfo::GetHypervisor(vendor));
    // The length is given because a plain literal would end at the first zero. The result has 12
    // characters: nine letters and three zeros, although a log line shows only the letters.
    EXPECT_EQ(std::wstring(L"KVMKVMKVM\0\0\0", 12), vendor);
}

// Thread entry that writes its answer through the caller's pointer, so the caller must wait for
// the thread before that variable goes out of scope.
DWORD WINAPI hypervisorWithoutCom(void* answer) {
    *static_cast<bool*>(answer) = NMurSysUtil::NProbeTest::TestHypervisor();
    return 0;
}

// With a Microsoft hypervisor and no WMI the probe cannot tell host from guest, and it answers
// true. The expected lines hold no query failure, because the probe stops before the first query.
TEST(TestHypervisor, MicrosoftWithoutWmiCountsAsVirtual) {
    CLogCapture capture({"CPUINFO", "WMIUtil", "VirtualMachine"});
    const CPlatformScope platform(microsoft({}));
    bool answer = false;
    // A thread without COM: the locator cannot be created.
    const NMurLogger::CScopedHandle thread(CreateThread(NULL, 0, &hypervisorWithoutCom, &answer, 0, NULL));
    ASSERT_TRUE(thread.valid());
    WaitForSingleObject(thread.get(), INFINITE);
    EXPECT_TRUE(answer);
    // 800401f0 is CO_E_NOTINITIALIZED, the result of creating a COM object on a thread that has
    // not initialised COM.
    EXPECT_EQ(microsoftLines({"ERROR CoCreateInstance for CLSID_WbemLocator failed. (800401f0)",
                              check("ERROR", kTestHypervisor, "wmi.IsWMIEnabled()")}),
              capture.lines());
}

// This machine's processor: the hypervisor flag, and the vendor text as far
// as a log line shows it (up to a zero byte).
bool thisMachineHasHypervisorFlag() {
    // Asks the processor directly and not through the tested code, so the expected values are
    // worked out independently.
    unsigned int a = 0, b = 0, c = 0, d = 0;
    __cpuid_count(1, 0, a, b, c, d);
    return (c & 0x80000000u) != 0;
}

std::string thisMachineVendor() {
    // Without the flag, leaf 0x40000000 has no defined vendor text, so its registers must not be
    // read as one.
    if (!thisMachineHasHypervisorFlag()) return std::string();
    unsigned int a = 0, b = 0, c = 0, d = 0;
    __cpuid_count(0x40000000, 0, a, b, c, d);
    // The thirteenth byte stays zero and ends the text even when all 12 vendor bytes are in use;
    // the returned string stops at the first zero.
    char text[13] = {0};
    std::memcpy(text, &b, 4);
    std::memcpy(text + 4, &c, 4);
    std::memcpy(text + 8, &d, 4);
    return text;
}

// Whatever machine runs the tests: bare metal, VMware, Hyper-V or another
// hypervisor; the lines follow from what its processor reports.
TEST(TestHypervisor, ThisMachineAnswersAsItsProcessorSays) {
    const bool flag = thisMachineHasHypervisorFlag();
    const std::string vendor = thisMachineVendor();
    CLogCapture capture({"CPUINFO", "VirtualMachine"});
    const bool answer = NMurSysUtil::NProbeTest::TestHypervisor();
    const CLines head = {std::string("INFO hypervisor flag [") + (flag ? "true" : "false") + "]",
                         std::string("INFO hypervisor [") + (flag ? "true" : "false") + "], hypervisorVendorID [" +
                             vendor + "]"};
    CLines lines = capture.lines();
    if (vendor == "Microsoft Hv") {
        // The rest depends on what WMI says of the board; the table above covers it.
        lines.resize(std::min<size_t>(lines.size(), 3));
        EXPECT_EQ(kMicrosoftHead, lines);
        return;
    }
    CLines expected = head;
    if (!flag)
        expected.push_back("INFO No hypervisor");
    else if (vendor == "VMwareVMware")
        expected.push_back("INFO VMware hypervisor");
    else
        expected.push_back("WARN Unknown hypervisor [" + vendor + "]");
    // Microsoft machines have already left the test above, so among the remaining vendors only
    // VMware gives true.
    EXPECT_EQ(flag && vendor == "VMwareVMware", answer);
    EXPECT_EQ(expected, lines);
}

// ------------------------------------------------------------ VMware backdoor

const CLines kNativeGetVersion = {std::string("INFO ") + kTestGetVersion, "DEBUG [ a=0 ; b=0 ]",
                                  "INFO [+] VMware \"get version\" command", "INFO Result  : Native OS"};
const CLines kNativeGetMemorySize = {std::string("INFO ") + kTestGetMemorySize,
                                     "INFO [+] VMware \"get memory size\" command", "INFO Result  : Native OS"};

// No hooks are installed, so the probes run the real port instruction, which faults in a user-mode
// process. The second round shows that a fault already handled does not stop the next one from
// being caught.
TEST(VMwareBackdoor, RealPortInputFaultsHereAndTheProcessGoesOn) {
    if (thisMachineVendor() == "VMwareVMware")
        GTEST_SKIP() << "a VMware guest answers the backdoor; GetVersionAnswers covers its answers";
    for (int round = 0; round < 2; ++round) {
        CLogCapture capture({"VirtualMachine"});
        EXPECT_FALSE(NMurSysUtil::NProbeTest::TestGetVersion());
        EXPECT_FALSE(NMurSysUtil::NProbeTest::TestGetMemorySize());
        CLines expected = kNativeGetVersion;
        expected.insert(expected.end(), kNativeGetMemorySize.begin(), kNativeGetMemorySize.end());
        EXPECT_EQ(expected, capture.lines()) << "round " << round;
    }
}

// The magic alone decides the answer and ECX only picks the name. Version 4 with a wrong magic is
// still "Native OS", while the unlisted version 7 with the right magic is detected as "unknown
// version".
TEST(VMwareBackdoor, GetVersionAnswers) {
    struct {
        bool faults;
        uint32_t ebx, ecx;
        bool answer;
        CLines tail;  // after the name line
    } const rows[] = {
        {true, 0, 0, false, {"DEBUG [ a=0 ; b=0 ]", "INFO Result  : Native OS"}},
        {false, 0x12345678, 4, false, {"DEBUG [ a=12345678 ; b=4 ]", "INFO Result  : Native OS"}},
        {false, kMagic, 1, true, {"DEBUG [ a=564d5868 ; b=1 ]", "INFO Result  : VMware detected, Version : Express"}},
        {false, kMagic, 2, true, {"DEBUG [ a=564d5868 ; b=2 ]", "INFO Result  : VMware detected, Version : ESX"}},
        {false, kMagic, 3, true, {"DEBUG [ a=564d5868 ; b=3 ]", "INFO Result  : VMware detected, Version : GSX"}},
        {false, kMagic, 4, true,
         {"DEBUG [ a=564d5868 ; b=4 ]", "INFO Result  : VMware detected, Version : Workstation"}},
        {false, kMagic, 7, true,
         {"DEBUG [ a=564d5868 ; b=7 ]", "INFO Result  : VMware detected, Version : unknown version"}},
    };
    for (const auto& row : rows) {
        CPlatform guest;
        guest.backdoorFaults = row.faults;
        guest.backdoor[0] = 999;  // EAX is not the version answer
        guest.backdoor[1] = row.ebx;
        guest.backdoor[2] = row.ecx;
        // The scope copies guest, so the registers must be filled in before this line; later
        // changes would not reach the hook.
        const CPlatformScope platform(guest);
        CLogCapture capture({"VirtualMachine"});
        EXPECT_EQ(row.answer, NMurSysUtil::NProbeTest::TestGetVersion()) << row.ecx;
        // The register line is logged between the probe's name and the command line, so tail[0]
        // goes second and tail[1] last.
        const CLines expected = {std::string("INFO ") + kTestGetVersion, row.tail[0],
                                 "INFO [+] VMware \"get version\" command", row.tail[1]};
        EXPECT_EQ(expected, capture.lines());
    }
}

// Any EAX other than zero counts as VMware. EBX is set to 5 in every row, so a probe that read the
// wrong register would fail the row where EAX is zero.
TEST(VMwareBackdoor, GetMemorySizeAnswers) {
    struct {
        bool faults;
        uint32_t eax;
        bool answer;
        const char* result;
    } const rows[] = {
        {true, 0, false, "INFO Result  : Native OS"},
        {false, 0, false, "INFO Result  : Native OS"},
        {false, 2048, true, "INFO Result  : VMware detected"},
        {false, 0x80000000u, true, "INFO Result  : VMware detected"},  // compared unsigned
    };
    for (const auto& row : rows) {
        CPlatform guest;
        guest.backdoorFaults = row.faults;
        guest.backdoor[0] = row.eax;
        guest.backdoor[1] = 5;  // EBX is not the memory answer
        const CPlatformScope platform(guest);
        CLogCapture capture({"VirtualMachine"});
        EXPECT_EQ(row.answer, NMurSysUtil::NProbeTest::TestGetMemorySize()) << row.eax;
        EXPECT_EQ(CLines({std::string("INFO ") + kTestGetMemorySize, "INFO [+] VMware \"get memory size\" command",
                          row.result}),
                  capture.lines());
    }
}

// ------------------------------------------------------------ VirtualBox

// A file beside this program for the life of the object.
class CFileBesideProgram {
public:
    CFileBesideProgram(const std::string& name, bool directory = false)
        : m_path(NTestSupport::selfDirectory() + "\\" + name), m_directory(directory) {
        if (directory)
            CreateDirectoryA(m_path.c_str(), NULL);
        else
            NTestSupport::writeFile(m_path, "");
    }
    // Pass the source as a std::string, as the caller below does: a string literal would convert
    // to bool and pick the other constructor, which would then make a directory.
    CFileBesideProgram(const std::string& name, const std::string& copiedFrom)
        : m_path(NTestSupport::selfDirectory() + "\\" + name), m_directory(false) {
        NTestSupport::copyFile(copiedFrom, m_path);
    }
    // Runs also after an explicit remove(); the second attempt then finds nothing and its result
    // is ignored.
    ~CFileBesideProgram() { remove(); }
    // The result is zero on failure, for instance while the file is still mapped as a library, and
    // the tests use that as a check.
    bool remove() { return m_directory ? RemoveDirectoryA(m_path.c_str()) : DeleteFileA(m_path.c_str()); }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    bool m_directory;
};

// If this variable exists after the probe, the test takes it that the library's entry point was
// run.
const char kHookRanVariable[] = "ORVELLO_TEST_HOOK_DLL_RAN";

// Where a planted copy of the guest library must not count: beside the
// program, in the current folder and on PATH. Only the system folder does
// (played here by a folder of the test's own, through the probe hooks).
TEST(VirtualBox, HookLibraryOnlyFromTheSystemFolder) {
    const std::string fakeHook = NTestSupport::selfDirectory() + "\\vm_fake_hook.dll";
    const NTestSupport::CTempDir current, onPath, system;
    CFileBesideProgram beside("VBoxHook.dll", fakeHook);
    ASSERT_TRUE(NTestSupport::copyFile(fakeHook, current.file("VBoxHook.dll")));
    ASSERT_TRUE(NTestSupport::copyFile(fakeHook, onPath.file("VBoxHook.dll")));
    const NTestSupport::CCurrentFolderScope inCurrent(current.path());
    const NTestSupport::CEnvironmentScope path("PATH", onPath.path() + ";" + NTestSupport::environment("PATH"));
    // A null value deletes the variable, so one inherited from the parent process cannot pass for
    // a run of the entry point.
    SetEnvironmentVariableA(kHookRanVariable, NULL);

    CLogCapture capture({"VirtualMachine"});
    // Three copies are in reach of an ordinary library search at this point, and none of them may
    // turn the answer to true.
    EXPECT_FALSE(NMurSysUtil::NProbeTest::TestVBoxHookDll());
    EXPECT_EQ(CLines({std::string("INFO ") + kTestVBoxHookDll, "INFO Not inside VBox"}), capture.lines());

    capture.clear();
    // This copy is added only for the second half, so the change of answer comes from the system
    // folder alone.
    ASSERT_TRUE(NTestSupport::copyFile(fakeHook, system.file("VBoxHook.dll")));
    const std::wstring systemFolder(system.path().begin(), system.path().end());
    CProbeHooks hooks = {};
    // The hook holds a bare pointer into systemFolder, so that string must outlive the scope
    // below.
    hooks.systemFolder = systemFolder.c_str();
    {
        const CHooksScope inSystem(hooks);
        EXPECT_TRUE(NMurSysUtil::NProbeTest::TestVBoxHookDll());
    }
    EXPECT_EQ(CLines({std::string("INFO ") + kTestVBoxHookDll, "INFO VBox detected!"}), capture.lines());
    // With an empty buffer the call returns 0 for a missing variable; for an existing one it
    // returns the size needed, which is at least 1 for the terminator.
    EXPECT_EQ(0u, GetEnvironmentVariableA(kHookRanVariable, NULL, 0)) << "the library's entry point ran";
    // Windows refuses to delete a library file that is mapped into a process, so a successful
    // deletion shows that the probe has let go of it.
    EXPECT_TRUE(DeleteFileA(system.file("VBoxHook.dll").c_str())) << "the library is still mapped";
    EXPECT_TRUE(beside.remove());
}

// Has no hook to play another platform, so it asks the real system and expects the tests not to
// run inside a VirtualBox guest.
TEST(VirtualBox, RedirectorDeviceIsAbsentHere) {
    CLogCapture capture({"VirtualMachine"});
    EXPECT_FALSE(NMurSysUtil::NProbeTest::TestVBoxMiniRdrDN());
    EXPECT_EQ(CLines({std::string("INFO ") + kTestVBoxMiniRdrDN, "INFO Not inside VBox"}), capture.lines());
}

// ------------------------------------------------------------ emulation switch

TEST(Emulation, SwitchFileBesideTheProgram) {
    // A match needs a plain file of exactly this name, letter case aside: a directory of that name
    // does not count, nor does a name with an extension.
    struct {
        const char* name;
        bool directory;
        bool answer;
    } const rows[] = {
        {NULL, false, false},
        {"EmulateVirtualMachine", false, true},
        {"emulatevirtualmachine", false, true},  // the file system ignores letter case
        {"EmulateVirtualMachine", true, false},
        {"EmulateVirtualMachine.txt", false, false},
    };
    for (const auto& row : rows) {
        // The file goes away at the end of each round. That is needed because the second and third
        // rows mean the same file to the file system, and the fourth makes a directory of that
        // name.
        std::unique_ptr<CFileBesideProgram> file;
        if (row.name) file.reset(new CFileBesideProgram(row.name, row.directory));
        // The path logger is captured too, so the two expected lines also show that looking for
        // the file logs nothing there.
        CLogCapture capture({"VirtualMachine", "SysUtil.PathUtil"});
        EXPECT_EQ(row.answer, NMurSysUtil::NProbeTest::TestEmulation()) << (row.name ? row.name : "none");
        EXPECT_EQ(CLines({std::string("INFO ") + kTestEmulation,
                          row.answer ? "INFO Emulate virtual machine" : "INFO Not emulate virtual machine"}),
                  capture.lines());
    }
}

// ------------------------------------------------------------ the verdict

class Verdict : public ::testing::Test {
protected:
    // Without this reset a verdict kept from earlier code would be returned and no probe would
    // run.
    void SetUp() override { NMurSysUtil::NProbeTest::resetVerdict(); }
    // Keeps a verdict reached on a played platform from outliving its test.
    void TearDown() override { NMurSysUtil::NProbeTest::resetVerdict(); }
};

// The order is the order in which the probes run, and the tests compare it as such.
const CLines kAllProbes = {kTestHypervisor,    kTestGetVersion,    kTestGetMemorySize,
                           kTestVBoxHookDll,   kTestVBoxMiniRdrDN, kTestEmulation};

// The first probe that answers true decides; on most machines none does.
TEST_F(Verdict, ThisMachineRunsEveryProbeInOrderOnce) {
    const bool hypervisor = NMurSysUtil::NProbeTest::TestHypervisor();
    CLogCapture capture({"VirtualMachine", "Orvello"});
    // Starts as the opposite of the expected result, so a call that never wrote to it would fail
    // the test.
    bool verdict = !hypervisor;
    IsRunningOnVM(&verdict);
    EXPECT_EQ(hypervisor, verdict);
    CLines functions = capture.functions();
    ASSERT_FALSE(functions.empty());
    // The exported function logs after the probes have finished, so its name comes last and is
    // taken off before the probes are compared.
    EXPECT_EQ("IsRunningOnVM", functions.back());
    functions.pop_back();
    // A true answer from the first probe ends the list after one entry; otherwise all six must
    // appear.
    EXPECT_EQ(hypervisor ? CLines({kTestHypervisor}) : kAllProbes, functions);

    capture.clear();
    verdict = !hypervisor;
    // The second call must give the same result from the kept verdict: only the outcome is logged
    // and no probe line appears.
    IsRunningOnVM(&verdict);
    EXPECT_EQ(hypervisor, verdict);
    EXPECT_EQ(hypervisor ? CLines({"DEBUG Running on a virtual machine", "INFO IsRunningOnVM: Is running on VM: true"})
                         : CLines({"INFO IsRunningOnVM: Is running on VM: false"}),
              capture.lines());
}

TEST_F(Verdict, FirstTrueProbeDecides) {
    struct {
        const char* name;
        CPlatform platform;
        CLines functions;
    } rows[] = {
        {"VMware hypervisor", hypervisor("VMwareVMware"), {kTestHypervisor}},
        {"VMware backdoor", CPlatform(), {kTestHypervisor, kTestGetVersion}},
    };
    // Turns the second row into a guest without the hypervisor flag whose backdoor answers with
    // the magic and version 4. The first probe then says no and the second decides.
    rows[1].platform.backdoorFaults = false;
    rows[1].platform.backdoor[1] = kMagic;
    rows[1].platform.backdoor[2] = 4;
    for (const auto& row : rows) {
        // SetUp runs once for the whole test, so without this reset the second row would get the
        // first row's verdict and log no probes.
        NMurSysUtil::NProbeTest::resetVerdict();
        const CPlatformScope platform(row.platform);
        CLogCapture capture({"VirtualMachine"});
        EXPECT_TRUE(NMurSysUtil::CVirtualMachine::IsVirtualMachineRunning()) << row.name;
        EXPECT_EQ(row.functions, capture.functions()) << row.name;
    }
}

TEST_F(Verdict, EmulationSwitchMakesTheVerdictTrue) {
    // The file has to exist before the first call, since the verdict is computed then and kept.
    const CFileBesideProgram file("EmulateVirtualMachine");
    CLogCapture capture({"Orvello"});
    bool verdict = false;
    IsRunningOnVM(&verdict);
    EXPECT_TRUE(verdict);
    EXPECT_EQ(CLines({"DEBUG Running on a virtual machine", "INFO IsRunningOnVM: Is running on VM: true"}),
              capture.lines());
}

TEST_F(Verdict, ChangesAfterTheFirstCallAreNotSeen) {
    const bool first = NMurSysUtil::CVirtualMachine::IsVirtualMachineRunning();
    // Created after the verdict, so a fresh computation would now give true. The kept value and
    // the empty log show that no probe ran again.
    const CFileBesideProgram file("EmulateVirtualMachine");
    CLogCapture capture({"VirtualMachine"});
    EXPECT_EQ(first, NMurSysUtil::CVirtualMachine::IsVirtualMachineRunning());
    EXPECT_EQ(CLines(), capture.lines());
}

// The event handle is borrowed from the test, which keeps it open until both threads have ended.
struct CRacer {
    HANDLE start;
    bool verdict;
};

DWORD WINAPI raceForVerdict(void* context) {
    CRacer* racer = static_cast<CRacer*>(context);
    WaitForSingleObject(racer->start, INFINITE);
    racer->verdict = NMurSysUtil::CVirtualMachine::IsVirtualMachineRunning();
    return 0;
}

// The version probe finds EBX zero and says no, then the memory probe sees 4096 and says yes.
// Three probe names in the log mean one computation; a second one would repeat them.
TEST_F(Verdict, TwoThreadsAtOnceRunTheProbesOnce) {
    CPlatform slowGuest;
    slowGuest.backdoorDelayMs = 100;  // the first computation lasts while the other thread arrives
    slowGuest.backdoorFaults = false;
    slowGuest.backdoor[0] = 4096;
    const CPlatformScope platform(slowGuest, false);
    // Manual reset, so that one SetEvent releases both threads; an auto-reset event would let only
    // one through and the wait below would never end.
    const NMurLogger::CScopedHandle start(CreateEventA(NULL, TRUE, FALSE, NULL));
    CRacer racers[2] = {{start.get(), false}, {start.get(), false}};
    CLogCapture capture({"VirtualMachine"});
    NMurLogger::CScopedHandle threads[2];
    for (int i = 0; i < 2; ++i) threads[i].reset(CreateThread(NULL, 0, &raceForVerdict, &racers[i], 0, NULL));
    SetEvent(start.get());
    // The threads write into racers on this stack, so both must have ended before the results are
    // read or the test returns.
    for (int i = 0; i < 2; ++i) WaitForSingleObject(threads[i].get(), INFINITE);

    EXPECT_TRUE(racers[0].verdict);
    EXPECT_TRUE(racers[1].verdict);
    EXPECT_EQ(CLines({kTestHypervisor, kTestGetVersion, kTestGetMemorySize}), capture.functions());
    const std::vector<NTestSupport::CRecord> records = capture.records();
    ASSERT_FALSE(records.empty());
    // One thread id on all records shows that a single thread ran the probes while the other took
    // over its result.
    for (const NTestSupport::CRecord& record : records) EXPECT_EQ(records[0].threadId, record.threadId);
}

// A computation that ends in an exception must not count as done, or the next call would return a
// verdict nobody worked out.
TEST_F(Verdict, ThrowingProbeClearsTheComputedMark) {
    CPlatform failing;
    failing.cpuidThrows = true;
    {
        // The inner block ends the failing platform and its capture before the second platform is
        // installed.
        const CPlatformScope platform(failing);
        CLogCapture trail({"MBLK"});
        EXPECT_THROW(NMurSysUtil::CVirtualMachine::IsVirtualMachineRunning(), std::runtime_error);
        // Each trace scope on the way out names itself, innermost first.
        const char* const scopes[] = {"NMurSysUtil::NCPUInfo::GetHypervisor", kTestHypervisor,
                                      "NMurSysUtil::CVirtualMachine::IsVirtualMachineRunning"};
        const std::vector<NTestSupport::CRecord> records = trail.records();
        ASSERT_EQ(3u, records.size());
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(NMurLogger::LOG_FATAL, records[i].level);
            // A position of 0 means the message begins with this text. The number after "after
            // line " is left open, so edits to the probes do not break the test.
            EXPECT_EQ(0u, records[i].message.find(std::string("Catch Exception in ") + scopes[i] + " after line "))
                << records[i].message;
        }
    }
    // There is deliberately no reset here: the hypervisor probe must run again by itself after the
    // failed attempt, and this time it answers true.
    const CPlatformScope platform(hypervisor("VMwareVMware"));
    CLogCapture capture({"VirtualMachine"});
    EXPECT_TRUE(NMurSysUtil::CVirtualMachine::IsVirtualMachineRunning());
    EXPECT_EQ(CLines({kTestHypervisor}), capture.functions());
}

}  // namespace

// The probes look beside the program for their files (the switch file, the
// VirtualBox library), and the tests put such files there: so the tests run
// in a copy of this program in a temporary folder of its own. Nothing is left
// beside the build's program, and nothing an earlier run left there is seen.
namespace {

// Tells the two runs apart: absent in the first process, set for the copy. Without it each copy
// would start another copy.
const char kCopyVariable[] = "ORVELLO_VMPROBES_COPY";

// Returns the copy's exit code, so whoever started this program sees the test result; a failure to
// copy or to start gives 1.
int runTemporaryCopy() {
    const NTestSupport::CTempDir folder;
    const std::string copy = folder.file("test_vmprobes.exe");
    // The fake library has to come along because the VirtualBox test looks for it beside the
    // running program.
    if (!NTestSupport::copyProgram(NTestSupport::selfPath(), copy) ||
        !NTestSupport::copyFile(NTestSupport::selfDirectory() + "\\vm_fake_hook.dll", folder.file("vm_fake_hook.dll"))) {
        fprintf(stderr, "test_vmprobes: cannot copy the program into %s\n", folder.path().c_str());
        return 1;
    }
    // The quotes allow for spaces in the temporary path. The arguments are passed on as raw text,
    // so googletest options such as a filter reach the copy unchanged.
    std::string commandLine = "\"" + copy + "\" " + PathGetArgsA(GetCommandLineA());
    // Set in this process's own environment, which the copy inherits because CreateProcessA gets
    // no environment block.
    SetEnvironmentVariableA(kCopyVariable, "1");
    // The copy writes to this program's own standard output and error.
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    // The copy can use these handles only if each is marked inheritable and CreateProcessA is told
    // to inherit handles, as it is below.
    for (HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError})
        SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    PROCESS_INFORMATION info;
    // The command line is passed as a writable buffer, as the parameter requires, and not through
    // c_str().
    if (!CreateProcessA(NULL, &commandLine[0], NULL, NULL, TRUE, 0, NULL, NULL, &startup, &info)) {
        fprintf(stderr, "test_vmprobes: cannot start %s (error %lu)\n", copy.c_str(), GetLastError());
        return 1;
    }
    const NMurLogger::CScopedHandle process(info.hProcess), thread(info.hThread);
    // The wait must come before folder is destroyed, since Windows cannot delete the file of a
    // running program.
    WaitForSingleObject(process.get(), INFINITE);
    // Starts at 1, so a failed query of the exit code counts as a failed run.
    DWORD exitCode = 1;
    GetExitCodeProcess(process.get(), &exitCode);
    return static_cast<int>(exitCode);
}

}  // namespace

int main(int argc, char** argv) {
    // Keeps system error boxes from holding up an unattended run. A child process inherits the
    // error mode, and this line comes before the branch, so it holds for the copy from its start.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    // Returns before googletest is initialised, so the first process runs no tests itself.
    if (GetEnvironmentVariableA(kCopyVariable, NULL, 0) == 0) return runTemporaryCopy();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
