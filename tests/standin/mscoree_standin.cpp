// Test stand-in for the runtime library: a mscoree.dll that hands out a
// scripted runtime host and records what the launcher does with it.
//
// Controlled by the environment:
//   ORVELLO_STANDIN_RECORD   file that receives one line per event (appended)
//   ORVELLO_STANDIN_BIND     hex HRESULT: the binding call fails with it
//   ORVELLO_STANDIN_START    hex HRESULT: Start fails with it
//   ORVELLO_STANDIN_EXECUTE  hex HRESULT: the checker call fails with it
//   ORVELLO_STANDIN_RESULT   the checker's result, decimal (signed), or "vm"
//                            for the verdict of the IsRunningOnVM calls
//   ORVELLO_STANDIN_ASK_VM   "1": the checker asks IsRunningOnVM from two threads
//   ORVELLO_STANDIN_NULL_HOST "1": the binding call succeeds but hands out no host
// The record also tells how the library went: "detach free" by FreeLibrary,
// "detach exit" at process end.
// Variants: with ORVELLO_STANDIN_NO_BIND the binding function is missing; with
// ORVELLO_STANDIN_REFUSE_LOAD the library refuses to load (LoadLibrary fails).
#include <windows.h>
#include <mscoree.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "murlog/ScopedHandle.h"

namespace {

using NMurLogger::CScopedHandle;

const CLSID kClsidClrRuntimeHost = {0x90F1A06E, 0x7712, 0x4762,
                                    {0x86, 0xB5, 0x7A, 0x5E, 0xBA, 0x6B, 0xDB, 0x02}};
const IID kIidClrRuntimeHost = {0x90F1A06C, 0x7712, 0x4762,
                                {0x86, 0xB5, 0x7A, 0x5E, 0xBA, 0x6B, 0xDB, 0x02}};

std::string environment(const char* name) {
    char value[1024];
    const DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
    if (length == 0 || length >= sizeof value) return std::string();
    return std::string(value, length);
}

// The forced HRESULT named by `name`, or S_OK when it is not set.
HRESULT forcedResult(const char* name) {
    const std::string value = environment(name);
    return value.empty() ? S_OK : static_cast<HRESULT>(strtoul(value.c_str(), NULL, 16));
}

// Appends one line to the record file; each line is written and closed at
// once so that a crash loses nothing recorded before it.
// The path is read wide: Wine's narrow reading cuts names with double-byte
// characters short.
void record(const std::string& line) {
    wchar_t path[1024];
    const DWORD length = GetEnvironmentVariableW(L"ORVELLO_STANDIN_RECORD", path, 1024);
    if (length == 0 || length >= 1024) return;
    CScopedHandle file(CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL));
    if (!file.valid()) return;
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, NULL);
}

std::string utf8(const wchar_t* text) {
    if (!text) return "(null)";
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
    if (size <= 1) return std::string();
    std::string result(size - 1, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &result[0], size, NULL, NULL);
    return result;
}

// UTF-16 code units as four hex digits each, so nothing is lost in the record.
std::string hexUnits(const wchar_t* text) {
    if (!text) return "(null)";
    std::string result;
    char unit[8];
    for (; *text; ++text) {
        snprintf(unit, sizeof unit, "%04x", static_cast<unsigned>(*text));
        result += unit;
    }
    return result;
}

std::string guidText(REFGUID guid) {
    char text[64];
    snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
             static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
             guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
             guid.Data4[6], guid.Data4[7]);
    return text;
}

std::string hexResult(HRESULT result) {
    char text[16];
    snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(result));
    return text;
}

// ---------------------------------------------------------------- the verdict

typedef void(__cdecl* CIsRunningOnVM)(bool* verdict);

struct CVerdictCall {
    HANDLE go;
    int thread;
    bool verdict;
};

DWORD WINAPI askVerdict(LPVOID parameter) {
    CVerdictCall* call = static_cast<CVerdictCall*>(parameter);
    WaitForSingleObject(call->go, INFINITE);
    const CIsRunningOnVM isRunningOnVM = reinterpret_cast<CIsRunningOnVM>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA(NULL), "IsRunningOnVM")));
    bool verdict = false;
    if (isRunningOnVM) isRunningOnVM(&verdict);
    call->verdict = verdict;
    char line[64];
    snprintf(line, sizeof line, "vm thread=%d found=%d verdict=%d", call->thread, isRunningOnVM ? 1 : 0,
             verdict ? 1 : 0);
    record(line);
    return 0;
}

// Asks the main module from two threads released together; answers the
// first thread's verdict.
bool askVerdictFromTwoThreads() {
    CScopedHandle go(CreateEventA(NULL, TRUE, FALSE, NULL));
    CVerdictCall calls[2] = {{go.get(), 1, false}, {go.get(), 2, false}};
    CScopedHandle threads[2];
    for (int i = 0; i < 2; ++i) threads[i].reset(CreateThread(NULL, 0, &askVerdict, &calls[i], 0, NULL));
    SetEvent(go.get());
    for (int i = 0; i < 2; ++i)
        if (threads[i].valid()) WaitForSingleObject(threads[i].get(), INFINITE);
    return calls[0].verdict;
}

// ---------------------------------------------------------------- the host

class CStandInHost : public ICLRRuntimeHost {
public:
    CStandInHost() : m_references(1) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        record("queryinterface iid=" + guidText(iid));
        if (!object) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, kIidClrRuntimeHost)) {
            *object = this;
            AddRef();
            return S_OK;
        }
        *object = NULL;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        const ULONG references = InterlockedIncrement(&m_references);
        record("addref refs=" + std::to_string(references));
        return references;
    }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG references = InterlockedDecrement(&m_references);
        record("release refs=" + std::to_string(references));
        if (references == 0) delete this;
        return references;
    }

    HRESULT STDMETHODCALLTYPE Start() override {
        const HRESULT result = forcedResult("ORVELLO_STANDIN_START");
        record("start result=" + hexResult(result));
        return result;
    }
    HRESULT STDMETHODCALLTYPE Stop() override {
        record("stop");
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE ExecuteInDefaultAppDomain(LPCWSTR assemblyPath, LPCWSTR typeName,
                                                        LPCWSTR methodName, LPCWSTR argument,
                                                        DWORD* returnValue) override {
        record("execute assembly=" + utf8(assemblyPath) + " type=" + utf8(typeName) +
               " method=" + utf8(methodName) + " argument=" + hexUnits(argument) +
               " out=" + (returnValue ? "1" : "0"));
        const bool verdict = environment("ORVELLO_STANDIN_ASK_VM") == "1" && askVerdictFromTwoThreads();
        const HRESULT result = forcedResult("ORVELLO_STANDIN_EXECUTE");
        if (FAILED(result)) return result;
        const std::string wanted = environment("ORVELLO_STANDIN_RESULT");
        const long checkerResult = wanted == "vm" ? (verdict ? 1 : 0) : strtol(wanted.c_str(), NULL, 10);
        if (returnValue) *returnValue = static_cast<DWORD>(checkerResult);
        return S_OK;
    }

    // Not used by the launcher.
    HRESULT STDMETHODCALLTYPE SetHostControl(IHostControl*) override { return unexpected("SetHostControl"); }
    HRESULT STDMETHODCALLTYPE GetCLRControl(ICLRControl**) override { return unexpected("GetCLRControl"); }
    HRESULT STDMETHODCALLTYPE UnloadAppDomain(DWORD, BOOL) override { return unexpected("UnloadAppDomain"); }
    HRESULT STDMETHODCALLTYPE ExecuteInAppDomain(DWORD, FExecuteInAppDomainCallback, void*) override {
        return unexpected("ExecuteInAppDomain");
    }
    HRESULT STDMETHODCALLTYPE GetCurrentAppDomainId(DWORD*) override {
        return unexpected("GetCurrentAppDomainId");
    }
    HRESULT STDMETHODCALLTYPE ExecuteApplication(LPCWSTR, DWORD, LPCWSTR*, DWORD, LPCWSTR*, int*) override {
        return unexpected("ExecuteApplication");
    }

private:
    virtual ~CStandInHost() {}
    static HRESULT unexpected(const char* method) {
        record(std::string("unexpected ") + method);
        return E_NOTIMPL;
    }

    LONG m_references;
};

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
#ifdef ORVELLO_STANDIN_REFUSE_LOAD
    if (reason == DLL_PROCESS_ATTACH) record("attach refused");
    return FALSE;
#else
    if (reason == DLL_PROCESS_ATTACH) record("attach");
    if (reason == DLL_PROCESS_DETACH) record(reserved ? "detach exit" : "detach free");
    return TRUE;
#endif
}

#ifndef ORVELLO_STANDIN_NO_BIND
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
CorBindToRuntimeEx(LPCWSTR version, LPCWSTR buildFlavor, DWORD startupFlags, REFCLSID clsid,
                   REFIID iid, LPVOID* host) {
    record("bind version=" + utf8(version) + " flavor=" + utf8(buildFlavor) +
           " flags=" + std::to_string(startupFlags) + " clsid=" + guidText(clsid) +
           " iid=" + guidText(iid) + " out=" + (host ? "1" : "0"));
    if (!host) return E_POINTER;
    *host = NULL;
    if (!IsEqualCLSID(clsid, kClsidClrRuntimeHost)) return CLASS_E_CLASSNOTAVAILABLE;
    if (!IsEqualIID(iid, kIidClrRuntimeHost)) return E_NOINTERFACE;
    const HRESULT result = forcedResult("ORVELLO_STANDIN_BIND");
    if (FAILED(result)) return result;
    if (GetEnvironmentVariableA("ORVELLO_STANDIN_NULL_HOST", NULL, 0)) return S_OK;
    *host = static_cast<ICLRRuntimeHost*>(new CStandInHost);
    return S_OK;
}
#else
// The variant without the binding function still exports something.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE GetCORVersionStandIn() { return E_NOTIMPL; }
#endif
