// Orvello: the launcher of the managed prerequisite checker, its localized
// error messages and the IsRunningOnVM export.
#include <windows.h>
#include <mscoree.h>
#include <objbase.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "launcher/resource.h"
#include "murlog/LibraryLoad.h"
#include "murlog/MurLog.h"
#include "murlog/Profiler.h"
#include "sysutil/VirtualMachine.h"

namespace {

const char s_murlogSourceFile[] = "Orvello";
MURLOG_DECLARE_FACILITY(s_logger, 1, "Orvello", "Orvello", 24);

const char kWinMain[] = "WinMain";
const char kIsRunningOnVM[] = "IsRunningOnVM";

// Documented values of the runtime hosting interface.
const CLSID kClsidClrRuntimeHost = {0x90F1A06E, 0x7712, 0x4762,
                                    {0x86, 0xB5, 0x7A, 0x5E, 0xBA, 0x6B, 0xDB, 0x02}};
const IID kIidClrRuntimeHost = {0x90F1A06C, 0x7712, 0x4762,
                                {0x86, 0xB5, 0x7A, 0x5E, 0xBA, 0x6B, 0xDB, 0x02}};
// Only ever from the system folder: a copy beside the program or in the
// current folder would run elevated.
const wchar_t kRuntimeLibrary[] = L"mscoree.dll";
const char kBindFunction[] = "CorBindToRuntimeEx";
const wchar_t kAssemblyPath[] = L"Tools\\OrvelloDialog.exe";
const wchar_t kTypeName[] = L"OrvelloDialog.App";
const wchar_t kMethodName[] = L"MainEntryPoint";

typedef HRESULT(STDAPICALLTYPE* CCorBindToRuntimeEx)(LPCWSTR version, LPCWSTR buildFlavor,
                                                      DWORD startupFlags, REFCLSID clsid,
                                                      REFIID iid, LPVOID* result);

// ---------------------------------------------------------------- holders

void freeRuntimeLibrary(HMODULE module) {
    if (module) FreeLibrary(module);
}

void stopAndReleaseHost(ICLRRuntimeHost* host) {
    if (!host) return;
    host->Stop();
    host->Release();
}

typedef boost::shared_ptr<HINSTANCE__> CRuntimeLibraryHolder;
typedef boost::shared_ptr<ICLRRuntimeHost> CRuntimeHostHolder;

// COM of this thread, from its successful initialisation to the end of the
// entry point. Declared before the library and the host, it is undone after
// them: everything is released in reverse order of setting up on every path.
class CComApartment {
public:
    CComApartment() {}
    ~CComApartment() { CoUninitialize(); }
    CComApartment(const CComApartment&) = delete;
    CComApartment& operator=(const CComApartment&) = delete;
};

// ---------------------------------------------------------------- texts

// The string-table block holding `id` in the language the loader picks.
const WORD* findStringEntry(HMODULE module, UINT id, bool neutralRequest) {
    const LPCSTR block = MAKEINTRESOURCEA(id / 16 + 1);
    HRSRC resource = neutralRequest
                         ? FindResourceExA(module, MAKEINTRESOURCEA(6) /* RT_STRING */, block,
                                           MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL))
                         : FindResourceA(module, block, MAKEINTRESOURCEA(6));
    if (!resource) return NULL;
    HGLOBAL loaded = LoadResource(module, resource);
    const WORD* entry = loaded ? static_cast<const WORD*>(LockResource(loaded)) : NULL;
    if (!entry) return NULL;
    for (UINT skip = id % 16; skip > 0; --skip) entry += 1 + *entry;
    return entry;
}

// Narrow text of string resource `id` in the thread's ANSI code page.
std::string loadText(UINT id) {
    HMODULE module = GetModuleHandleA(NULL);
    const WORD* probe = findStringEntry(module, id, true);
    if (!probe || *probe == 0) return std::string();
    const WORD* entry = findStringEntry(module, id, false);
    if (!entry || *entry == 0) return std::string();
    const wchar_t* units = reinterpret_cast<const wchar_t*>(entry + 1);
    const int count = *entry;
    const int size = WideCharToMultiByte(CP_THREAD_ACP, 0, units, count, NULL, 0, NULL, NULL);
    if (size <= 0) return std::string();
    std::vector<char> text(size + 1, '\0');
    WideCharToMultiByte(CP_THREAD_ACP, 0, units, count, &text[0], size, NULL, NULL);
    return std::string(&text[0]);
}

void showFailure(UINT textId) {
    const std::string text = loadText(textId);
    const std::string caption = loadText(IDS_CAPTION);
    MessageBoxA(NULL, text.c_str(), caption.c_str(), MB_OK | MB_ICONERROR);
}

// ---------------------------------------------------------------- steps

// The command line after the program's name and the blanks that follow it, as
// the platform's own start-up code finds it. Bytes compare unsigned: a
// character of the ANSI code page above 0x7F is never a blank (nor is a
// trail byte of a double-byte code page, which lies above 0x3F).
const char* commandLineTail(const char* commandLine) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(commandLine);
    if (*p == '"') {
        for (++p; *p && *p != '"'; ++p) {
        }
        if (*p == '"') ++p;
    } else {
        while (*p > ' ') ++p;
    }
    while (*p && *p <= ' ') ++p;
    return reinterpret_cast<const char*>(p);
}

// The checker's argument: the command line converted from the ANSI code page.
std::wstring checkerArgument(const char* commandLine) {
    const int length = static_cast<int>(strlen(commandLine));
    if (length == 0) return std::wstring();
    const UINT codePage = GetACP();
    std::vector<wchar_t> wide(length + 1, L'\0');
    int converted = MultiByteToWideChar(codePage, 0, commandLine, length, &wide[0], length);
    if (converted == 0 && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        const int needed = MultiByteToWideChar(codePage, 0, commandLine, length, NULL, 0);
        wide.assign(needed + 1, L'\0');
        converted = MultiByteToWideChar(codePage, 0, commandLine, length, &wide[0], needed);
    }
    return std::wstring(&wide[0], converted > 0 ? converted : 0);
}

#ifdef ORVELLO_TEST_SEAMS
// Test build only: a failing COM call can be forced from the environment.
boost::optional<HRESULT> forcedResult(const char* variable) {
    char value[32] = {0};
    if (!GetEnvironmentVariableA(variable, value, sizeof value)) return boost::none;
    return static_cast<HRESULT>(strtoul(value, NULL, 16));
}
#endif

HRESULT initialiseCom() {
#ifdef ORVELLO_TEST_SEAMS
    if (boost::optional<HRESULT> forced = forcedResult("ORVELLO_SEAM_COINITIALIZEEX")) return *forced;
#endif
    return CoInitializeEx(NULL, COINIT_APARTMENTTHREADED);
}

HRESULT initialiseComSecurity() {
#ifdef ORVELLO_TEST_SEAMS
    if (boost::optional<HRESULT> forced = forcedResult("ORVELLO_SEAM_COINITIALIZESECURITY"))
        return *forced;
#endif
    return CoInitializeSecurity(NULL, -1, NULL, NULL, RPC_C_AUTHN_LEVEL_DEFAULT,
                                RPC_C_IMP_LEVEL_IMPERSONATE, NULL, EOAC_NONE, NULL);
}

int runChecker(const char* commandLine) {
    MURLOG_INFO(kWinMain, "Starting Orvello.");

    const HRESULT comResult = initialiseCom();
    if (FAILED(comResult)) {
        MURLOG_ERROR(kWinMain, NMurLogger::CLogFormat("CoInitializeEx failed: 0x%08x") % comResult);
        showFailure(IDS_COINITIALIZE_FAILED);
        return comResult;
    }
    const CComApartment com;

    const HRESULT securityResult = initialiseComSecurity();
    if (FAILED(securityResult)) {
        MURLOG_ERROR(kWinMain,
                     NMurLogger::CLogFormat("CoInitializeSecurity failed: 0x%08x") % securityResult);
        showFailure(IDS_COSECURITY_FAILED);
        return securityResult;
    }

    CRuntimeLibraryHolder library(NMurLogger::NMurSysUtil_::loadSystemLibrary(kRuntimeLibrary),
                                  &freeRuntimeLibrary);
    if (!library) {
        MURLOG_ERROR(kWinMain, "Can't load mscoree.dll.");
        showFailure(IDS_RUNTIME_NOT_LOADED);
        return 1;
    }
    MURLOG_DEBUG(kWinMain, "mscoree.dll loaded successfully.");

    const CCorBindToRuntimeEx bind = reinterpret_cast<CCorBindToRuntimeEx>(
        reinterpret_cast<void*>(GetProcAddress(library.get(), kBindFunction)));
    if (!bind) {
        MURLOG_ERROR(kWinMain, "CorBindToRuntimeEx function not found.");
        showFailure(IDS_BIND_NOT_FOUND);
        return 2;
    }
    MURLOG_DEBUG(kWinMain, "CorBindToRuntimeEx function found.");

    ICLRRuntimeHost* rawHost = NULL;
    HRESULT bindResult = bind(NULL, NULL, 0, kClsidClrRuntimeHost, kIidClrRuntimeHost,
                              reinterpret_cast<LPVOID*>(&rawHost));
    // A runtime that reports success without a host cannot be started.
    if (SUCCEEDED(bindResult) && rawHost == NULL) bindResult = E_POINTER;
    CRuntimeHostHolder host(SUCCEEDED(bindResult) ? rawHost : NULL, &stopAndReleaseHost);
    if (FAILED(bindResult)) {
        MURLOG_ERROR(kWinMain,
                     NMurLogger::CLogFormat("CorBindToRuntimeEx function failed: 0x%08x") % bindResult);
        showFailure(IDS_BIND_FAILED);
        return bindResult;
    }
    MURLOG_DEBUG(kWinMain, "CorBindToRuntimeEx function succeeded.");

    const HRESULT startResult = host->Start();
    if (FAILED(startResult)) {
        MURLOG_ERROR(kWinMain, NMurLogger::CLogFormat("Failed to start CLR runtime host.") % startResult);
        showFailure(IDS_HOST_START_FAILED);
        return startResult;
    }
    MURLOG_DEBUG(kWinMain, "CLR runtime host started successfully.");

    const boost::optional<std::wstring> argument = checkerArgument(commandLine);
    DWORD checkerResult = 0;
    const HRESULT executeResult = host->ExecuteInDefaultAppDomain(
        kAssemblyPath, kTypeName, kMethodName, argument->c_str(), &checkerResult);
    if (FAILED(executeResult)) {
        MURLOG_ERROR(kWinMain,
                     NMurLogger::CLogFormat("Failed to execute .NET assembly: 0x%08x") % executeResult);
        showFailure(IDS_EXECUTE_FAILED);
        return executeResult;
    }
    MURLOG_INFO(kWinMain, NMurLogger::CLogFormat("Checker exit with result: %d") %
                              static_cast<int>(checkerResult));
    return static_cast<int>(checkerResult);
}

}  // namespace

// The command line handed in here was cut by start-up code that takes every
// byte above 0x7F for a blank; the process's own command line is cut here.
int WINAPI WinMain(HINSTANCE instance, HINSTANCE previousInstance, LPSTR, int showCommand) {
    return runChecker(commandLineTail(GetCommandLineA()));
}

// The checker's question: does the program run on a virtual machine?
extern "C" void __cdecl IsRunningOnVM(bool* verdict) {
    NMurLogger::CExceptionTracer tracer(kIsRunningOnVM, __LINE__);
    NMurLogger::CProfileScope profile(kIsRunningOnVM);
    const bool running = NMurSysUtil::CVirtualMachine::IsVirtualMachineRunning();
    if (running) MURLOG_DEBUG(kIsRunningOnVM, "Running on a virtual machine");
    *verdict = running;
    MURLOG_INFO(kIsRunningOnVM, NMurLogger::CLogFormat("IsRunningOnVM: Is running on VM: %s") % running);
}
