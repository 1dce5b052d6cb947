// TryCatch: the guard of protected calls and the failure steps.
//
// GCC has no try-except, so the guard frame is a small assembly routine with a
// handler of its own (TryCatchGuard.inc):
// - x86_64: a function with unwind data naming murlogGuardHandler. C++ throws
//   of this build are structured exceptions too, so faults and escaping throws
//   both reach the handler in the search phase, with the stack of the failure
//   intact; inner catch blocks and inner handlers come first. The handler runs
//   the failure steps there. A fault that ends here is unwound with
//   RtlUnwindEx to a label of the guard (GCC frames in between do not run
//   their destructors for such a foreign unwind); a throw is left to the
//   catch(...) above the guard, reached by the C++ run-time's own unwinding,
//   which runs the destructors.
// - i686: a registration record on fs:[0] catches faults (RtlUnwind unlinks
//   inner records, then execution resumes in the guard). C++ throws of this
//   build unwind by DWARF tables and never become structured exceptions: they
//   are caught with catch(...) inside the guard and reported with the throw
//   site and the return addresses recorded when they were thrown (by then the
//   stack below the guard is gone, so no walk from the throw's context can be
//   trusted); abandoned C++ frames of a fault do not run their destructors.
// A fault while a throw of the work unwinds (in a destructor) is reported and
// ended like any fault; the throw it cut short is ended with it (its object
// destroyed, the thread's count of uncaught exceptions restored).
#include "murlog/TryCatchImpl.h"

#include <unwind.h>

#include <malloc.h>

#include <cwchar>
#include <exception>

#include "murlog/MiniDump.h"
#include "murlog/MurLog.h"
#include "murlog/SehGuard.h"
#include "murlog/SymbolEngine.h"
#include "murlog/TryCatchThrowSite.h"

namespace {
const char s_murlogSourceFile[] = "TryCatch";
MURLOG_DECLARE_FACILITY(s_logger, 16, "MurLog.TryCatch", "TryCatch", 13);

const char kTryCatchCpp[] = "NMurLogger::TryCatchCpp";
const char kExcecuteExceptionHandler[] = "NMurLogger::CExceptionHandler::ExcecuteExceptionHandler";
const char kWriteMiniDump[] = "NMurLogger::CExceptionHandler::WriteMiniDump";
const char kLogCallStack[] = "NMurLogger::CExceptionHandler::LogCallStack";

const DWORD kCppExceptionCode = 0xE06D7363;
const DWORD kGccThrowCode = 0x20474343;  // GCC's SEH-based throw (x86_64)
const DWORD kUnwindFlags = 0x2 | 0x4 | 0x20 | 0x40;  // unwinding, exit, target, collided
}  // namespace

using NMurLogger::NDetail::CGuardState;

// The guard frame (TryCatchGuard.inc): 1 when body returned, 0 when resumed after a fault.
extern "C" int murlogGuardedCall(void (*body)(void*), void* argument, CGuardState* state);

namespace NMurLogger {
namespace NDetail {
namespace {

// Informational exceptions (debug output, thread names) are raised and handled
// by the platform itself; they are never failures of the work.
bool isInformational(DWORD code) { return (code >> 30) == 1; }

// A thrown exception is reported as the platform's C++ code with its throw site.
void describeThrow(EXCEPTION_RECORD& record, void* object) {
    const CThrowSite& site = currentThrowSite();
    record.ExceptionCode = kCppExceptionCode;
    if (object && site.object == object) record.ExceptionAddress = site.address;
}

struct CStepsCall {
    CGuardState* state;
    EXCEPTION_POINTERS* failure;
    static void run(void* self) {
        CStepsCall& call = *static_cast<CStepsCall*>(self);
        call.state->report(*call.state, *call.failure);
    }
};

// The steps run under a quiet guard of their own, so a fault inside them ends
// them instead of coming back here.
void runSteps(CGuardState& state, EXCEPTION_RECORD& record, CONTEXT& context) {
    state.reported = true;
    if (!state.report) return;
    EXCEPTION_POINTERS failure = {&record, &context};
    CStepsCall call = {&state, &failure};
    CGuardState quiet = {NULL, NULL, false, false, 0, false, NULL, 0, false};
    runGuarded(&CStepsCall::run, &call, quiet);
}

// For a thrown exception caught at the guard without having been reported
// (always on i686).
void reportCaughtThrow(CGuardState& state) {
    EXCEPTION_RECORD record = EXCEPTION_RECORD();
    CONTEXT context;
    void* object = thrownObjectOfCurrentException();
#if defined(_WIN64)
    RtlCaptureContext(&context);
#else
    const CThrowSite& site = currentThrowSite();
    if (object && site.object == object) {
        context = site.context;
        state.throwFrames = site.frames;
        state.throwFrameCount = site.frameCount;
    } else {
        RtlCaptureContext(&context);
    }
#endif
    record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    describeThrow(record, object);
    runSteps(state, record, context);
    state.throwFrames = NULL;
}

}  // namespace

// The search-phase decision: false leaves the exception to outer handlers
// without a report.
bool onGuardedException(CGuardState& state, const EXCEPTION_RECORD& platformRecord, CONTEXT& context) {
    if (isInformational(platformRecord.ExceptionCode)) return false;
    EXCEPTION_RECORD record = platformRecord;
    const bool cppThrow = record.ExceptionCode == kGccThrowCode;
    // A fault while a throw of the work unwinds (a destructor) is the work's
    // second failure: the throw can no longer reach any handler.
    const bool throwCutShort = !cppThrow && std::uncaught_exceptions() > state.uncaughtAtEntry;
    if (state.reported && !throwCutShort) return false;
    if (throwCutShort && state.passOn) state.abandonOnUnwind = true;
    if (cppThrow) {
        const _Unwind_Exception* header =
            reinterpret_cast<const _Unwind_Exception*>(record.ExceptionInformation[0]);
        describeThrow(record, header ? const_cast<_Unwind_Exception*>(header + 1) : NULL);
    }
    if (record.ExceptionCode == EXCEPTION_STACK_OVERFLOW) state.stackOverflow = true;
    runSteps(state, record, context);
    return true;
}

namespace {

// An overflow's failure steps run on the overflowed stack: each thread that
// runs protected work keeps this much of its stack in reserve for them.
const ULONG kStackReservedForSteps = 64 * 1024;

void reserveStackForFailureSteps() {
    static thread_local bool reserved = false;
    if (reserved) return;
    reserved = true;
    ULONG size = kStackReservedForSteps;
    SetThreadStackGuarantee(&size);
}

// After the guard ended a failure, back at the guard's own stack depth.
void afterFailureEnded(CGuardState& state) {
    abandonThrowsAbove(state.uncaughtAtEntry);
    // Without its guard page the thread's next overflow would end the process
    // without a report.
    if (state.stackOverflow) _resetstkoflw();
    state.stackOverflow = false;
}

}  // namespace

// An outer handler unwinds the guard's frame.
void onGuardUnwound(CGuardState& state) {
    if (!state.abandonOnUnwind) return;
    state.abandonOnUnwind = false;
    abandonThrowsAbove(state.uncaughtAtEntry);
}

#if defined(_WIN64)

bool runGuarded(void (*body)(void*), void* argument, CGuardState& state) {
    reserveStackForFailureSteps();
    state.uncaughtAtEntry = std::uncaught_exceptions();
    try {
        if (murlogGuardedCall(body, argument, &state)) return true;
        afterFailureEnded(state);
        return false;
    } catch (...) {
        if (!state.reported) reportCaughtThrow(state);
        if (state.passOn) throw;
        return false;
    }
}

#else

namespace {
// The C++ catch sits inside the guard: DWARF unwinding must never cross the
// registration record.
struct CShieldedCall {
    void (*body)(void*);
    void* argument;
    CGuardState* state;
    std::exception_ptr thrown;
    bool failed;
    static void run(void* self) {
        CShieldedCall& call = *static_cast<CShieldedCall*>(self);
        try {
            call.body(call.argument);
        } catch (...) {
            call.failed = true;
            if (!call.state->reported) reportCaughtThrow(*call.state);
            if (call.state->passOn) call.thrown = std::current_exception();
        }
    }
};
}  // namespace

bool runGuarded(void (*body)(void*), void* argument, CGuardState& state) {
    CShieldedCall call = {body, argument, &state, std::exception_ptr(), false};
    reserveStackForFailureSteps();
    state.uncaughtAtEntry = std::uncaught_exceptions();
    const bool completed = murlogGuardedCall(&CShieldedCall::run, &call, &state) != 0;
    if (!completed) afterFailureEnded(state);
    if (call.thrown) std::rethrow_exception(call.thrown);
    return completed && !call.failed;
}

#endif

void CWorkCall::run(void* self) {
    const CWorkCall& call = *static_cast<const CWorkCall*>(self);
    if (call.catchCpp)
        TryCatchCpp(*call.work);
    else
        (*call.work)();  // an empty work raises bad_function_call: a failure like any other
}

void logUnhandledException(const EXCEPTION_RECORD& record) {
    MURLOG_FATAL(kExcecuteExceptionHandler,
                 CLogFormat("Unhandled exception: Code [%08x], Address [%0p]") %
                     static_cast<unsigned int>(record.ExceptionCode) %
                     static_cast<const void*>(record.ExceptionAddress));
}

void writeMiniDump(const std::string& name, EXCEPTION_RECORD& record, CONTEXT& context,
                   bool dumpByDefault) {
    EXCEPTION_POINTERS failure = {&record, &context};
    if (!CMiniDumpOption(name).WriteMiniDumpOfException(&failure, dumpByDefault))
        MURLOG_FATAL(kWriteMiniDump, CLogFormat("Failed to write a mini-dump : [%s]") % name);
}

namespace {

void logCallStackLines(const std::vector<std::string>& lines) {
    const unsigned int threadId = GetCurrentThreadId();
    for (const std::string& line : lines)
        MURLOG_FATAL(kLogCallStack, CLogFormat("CallStack[%u]: %s") % threadId % line);
}

}  // namespace

void logCallStack(const CONTEXT& failureContext) {
    // No line would be written: spare the symbol handler's set-up, which
    // loads the symbols of every module and costs seconds under Wine.
    if (s_logger->level < LOG_FATAL) return;
    CONTEXT context = failureContext;  // the walk changes it
    const boost::shared_ptr<CSymbolEngine> engine = CSymbolEngine::GetInstanceOfCurrentProcess();
    if (!engine) return;
    logCallStackLines(engine->GetCallStack(GetCurrentThread(), context));
}

void logCallStackOf(void* const* frames, unsigned int count) {
    if (s_logger->level < LOG_FATAL) return;
    const boost::shared_ptr<CSymbolEngine> engine = CSymbolEngine::GetInstanceOfCurrentProcess();
    if (!engine) return;
    std::vector<std::string> lines;
    for (unsigned int i = 0; i < count; ++i)
        lines.push_back(engine->GetSymbolInfo(reinterpret_cast<DWORD_PTR>(frames[i])));
    logCallStackLines(lines);
}

}  // namespace NDetail

void TryCatchCpp(const boost::function<void()>& work) {
    try {
        work();
    } catch (const char* text) {
        MURLOG_FATAL(kTryCatchCpp, CLogFormat("Caught string [%s]") % text);
        throw;
    } catch (const wchar_t* text) {
        MURLOG_FATAL(kTryCatchCpp, CLogFormat("Caught wide string [%s]") % text);
        throw;
    } catch (char value) {
        MURLOG_FATAL(kTryCatchCpp, CLogFormat("Caught char [%c (%d)]") % value % static_cast<int>(value));
        throw;
    } catch (wchar_t value) {
        MURLOG_FATAL(kTryCatchCpp,
                     CLogFormat("Caught wide char [%C (%d)]") % static_cast<int>(value) % static_cast<int>(value));
        throw;
    } catch (unsigned char value) {
        MURLOG_FATAL(kTryCatchCpp, CLogFormat("Caught unsigned char [%c (%u)]") % value %
                                       static_cast<unsigned int>(value));
        throw;
    } catch (short value) {
        MURLOG_FATAL(kTryCatchCpp, CLogFormat("Caught short [%d]") % value);
        throw;
    } catch (unsigned short value) {
        MURLOG_FATAL(kTryCatchCpp, CLogFormat("Caught unsigned short [%u]") % value);
        throw;
    } catch (int value) {
        MURLOG_FATAL(kTryCatchCpp, CLogFormat("Caught int [%d]") % value);
        throw;
    } catch (unsigned int value) {
        MURLOG_FATAL(kTryCatchCpp, CLogFormat("Caught unsigned int [%u]") % value);
        throw;
    } catch (long value) {
        MURLOG_FATAL(kTryCatchCpp, CLogFormat("Caught long [%d]") % value);
        throw;
    } catch (unsigned long value) {
        MURLOG_FATAL(kTryCatchCpp, CLogFormat("Caught unsigned long [%u]") % value);
        throw;
    } catch (float value) {
        MURLOG_FATAL(kTryCatchCpp, CLogFormat("Caught float [%f]") % value);
        throw;
    } catch (double value) {
        MURLOG_FATAL(kTryCatchCpp, CLogFormat("Caught double [%f]") % value);
        throw;
    } catch (bool value) {
        MURLOG_FATAL(kTryCatchCpp, CLogFormat("Caught bool [%s]") % (value ? "true" : "false"));
        throw;
    }
}

bool RunUnderSehGuard(void (*work)(void*), void* context) {
    NDetail::CGuardState quiet = {NULL, NULL, false, false, 0, false, NULL, 0, false};
    return NDetail::runGuarded(work, context, quiet);
}

}  // namespace NMurLogger

#include "murlog/TryCatchGuard.inc"
