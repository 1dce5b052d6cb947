// SymbolEngine: stack walks and frame lines through the debugging library.
#include "murlog/SymbolEngine.h"

#include <psapi.h>

#include <boost/format.hpp>
#include <boost/weak_ptr.hpp>

#include "murlog/DbgHelpLib.h"
#include "murlog/MurLog.h"
#include "murlog/Profiler.h"
#include "murlog/ScopedHandle.h"
#include "murlog/_sysutil.h"

namespace {
const char s_murlogSourceFile[] = "SymbolEngine";
MURLOG_DECLARE_FACILITY(s_logger, 19, "MurLog.SymbolEngine", "SymbolEngine", 18);

const char kGetInstance[] = "NMurLogger::CSymbolEngine::GetInstanceOfCurrentProcess";
const char kConstructor[] = "NMurLogger::CSymbolEngine::CSymbolEngine";
const char kDestructor[] = "NMurLogger::CSymbolEngine::~CSymbolEngine";
const char kGetCallStack[] = "NMurLogger::CSymbolEngine::GetCallStack";
const char kGetSymbolInfo[] = "NMurLogger::CSymbolEngine::GetSymbolInfo";
const char kStackWalk64[] = "NMurLogger::CSymbolEngine::StackWalk64";
const char kAppendFramePointerChain[] = "NMurLogger::CSymbolEngine::AppendFramePointerChain";
const char kSymGetModuleBase64[] = "NMurLogger::CSymbolEngine::SymGetModuleBase64";
const char kSymGetSymFromAddr64[] = "NMurLogger::CSymbolEngine::SymGetSymFromAddr64";
const char kSymGetLineFromAddr64[] = "NMurLogger::CSymbolEngine::SymGetLineFromAddr64";
const char kGetModuleBaseNameA[] = "`anonymous-namespace'::GetModuleBaseNameA";

// Made before any logger (a failure handled while loggers are created may
// reach it). Guards the weak reference and the symbol handler's set-up and
// clean-up: the last owner's clean-up must not tear down the handler of an
// engine made after the weak reference expired, so the handler is counted
// by the engines that use it, not by the one that made it.
NMurLogger::CCriticalSection s_engineLock __attribute__((init_priority(200)));
boost::weak_ptr<NMurLogger::CSymbolEngine> s_engine;
unsigned int s_handlerUsers = 0;

// Deleter of the engines: the destructor runs under the lock.
void destroyEngine(NMurLogger::CSymbolEngine* engine) {
    NMurLogger::CCriticalSectionLock lock(s_engineLock);
    delete engine;
}

#if defined(_WIN64)
const DWORD kMachineType = IMAGE_FILE_MACHINE_AMD64;
#else
const DWORD kMachineType = IMAGE_FILE_MACHINE_I386;
#endif

// The walk starts at the context's own frame.
STACKFRAME64 firstFrameOf(const CONTEXT& context) {
    STACKFRAME64 frame;
    ZeroMemory(&frame, sizeof frame);
#if defined(_WIN64)
    frame.AddrPC.Offset = context.Rip;
    frame.AddrFrame.Offset = context.Rbp;
    frame.AddrStack.Offset = context.Rsp;
#else
    frame.AddrPC.Offset = context.Eip;
    frame.AddrFrame.Offset = context.Ebp;
    frame.AddrStack.Offset = context.Esp;
#endif
    frame.AddrPC.Mode = AddrModeFlat;
    frame.AddrFrame.Mode = AddrModeFlat;
    frame.AddrStack.Mode = AddrModeFlat;
    return frame;
}

// A caller's frame lies higher on the stack than its callee's and returns
// somewhere. Anything else is a walker that lost its way: 32-bit Wine's
// walker answers the first frame again and again for this program, and now
// and then a frame at address 0.
bool isCallerFrame(const STACKFRAME64& caller, const STACKFRAME64& callee) {
    return caller.AddrPC.Offset != 0 && caller.AddrStack.Offset > callee.AddrStack.Offset;
}

std::string GetModuleBaseNameA(HANDLE process, DWORD64 base) {
    MURLOG_TRACER(tracer, kGetModuleBaseNameA);
    if (base == 0) return std::string();
    char name[NMurLogger::NMurSysUtil_::kMaxPath] = {0};
    const DWORD length = ::GetModuleBaseNameA(process, reinterpret_cast<HMODULE>(static_cast<DWORD_PTR>(base)),
                                              name, sizeof name);
    return std::string(name, length);
}

}  // namespace

namespace NMurLogger {

boost::shared_ptr<CSymbolEngine> CSymbolEngine::GetInstanceOfCurrentProcess() {
    MURLOG_TRACER(tracer, kGetInstance);
    CCriticalSectionLock lock(s_engineLock);
    boost::shared_ptr<CSymbolEngine> engine = s_engine.lock();
    if (!engine) {
        engine.reset(new CSymbolEngine(GetCurrentProcess()), &destroyEngine);
        s_engine = engine;
    }
    return engine;
}

// Both run under s_engineLock.
CSymbolEngine::CSymbolEngine(HANDLE process) : m_process(process) {
    MURLOG_TRACER(tracer, kConstructor);
    if (s_handlerUsers++ == 0) {
        // The program's PDB lies beside it; the image names it by file name only.
        const std::string folder = NMurSysUtil_::getModuleDirectory();
        CDbgHelp::Instance().SymInitialize(m_process, folder.empty() ? NULL : folder.c_str(), TRUE);
    }
}

CSymbolEngine::~CSymbolEngine() {
    MURLOG_TRACER(tracer, kDestructor);
    if (--s_handlerUsers == 0) CDbgHelp::Instance().SymCleanup(m_process);
}

std::vector<std::string> CSymbolEngine::GetCallStack(HANDLE thread, CONTEXT& context) {
    MURLOG_TRACER(tracer, kGetCallStack);
    std::vector<std::string> lines;
    STACKFRAME64 frame = firstFrameOf(context);
    STACKFRAME64 previous;
    while (lines.size() < kMaxFrames && StackWalk64(thread, frame, context)) {
        if (!lines.empty() && !isCallerFrame(frame, previous)) {
#if !defined(_WIN64)
            // 32-bit code keeps frame pointers: the chain goes on from the
            // last frame the walker got right.
            AppendFramePointerChain(previous.AddrFrame.Offset, lines);
#endif
            break;
        }
        lines.push_back(GetSymbolInfo(frame.AddrPC.Offset));
        previous = frame;
    }
    return lines;
}

// Each frame holds its caller's frame pointer and, above it, the return
// address into the caller. Callers' frames lie higher on the stack, so the
// chain must rise; anything else is a frame without a frame pointer or a
// damaged stack, and ends it. Memory is read through the process handle, so
// a wild pointer ends the chain instead of faulting.
void CSymbolEngine::AppendFramePointerChain(DWORD64 framePointer, std::vector<std::string>& lines) {
    MURLOG_TRACER(tracer, kAppendFramePointerChain);
    DWORD_PTR current = static_cast<DWORD_PTR>(framePointer);
    while (lines.size() < kMaxFrames && current != 0 && current % sizeof(DWORD_PTR) == 0) {
        DWORD_PTR record[2] = {0, 0};  // caller's frame pointer, return address
        SIZE_T read = 0;
        if (!ReadProcessMemory(m_process, reinterpret_cast<const void*>(current), record, sizeof record, &read) ||
            read != sizeof record || record[1] == 0)
            break;
        lines.push_back(GetSymbolInfo(record[1]));
        if (record[0] <= current) break;
        current = record[0];
    }
}

std::string CSymbolEngine::GetSymbolInfo(DWORD64 address) {
    MURLOG_TRACER(tracer, kGetSymbolInfo);
    const DWORD64 base = SymGetModuleBase64(address);
    const std::string moduleName = GetModuleBaseNameA(m_process, base);

    CImageHlp_Symbol64<1024> symbol;
    DWORD64 displacement = 0;
    const bool symbolFound = SymGetSymFromAddr64(address, displacement, symbol.symbol) != FALSE;

    IMAGEHLP_LINE64 line;
    ZeroMemory(&line, sizeof line);
    line.SizeOfStruct = sizeof line;
    DWORD lineDisplacement = 0;
    const bool lineFound = SymGetLineFromAddr64(address, lineDisplacement, line) != FALSE;

    std::string text = (boost::format("%08llXh : %s (%08llXh)") % address % moduleName % base).str();
    if (symbolFound) {
        text += (boost::format(" : %s + %llXh") % symbol.symbol.Name % displacement).str();
        if (lineFound) {
            const std::string file = line.FileName ? NMurSysUtil_::pathFileName(line.FileName) : std::string();
            text += (boost::format(" : %s (%u) + %Xh") % file % line.LineNumber % lineDisplacement).str();
        }
    }
    return text;
}

BOOL CSymbolEngine::StackWalk64(HANDLE thread, STACKFRAME64& frame, CONTEXT& context) {
    MURLOG_TRACER(tracer, kStackWalk64);
    return CDbgHelp::Instance().StackWalk64(kMachineType, m_process, thread, &frame, &context, NULL, NULL,
                                            NULL, NULL);
}

DWORD64 CSymbolEngine::SymGetModuleBase64(DWORD64 address) {
    MURLOG_TRACER(tracer, kSymGetModuleBase64);
    return CDbgHelp::Instance().SymGetModuleBase64(m_process, address);
}

BOOL CSymbolEngine::SymGetSymFromAddr64(DWORD64 address, DWORD64& displacement, IMAGEHLP_SYMBOL64& symbol) {
    MURLOG_TRACER(tracer, kSymGetSymFromAddr64);
    return CDbgHelp::Instance().SymGetSymFromAddr64(m_process, address, &displacement, &symbol);
}

BOOL CSymbolEngine::SymGetLineFromAddr64(DWORD64 address, DWORD& displacement, IMAGEHLP_LINE64& line) {
    MURLOG_TRACER(tracer, kSymGetLineFromAddr64);
    return CDbgHelp::Instance().SymGetLineFromAddr64(m_process, address, &displacement, &line);
}

}  // namespace NMurLogger
