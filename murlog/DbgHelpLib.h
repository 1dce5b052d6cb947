// The platform's debugging library, loaded at run time; one lock around every call.
#pragma once

#include <windows.h>
// dbghelp.h needs windows.h first.
#include <dbghelp.h>

#include <boost/noncopyable.hpp>

#include <cstring>
#include <string>

#include "murlog/LibraryLoad.h"
#include "murlog/ScopedHandle.h"

namespace NMurLogger {

// Owns a library loaded from the system folder (never from the program's or
// the current folder, where a planted copy would run on the next failure).
class CScopedLibrary : boost::noncopyable {
public:
    explicit CScopedLibrary(const char* name)
        : m_module(NMurSysUtil_::loadSystemLibrary(std::wstring(name, name + strlen(name)).c_str())) {}
    ~CScopedLibrary() {
        if (m_module) FreeLibrary(m_module);
    }
    HMODULE get() const { return m_module; }

private:
    HMODULE m_module;
};

class CDbgHelp : boost::noncopyable {
public:
    // The one library of the process ("DbgHelp.dll").
    static CDbgHelp& Instance();

    // Instance() is the one to use; another library name serves tests.
    explicit CDbgHelp(const char* libraryName);

    // Each call answers 0 (false) when the library or its function is missing.
    BOOL SymInitialize(HANDLE process, PCSTR searchPath, BOOL invadeProcess);
    BOOL SymCleanup(HANDLE process);
    DWORD64 SymGetModuleBase64(HANDLE process, DWORD64 address);
    BOOL SymGetSymFromAddr64(HANDLE process, DWORD64 address, PDWORD64 displacement,
                             PIMAGEHLP_SYMBOL64 symbol);
    BOOL SymGetLineFromAddr64(HANDLE process, DWORD64 address, PDWORD displacement,
                              PIMAGEHLP_LINE64 line);
    BOOL StackWalk64(DWORD machineType, HANDLE process, HANDLE thread, LPSTACKFRAME64 frame,
                     PVOID context, PREAD_PROCESS_MEMORY_ROUTINE64 readMemory,
                     PFUNCTION_TABLE_ACCESS_ROUTINE64 functionTableAccess,
                     PGET_MODULE_BASE_ROUTINE64 getModuleBase, PTRANSLATE_ADDRESS_ROUTINE64 translateAddress);
    BOOL MiniDumpWriteDump(HANDLE process, DWORD processId, HANDLE file, MINIDUMP_TYPE type,
                           PMINIDUMP_EXCEPTION_INFORMATION exceptionInfo,
                           PMINIDUMP_USER_STREAM_INFORMATION userStreams,
                           PMINIDUMP_CALLBACK_INFORMATION callback);

private:
    typedef BOOL(WINAPI* CSymInitialize)(HANDLE, PCSTR, BOOL);
    typedef BOOL(WINAPI* CSymCleanup)(HANDLE);
    typedef DWORD64(WINAPI* CSymGetModuleBase64)(HANDLE, DWORD64);
    typedef BOOL(WINAPI* CSymGetSymFromAddr64)(HANDLE, DWORD64, PDWORD64, PIMAGEHLP_SYMBOL64);
    typedef BOOL(WINAPI* CSymGetLineFromAddr64)(HANDLE, DWORD64, PDWORD, PIMAGEHLP_LINE64);
    typedef BOOL(WINAPI* CStackWalk64)(DWORD, HANDLE, HANDLE, LPSTACKFRAME64, PVOID,
                                       PREAD_PROCESS_MEMORY_ROUTINE64, PFUNCTION_TABLE_ACCESS_ROUTINE64,
                                       PGET_MODULE_BASE_ROUTINE64, PTRANSLATE_ADDRESS_ROUTINE64);
    typedef PVOID(WINAPI* CSymFunctionTableAccess64)(HANDLE, DWORD64);
    typedef DWORD(WINAPI* CSymSetOptions)(DWORD);
    typedef BOOL(WINAPI* CMiniDumpWriteDump)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE,
                                             PMINIDUMP_EXCEPTION_INFORMATION,
                                             PMINIDUMP_USER_STREAM_INFORMATION,
                                             PMINIDUMP_CALLBACK_INFORMATION);

    template <class Function>
    void resolve(Function& function, const char* name);

    CScopedLibrary m_module;
    CSymInitialize m_SymInitialize;
    CSymCleanup m_SymCleanup;
    CSymGetModuleBase64 m_SymGetModuleBase64;
    CSymGetSymFromAddr64 m_SymGetSymFromAddr64;
    CSymGetLineFromAddr64 m_SymGetLineFromAddr64;
    CStackWalk64 m_StackWalk64;
    CSymFunctionTableAccess64 m_SymFunctionTableAccess64;
    CMiniDumpWriteDump m_MiniDumpWriteDump;
    // Not one of the eight: used only to ask for deferred symbol loading and
    // source lines; without it the library's defaults apply.
    CSymSetOptions m_SymSetOptions;
    CCriticalSection m_lock;
};

}  // namespace NMurLogger
