// VirtualMachine: the probes behind the virtual-machine verdict.
#include "murlog/MurLog.h"

namespace {
// Decides whether the program runs in a virtual machine and keeps the answer.
// IsVirtualMachineRunning takes a lock and, while no verdict is cached, runs the probes in turn:
// processor identification with WMI to settle the Microsoft case, the VMware port, the VirtualBox
// library and device, then a switch file. The first true answer ends the run. Installed hooks can
// supply answers in place of the machine, and a recorder is told what was read; both are reached
// through atomic pointers. The verdict stays until resetVerdict clears it, so hooks installed
// after a query have no effect on it before that reset.
const char s_murlogSourceFile[] = "VirtualMachine";
MURLOG_DECLARE_FACILITY(s_logger, 2, "VirtualMachine", "VirtualMachine", 15);
}  // namespace

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "murlog/LibraryLoad.h"
#include "murlog/Profiler.h"
#include "murlog/ScopedHandle.h"
#include "murlog/SehGuard.h"
#include "sysutil/CPUInfo.h"
#include "sysutil/ProbeHooks.h"
#include "sysutil/VirtualMachine.h"
#include "sysutil/WMIUtil.h"
#include "sysutil/fileutil.h"
#include "sysutil/pathutil.h"

namespace {

const char kIsVirtualMachineRunning[] = "NMurSysUtil::CVirtualMachine::IsVirtualMachineRunning";

// Borrowed pointers: nothing here frees them, so whoever installs a hook table or a recorder keeps
// it alive until it is replaced and no running probe still uses it.
std::atomic<const NMurSysUtil::CProbeHooks*> s_probeHooks(NULL);
std::atomic<NMurSysUtil::CProbeRecorder*> s_probeRecorder(NULL);

// The cached verdict; the lock exists from static initialisation on and is
// held for the whole first computation.
NMurLogger::CCriticalSection s_verdictLock;
// Both flags are read and written only under s_verdictLock, and s_verdict has a meaning only while
// s_verdictComputed is true.
bool s_verdictComputed = false;
bool s_verdict = false;

// Indices into a registers[4] array, in the EAX, EBX, ECX, EDX order that CProbeHooks uses;
// reordering them would make the probes read the wrong register.
enum { kEax, kEbx, kEcx, kEdx };

// Hands the answer back unchanged, so a probe can be wrapped inside a || chain. The probe is
// evaluated as an argument, so it has finished before the recorder hears of it, and a probe that
// the chain skips is not reported.
bool recordAnswer(const char* probe, bool answer) {
    if (NMurSysUtil::CProbeRecorder* recorder = NMurSysUtil::probeRecorder()) recorder->probeAnswered(probe, answer);
    return answer;
}

void recordArtefact(const std::string& place, bool found) {
    if (NMurSysUtil::CProbeRecorder* recorder = NMurSysUtil::probeRecorder()) recorder->artefact(place, found);
}

namespace Hypervisor {

// This name goes to the log and, through recordAnswer, to the recorder as well, so entries of the
// two can be matched.
const char kTestHypervisor[] = "`anonymous-namespace'::Hypervisor::TestHypervisor";
const char kIsMicrosoftHyperVChildPartition[] =
    "`anonymous-namespace'::Hypervisor::IsMicrosoftHyperVChildPartition";
const char kIsXenServer[] = "`anonymous-namespace'::Hypervisor::IsXenServer";
// The vendor text is 12 characters long and both names fill it exactly, so they are compared
// whole, without trimming.
const wchar_t kVMwareVendor[] = L"VMwareVMware";
const wchar_t kMicrosoftVendor[] = L"Microsoft Hv";

// True needs both board properties to match; a property that cannot be read also gives true. For
// example, manufacturer "Microsoft Corporation" with product "Virtual Machine" is a guest, while
// the same manufacturer with any other product is not. The product is queried only after the
// manufacturer has matched.
bool IsMicrosoftHyperVChildPartition(const NMurSysUtil::CWMIUtil& wmi) {
    MURLOG_TRACER(tracer, kIsMicrosoftHyperVChildPartition);
    std::wstring manufacturer;
    MURLOG_CHECK(wmi.GetSingleProperty(L"Win32_BaseBoard", NULL, L"Manufacturer", manufacturer),
                 NMurLogger::LOG_WARN, kIsMicrosoftHyperVChildPartition, tracer, true);
    MURLOG_CHECK(manufacturer == L"Microsoft Corporation", NMurLogger::LOG_INFO, kIsMicrosoftHyperVChildPartition,
                 tracer, false);
    std::wstring product;
    MURLOG_CHECK(wmi.GetSingleProperty(L"Win32_BaseBoard", NULL, L"Product", product), NMurLogger::LOG_WARN,
                 kIsMicrosoftHyperVChildPartition, tracer, true);
    MURLOG_CHECK(product == L"Virtual Machine", NMurLogger::LOG_INFO, kIsMicrosoftHyperVChildPartition, tracer,
                 false);
    return true;
}

// Asked only after the processor has reported the Microsoft vendor text, so it catches a Xen guest
// that is shown that text. A BIOS manufacturer that cannot be read counts as Xen.
bool IsXenServer(const NMurSysUtil::CWMIUtil& wmi) {
    MURLOG_TRACER(tracer, kIsXenServer);
    std::wstring manufacturer;
    MURLOG_CHECK(wmi.GetSingleProperty(L"Win32_BIOS", NULL, L"Manufacturer", manufacturer), NMurLogger::LOG_WARN,
                 kIsXenServer, tracer, true);
    MURLOG_CHECK(manufacturer == L"Xen", NMurLogger::LOG_INFO, kIsXenServer, tracer, false);
    return true;
}

// The Hyper-V host runs on the Microsoft hypervisor too: only the board and
// the BIOS tell a guest from it, and every doubt counts as a guest.
bool TestMicrosoftHypervisor(NMurLogger::CExceptionTracer& tracer) {
    // The constructor makes the WMI connection, and this is reached only for the Microsoft vendor
    // text, so the hypervisor probe costs no WMI work on other machines. Both checks below share
    // the one connection.
    const NMurSysUtil::CWMIUtil wmi;
    MURLOG_CHECK(wmi.IsWMIEnabled(), NMurLogger::LOG_ERROR, kTestHypervisor, tracer, true);
    if (IsMicrosoftHyperVChildPartition(wmi)) {
        MURLOG_INFO(kTestHypervisor, "Microsoft Hyper-V child partition");
        return true;
    }
    if (IsXenServer(wmi)) {
        MURLOG_INFO(kTestHypervisor, "XenServer");
        return true;
    }
    // Both checks have read their properties and found a mismatch by this point, so false rests on
    // real answers and not on a failed query.
    MURLOG_INFO(kTestHypervisor, "Microsoft Hyper-V parent(root) partition or any unknown environments");
    return false;
}

// A true answer settles the verdict, but false only hands over to the VMware, VirtualBox and
// emulation probes that computeVerdict runs next.
bool TestHypervisor() {
    MURLOG_TRACER(tracer, kTestHypervisor);
    std::wstring vendor;
    const bool present = NMurSysUtil::NCPUInfo::GetHypervisor(vendor);
    MURLOG_INFO(kTestHypervisor,
                NMurLogger::CLogFormat("hypervisor [%d], hypervisorVendorID [%s]") % present % vendor);
    if (!present) {
        MURLOG_INFO(kTestHypervisor, "No hypervisor");
        return false;
    }
    if (vendor == kVMwareVendor) {
        MURLOG_INFO(kTestHypervisor, "VMware hypervisor");
        return true;
    }
    if (vendor == kMicrosoftVendor) {
        MURLOG_INFO(kTestHypervisor, "Microsoft hypervisor");
        return TestMicrosoftHypervisor(tracer);
    }
    // Any other vendor text is logged as a warning and answered with false, so a hypervisor not
    // named here is reported only if a later probe recognises it.
    MURLOG_WARN(kTestHypervisor, NMurLogger::CLogFormat("Unknown hypervisor [%s]") % vendor);
    return false;
}

}  // namespace Hypervisor

namespace VMware {

const char kTestVMware[] = "`anonymous-namespace'::VMware::TestVMware";
const char kTestGetVersion[] = "`anonymous-namespace'::VMware::TestGetVersion";
const char kTestGetMemorySize[] = "`anonymous-namespace'::VMware::TestGetMemorySize";
const uint32_t kBackdoorMagic = 0x564D5868;
const uint32_t kBackdoorPort = 0x5658;
const uint32_t kCommandGetVersion = 10;
const uint32_t kCommandGetMemorySize = 20;

// Carries the command in and the four registers out through the single context pointer that the
// guard passes to runBackdoor.
struct CBackdoorCall {
    uint32_t command;
    uint32_t registers[4];
};

// The guest-to-host call: one 32-bit input from the backdoor port. Privileged
// outside a VMware guest, where it faults before any register is stored.
void runBackdoor(void* context) {
    CBackdoorCall* call = static_cast<CBackdoorCall*>(context);
    uint32_t eax = kBackdoorMagic;
    uint32_t ebx = 0;
    uint32_t ecx = call->command;
    uint32_t edx = kBackdoorPort;
    // The "+" constraints mark all four registers as both input and output, because the host
    // answers by overwriting them; as plain inputs, the compiler would assume that their old
    // values survive.
    __asm__ __volatile__("inl %%dx, %%eax" : "+a"(eax), "+b"(ebx), "+c"(ecx), "+d"(edx) : : "cc", "memory");
    call->registers[kEax] = eax;
    call->registers[kEbx] = ebx;
    call->registers[kEcx] = ecx;
    call->registers[kEdx] = edx;
}

// False when the port input faulted; the hooks answer in place of the port.
bool askBackdoor(uint32_t command, uint32_t registers[4]) {
    if (const NMurSysUtil::CProbeHooks* hooks = NMurSysUtil::probeHooks())
        if (hooks->backdoor) return hooks->backdoor(command, registers);
    // The answer lands in this local first and is copied out only after the guard reports success,
    // so a fault leaves the caller's array as it was.
    CBackdoorCall call = {command, {0, 0, 0, 0}};
    if (!NMurLogger::RunUnderSehGuard(&runBackdoor, &call)) return false;
    for (int i = 0; i < 4; ++i) registers[i] = call.registers[i];
    return true;
}

// The single way to the port for both commands, so the recorder sees hooked and real answers
// alike. It is told of faulted calls too; the callers zero their arrays first, so a faulted port
// input is recorded as zeros.
bool callBackdoor(uint32_t command, uint32_t registers[4]) {
    const bool answered = askBackdoor(command, registers);
    if (NMurSysUtil::CProbeRecorder* recorder = NMurSysUtil::probeRecorder())
        recorder->backdoor(command, registers, answered);
    return answered;
}

// Leaves both arguments untouched when the call fails, so the caller must set them beforehand.
void BackdoorGetVersion(uint32_t& magic, uint32_t& productType) {
    uint32_t registers[4] = {0, 0, 0, 0};
    if (!callBackdoor(kCommandGetVersion, registers)) return;
    magic = registers[kEbx];
    productType = registers[kEcx];
}

void BackdoorGetMemorySize(uint32_t& memorySize) {
    uint32_t registers[4] = {0, 0, 0, 0};
    if (!callBackdoor(kCommandGetMemorySize, registers)) return;
    memorySize = registers[kEax];
}

// The product type shapes only the log line. A value outside 1 to 4, such as 7, gives "unknown
// version", yet TestGetVersion still returns true.
const char* versionLine(uint32_t productType) {
    switch (productType) {
    case 1: return "Result  : VMware detected, Version : Express";
    case 2: return "Result  : VMware detected, Version : ESX";
    case 3: return "Result  : VMware detected, Version : GSX";
    case 4: return "Result  : VMware detected, Version : Workstation";
    default: return "Result  : VMware detected, Version : unknown version";
    }
}

bool TestGetVersion() {
    MURLOG_TRACER(tracer, kTestGetVersion);
    MURLOG_INFO(kTestGetVersion, kTestGetVersion);
    uint32_t magic = 0;
    uint32_t productType = 0;
    BackdoorGetVersion(magic, productType);
    MURLOG_DEBUG(kTestGetVersion, NMurLogger::CLogFormat("[ a=%x ; b=%d ]") % magic % productType);
    MURLOG_INFO(kTestGetVersion, "[+] VMware \"get version\" command");
    // The host confirms itself by returning the magic number in EBX. After a fault, magic is still
    // the 0 set above, which cannot match.
    if (magic != kBackdoorMagic) {
        MURLOG_INFO(kTestGetVersion, "Result  : Native OS");
        return false;
    }
    MURLOG_INFO(kTestGetVersion, versionLine(productType));
    return true;
}

// Relies on memorySize staying 0 when the port input faults; any non-zero EAX from an answered
// call counts as VMware.
bool TestGetMemorySize() {
    MURLOG_TRACER(tracer, kTestGetMemorySize);
    MURLOG_INFO(kTestGetMemorySize, kTestGetMemorySize);
    uint32_t memorySize = 0;
    BackdoorGetMemorySize(memorySize);
    MURLOG_INFO(kTestGetMemorySize, "[+] VMware \"get memory size\" command");
    if (memorySize > 0) {
        MURLOG_INFO(kTestGetMemorySize, "Result  : VMware detected");
        return true;
    }
    MURLOG_INFO(kTestGetMemorySize, "Result  : Native OS");
    return false;
}

// The memory size command is sent only if the version command did not detect VMware. Each command
// is recorded under its own name, which is why computeVerdict does not wrap this call in
// recordAnswer.
bool TestVMware() {
    MURLOG_TRACER(tracer, kTestVMware);
    return recordAnswer(kTestGetVersion, TestGetVersion()) || recordAnswer(kTestGetMemorySize, TestGetMemorySize());
}

}  // namespace VMware

namespace VirtualBox {

const char kTestVirtualBox[] = "`anonymous-namespace'::VirtualBox::TestVirtualBox";
const char kTestVBoxHookDll[] = "`anonymous-namespace'::VirtualBox::TestVBoxHookDll";
const char kTestVBoxMiniRdrDN[] = "`anonymous-namespace'::VirtualBox::TestVBoxMiniRdrDN";
const wchar_t kHookLibrary[] = L"VBoxHook.dll";
const char kRedirectorDevice[] = "\\\\.\\VBoxMiniRdrDN";

// Lets unique_ptr unmap the library on every way out; unique_ptr does not call it for a null
// module.
struct CLibraryRelease {
    void operator()(HMODULE module) const { FreeLibrary(module); }
};
typedef std::unique_ptr<HINSTANCE__, CLibraryRelease> CMappedLibrary;

// A hooked folder replaces the system folder only for this probe. It is joined with a backslash
// here, so it should be given without a trailing one.
std::wstring hookLibraryPath() {
    const NMurSysUtil::CProbeHooks* hooks = NMurSysUtil::probeHooks();
    if (hooks && hooks->systemFolder) return std::wstring(hooks->systemFolder) + L"\\" + kHookLibrary;
    return NMurLogger::NMurSysUtil_::systemLibraryPath(kHookLibrary);
}

bool TestVBoxHookDll() {
    MURLOG_TRACER(tracer, kTestVBoxHookDll);
    MURLOG_INFO(kTestVBoxHookDll, kTestVBoxHookDll);
    // Mapped as an image resource, so none of its code runs, and only from the
    // system folder, where the guest additions put it: a copy beside the
    // program, in the current folder or on PATH must not change the verdict.
    const std::wstring path = hookLibraryPath();
    // A null result, whatever made the load fail, reads as "not found".
    const CMappedLibrary library(
        LoadLibraryExW(path.c_str(), NULL, LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE));
    recordArtefact(NMurLogger::wideToAnsi(path.data(), path.size(), CP_UTF8), library != NULL);
    if (library) {
        MURLOG_INFO(kTestVBoxHookDll, "VBox detected!");
        return true;
    }
    MURLOG_INFO(kTestVBoxHookDll, "Not inside VBox");
    return false;
}

bool TestVBoxMiniRdrDN() {
    MURLOG_TRACER(tracer, kTestVBoxMiniRdrDN);
    MURLOG_INFO(kTestVBoxMiniRdrDN, kTestVBoxMiniRdrDN);
    // OPEN_EXISTING makes this a pure test for the device. Any failure to open it, a refused
    // access included, reads as absent.
    const NMurLogger::CScopedHandle device(CreateFileA(kRedirectorDevice, GENERIC_READ, FILE_SHARE_READ, NULL,
                                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL));
    recordArtefact(kRedirectorDevice, device.valid());
    if (device.valid()) {
        MURLOG_INFO(kTestVBoxMiniRdrDN, "VBox detected!");
        return true;
    }
    MURLOG_INFO(kTestVBoxMiniRdrDN, "Not inside VBox");
    return false;
}

bool TestVirtualBox() {
    MURLOG_TRACER(tracer, kTestVirtualBox);
    return recordAnswer(kTestVBoxHookDll, TestVBoxHookDll()) || recordAnswer(kTestVBoxMiniRdrDN, TestVBoxMiniRdrDN());
}

}  // namespace VirtualBox

namespace Emulation {

const char kTestEmulation[] = "`anonymous-namespace'::Emulation::TestEmulation";
const char kSwitchFileName[] = "EmulateVirtualMachine";

// Lets a machine be treated as virtual by placing a file named EmulateVirtualMachine in the
// module's folder. Only its existence is tested, not its content, and without the file the probe
// adds nothing to the verdict.
bool TestEmulation() {
    MURLOG_TRACER(tracer, kTestEmulation);
    MURLOG_INFO(kTestEmulation, kTestEmulation);
    const std::string switchFile = NMurSysUtil::pathAppend(NMurSysUtil::getModuleDirPath(), kSwitchFileName);
    const bool found = NMurSysUtil::isFileExist(switchFile);
    recordArtefact(switchFile, found);
    if (found) {
        MURLOG_INFO(kTestEmulation, "Emulate virtual machine");
        return true;
    }
    MURLOG_INFO(kTestEmulation, "Not emulate virtual machine");
    return false;
}

}  // namespace Emulation

// The first true answer decides; the probes behind it do not run.
bool computeVerdict() {
    return recordAnswer(Hypervisor::kTestHypervisor, Hypervisor::TestHypervisor()) || VMware::TestVMware() ||
           VirtualBox::TestVirtualBox() || recordAnswer(Emulation::kTestEmulation, Emulation::TestEmulation());
}

}  // namespace

namespace NMurSysUtil {

bool CVirtualMachine::IsVirtualMachineRunning() {
    MURLOG_TRACER(tracer, kIsVirtualMachineRunning);
    NMurLogger::CCriticalSectionLock lock(s_verdictLock);
    if (!s_verdictComputed) {
        // Set ahead of the probes and taken back in the handler, so after this block it is true
        // only if computeVerdict returned normally.
        s_verdictComputed = true;
        try {
            s_verdict = computeVerdict();
        } catch (...) {
            // The next call computes afresh.
            s_verdictComputed = false;
            // The caller gets the probe's exception instead of a verdict; nothing is cached, and
            // s_verdict keeps its former value.
            throw;
        }
    }
    return s_verdict;
}

// The acquire load pairs with the release store in setProbeHooks: a thread that sees the new
// pointer also sees the table as it was filled before installation.
const CProbeHooks* probeHooks() { return s_probeHooks.load(std::memory_order_acquire); }

void setProbeHooks(const CProbeHooks* hooks) { s_probeHooks.store(hooks, std::memory_order_release); }

CProbeRecorder* probeRecorder() { return s_probeRecorder.load(std::memory_order_acquire); }

// Installing null switches recording off. A probe that has already loaded the old pointer may
// still call it.
void setProbeRecorder(CProbeRecorder* recorder) { s_probeRecorder.store(recorder, std::memory_order_release); }

namespace NProbeTest {
// These forwarders call the probes directly, past recordAnswer and the cache: the recorder hears
// what was read but not the probe's answer, and the verdict is unchanged.
bool TestHypervisor() { return Hypervisor::TestHypervisor(); }
bool TestGetVersion() { return VMware::TestGetVersion(); }
bool TestGetMemorySize() { return VMware::TestGetMemorySize(); }
bool TestVBoxHookDll() { return VirtualBox::TestVBoxHookDll(); }
bool TestVBoxMiniRdrDN() { return VirtualBox::TestVBoxMiniRdrDN(); }
bool TestEmulation() { return Emulation::TestEmulation(); }

// Takes the same lock as the query, so it waits for a computation running on another thread and
// does not clear the flags under it.
void resetVerdict() {
    NMurLogger::CCriticalSectionLock lock(s_verdictLock);
    s_verdictComputed = false;
    s_verdict = false;
}
}  // namespace NProbeTest

}  // namespace NMurSysUtil
