// DbgHelpLib: the debugging library, loaded by name; its calls serialized.
#include "murlog/DbgHelpLib.h"

#include <memory>

#include "murlog/MurLog.h"
#include "murlog/Profiler.h"

namespace {
const char s_murlogSourceFile[] = "DbgHelpLib";
MURLOG_DECLARE_FACILITY(s_logger, 20, "MurLog.DbgHelpLib", "DbgHelpLib", 12);

const char kInstance[] = "NMurLogger::CDbgHelp::Instance";
const char kConstructor[] = "NMurLogger::CDbgHelp::CDbgHelp";
const char kSymInitialize[] = "NMurLogger::CDbgHelp::SymInitialize";
const char kSymCleanup[] = "NMurLogger::CDbgHelp::SymCleanup";
const char kSymGetModuleBase64[] = "NMurLogger::CDbgHelp::SymGetModuleBase64";
const char kSymGetSymFromAddr64[] = "NMurLogger::CDbgHelp::SymGetSymFromAddr64";
const char kSymGetLineFromAddr64[] = "NMurLogger::CDbgHelp::SymGetLineFromAddr64";
const char kStackWalk64[] = "NMurLogger::CDbgHelp::StackWalk64";
const char kMiniDumpWriteDump[] = "NMurLogger::CDbgHelp::MiniDumpWriteDump";

const char kLibraryName[] = "DbgHelp.dll";

// Made before any logger: a failure handled while loggers are created may reach it.
NMurLogger::CCriticalSection s_instanceLock __attribute__((init_priority(200)));
// Starts as a null pointer before any constructor of a static object runs, so a first call to
// Instance() made during static initialisation finds it empty and keeps what it creates.
std::unique_ptr<NMurLogger::CDbgHelp> s_instance;

}  // namespace

namespace NMurLogger {

// Creates the object on the first call and returns that same object afterwards. The reference
// outlives the lock taken here; calls made through it are serialized by the object's own m_lock
// instead.
CDbgHelp& CDbgHelp::Instance() {
    MURLOG_TRACER(tracer, kInstance);
    // Covers both the test and the creation, so two threads arriving together cannot each build an
    // object and leave one holding a reference to a deleted one.
    CCriticalSectionLock lock(s_instanceLock);
    if (!s_instance) s_instance.reset(new CDbgHelp(kLibraryName));
    return *s_instance;
}

template <class Function>
void CDbgHelp::resolve(Function& function, const char* name) {
    // With no module loaded, the pointer is set to null without a lookup; a name the library does
    // not export gives null too. The wrappers below rely on this, as they test their pointer
    // before calling.
    function = m_module.get() ? reinterpret_cast<Function>(
                                    reinterpret_cast<void*>(GetProcAddress(m_module.get(), name)))
                              : NULL;
}

// m_module is declared before the function pointers and is initialised first, so the library is
// already loaded when the body looks names up. A failed load does not stop construction: it leaves
// every pointer null. A single missing export disables only the call that needs it.
CDbgHelp::CDbgHelp(const char* libraryName) : m_module(libraryName) {
    MURLOG_TRACER(tracer, kConstructor);
    resolve(m_SymInitialize, "SymInitialize");
    resolve(m_SymCleanup, "SymCleanup");
    resolve(m_SymGetModuleBase64, "SymGetModuleBase64");
    resolve(m_SymGetSymFromAddr64, "SymGetSymFromAddr64");
    resolve(m_SymGetLineFromAddr64, "SymGetLineFromAddr64");
    resolve(m_StackWalk64, "StackWalk64");
    // Has no wrapper of its own; StackWalk64 passes it on as a default routine.
    resolve(m_SymFunctionTableAccess64, "SymFunctionTableAccess64");
    resolve(m_MiniDumpWriteDump, "MiniDumpWriteDump");
    resolve(m_SymSetOptions, "SymSetOptions");
}

BOOL CDbgHelp::SymInitialize(HANDLE process, PCSTR searchPath, BOOL invadeProcess) {
    MURLOG_TRACER(tracer, kSymInitialize);
    // The pointers are written only in the constructor, so this test can come before the lock.
    if (!m_SymInitialize) return FALSE;
    // DbgHelp functions are single-threaded, so each wrapper holds this lock for the whole library
    // call.
    CCriticalSectionLock lock(m_lock);
    // Symbols of a module are read when a frame first needs them (invading
    // the process otherwise reads every module at once, seconds under Wine),
    // and source lines are asked for so the third part of a frame line can appear.
    if (m_SymSetOptions) m_SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES);
    // Comes after the options because deferred loading has to be in force when invadeProcess makes
    // the library list the modules.
    return m_SymInitialize(process, searchPath, invadeProcess);
}

BOOL CDbgHelp::SymCleanup(HANDLE process) {
    MURLOG_TRACER(tracer, kSymCleanup);
    if (!m_SymCleanup) return FALSE;
    CCriticalSectionLock lock(m_lock);
    return m_SymCleanup(process);
}

DWORD64 CDbgHelp::SymGetModuleBase64(HANDLE process, DWORD64 address) {
    MURLOG_TRACER(tracer, kSymGetModuleBase64);
    // The same 0 the library gives for an address outside any known module, so callers handle both
    // cases alike.
    if (!m_SymGetModuleBase64) return 0;
    CCriticalSectionLock lock(m_lock);
    return m_SymGetModuleBase64(process, address);
}

BOOL CDbgHelp::SymGetSymFromAddr64(HANDLE process, DWORD64 address, PDWORD64 displacement,
                                   PIMAGEHLP_SYMBOL64 symbol) {
    MURLOG_TRACER(tracer, kSymGetSymFromAddr64);
    if (!m_SymGetSymFromAddr64) return FALSE;
    CCriticalSectionLock lock(m_lock);
    // The caller prepares symbol beforehand: SizeOfStruct and MaxNameLength must be filled in,
    // with room for the name behind the structure.
    return m_SymGetSymFromAddr64(process, address, displacement, symbol);
}

BOOL CDbgHelp::SymGetLineFromAddr64(HANDLE process, DWORD64 address, PDWORD displacement,
                                    PIMAGEHLP_LINE64 line) {
    MURLOG_TRACER(tracer, kSymGetLineFromAddr64);
    if (!m_SymGetLineFromAddr64) return FALSE;
    CCriticalSectionLock lock(m_lock);
    // The displacement here is 32 bits wide, unlike the 64-bit one for symbols, and
    // line->SizeOfStruct must be set by the caller.
    return m_SymGetLineFromAddr64(process, address, displacement, line);
}

// The library calls the two routines itself, under the lock held here.
BOOL CDbgHelp::StackWalk64(DWORD machineType, HANDLE process, HANDLE thread, LPSTACKFRAME64 frame,
                           PVOID context, PREAD_PROCESS_MEMORY_ROUTINE64 readMemory,
                           PFUNCTION_TABLE_ACCESS_ROUTINE64 functionTableAccess,
                           PGET_MODULE_BASE_ROUTINE64 getModuleBase,
                           PTRANSLATE_ADDRESS_ROUTINE64 translateAddress) {
    MURLOG_TRACER(tracer, kStackWalk64);
    if (!m_StackWalk64) return FALSE;
    // The defaults are the library's raw functions, not this class's wrappers, which are members
    // and do not fit the callback type. If a default was not resolved either, null is passed on.
    if (!functionTableAccess) functionTableAccess = m_SymFunctionTableAccess64;
    if (!getModuleBase) getModuleBase = m_SymGetModuleBase64;
    CCriticalSectionLock lock(m_lock);
    // Advances frame by one step per call, so a caller repeats it until it answers FALSE; a
    // missing function therefore looks like a stack with no frames.
    return m_StackWalk64(machineType, process, thread, frame, context, readMemory, functionTableAccess,
                         getModuleBase, translateAddress);
}

BOOL CDbgHelp::MiniDumpWriteDump(HANDLE process, DWORD processId, HANDLE file, MINIDUMP_TYPE type,
                                 PMINIDUMP_EXCEPTION_INFORMATION exceptionInfo,
                                 PMINIDUMP_USER_STREAM_INFORMATION userStreams,
                                 PMINIDUMP_CALLBACK_INFORMATION callback) {
    MURLOG_TRACER(tracer, kMiniDumpWriteDump);
    if (!m_MiniDumpWriteDump) return FALSE;
    // Held until the dump is written, so symbol lookups from other threads wait that long. The
    // file handle stays the caller's to close.
    CCriticalSectionLock lock(m_lock);
    return m_MiniDumpWriteDump(process, processId, file, type, exceptionInfo, userStreams, callback);
}

}  // namespace NMurLogger
