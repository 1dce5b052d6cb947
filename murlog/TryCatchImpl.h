// Protected calls: run work so that neither a structured exception (fault)
// nor a thrown exception escapes unnoticed.
#pragma once

#include <windows.h>

#include <string>

#include <boost/function.hpp>
#include <boost/optional.hpp>

namespace NMurLogger {

struct CDummyTryCatchHandler {
    void operator()() const {}
};

namespace NDetail {

// What the platform guard knows of one protected run.
struct CGuardState {
    // The failure steps; run on the failing thread before its stack is given up.
    // Null for a guard that only stops failures.
    void (*report)(CGuardState& state, EXCEPTION_POINTERS& failure);
    void* owner;
    bool passOn;
    // A guard reports one failure; anything later is not its own, except a
    // fault while a throw of its work still unwinds.
    bool reported;
    // Set by runGuarded: the thread's uncaught exceptions when the guard began.
    int uncaughtAtEntry;
    // A fault cut a throw's unwinding short and was passed on: the throw is
    // ended when the outer handler unwinds this guard.
    bool abandonOnUnwind;
    // Return addresses recorded at a throw reported after its stack is gone
    // (i686), innermost first; the call stack is logged from them. Null: walk
    // from the failure's context.
    void* const* throwFrames;
    unsigned int throwFrameCount;
    // The failure ended here was a stack overflow: the guard page is gone.
    bool stackOverflow;
};

// Runs body(argument) under the guard: true when it returned; false when a
// failure was reported and ended here. With passOn the failure leaves through
// the caller instead.
bool runGuarded(void (*body)(void*), void* argument, CGuardState& state);

// The guard's handler: whether a failure is the guard's to report (reported
// then); and the call it gets while an outer handler unwinds it.
bool onGuardedException(CGuardState& state, const EXCEPTION_RECORD& record, CONTEXT& context);
void onGuardUnwound(CGuardState& state);

void logUnhandledException(const EXCEPTION_RECORD& record);
void writeMiniDump(const std::string& name, EXCEPTION_RECORD& record, CONTEXT& context,
                   bool dumpByDefault);
void logCallStack(const CONTEXT& context);
void logCallStackOf(void* const* frames, unsigned int count);

struct CWorkCall {
    const boost::function<void()>* work;
    bool catchCpp;
    static void run(void* self);
};

}  // namespace NDetail

// Calls work, logs thrown values of the basic types and rethrows them.
void TryCatchCpp(const boost::function<void()>& work);

template <class Callback>
class CExceptionHandler {
public:
    CExceptionHandler(Callback& callback, const std::string& name, bool passOn, bool dumpByDefault)
        : m_callback(callback), m_name(name), m_passOn(passOn), m_dumpByDefault(dumpByDefault),
          m_logCallStack(true), m_throwFrames(NULL), m_throwFrameCount(0) {}
    CExceptionHandler(const CExceptionHandler&) = delete;
    CExceptionHandler& operator=(const CExceptionHandler&) = delete;

    void ExcecuteExceptionHandler() {
        m_callback();
        NDetail::logUnhandledException(m_exceptionRecord);
        WriteMiniDump();
        LogCallStack();
    }
    void WriteMiniDump() { NDetail::writeMiniDump(m_name, m_exceptionRecord, m_context, m_dumpByDefault); }
    void LogCallStack() {
        if (!m_logCallStack) return;
        if (m_throwFrames)
            NDetail::logCallStackOf(m_throwFrames, m_throwFrameCount);
        else
            NDetail::logCallStack(m_context);
    }

    static void report(NDetail::CGuardState& state, EXCEPTION_POINTERS& failure) {
        CExceptionHandler& self = *static_cast<CExceptionHandler*>(state.owner);
        self.m_context = *failure.ContextRecord;
        self.m_exceptionRecord = *failure.ExceptionRecord;
        self.m_exceptionRecord.ExceptionRecord = NULL;
        self.m_throwFrames = state.throwFrames;
        self.m_throwFrameCount = state.throwFrameCount;
        self.ExcecuteExceptionHandler();
    }

private:
    Callback& m_callback;
    const std::string& m_name;
    bool m_passOn;
    bool m_dumpByDefault;
    bool m_logCallStack;
    // Filled only on failure: the success path leaves them untouched.
    CONTEXT m_context;
    EXCEPTION_RECORD m_exceptionRecord;
    void* const* m_throwFrames;
    unsigned int m_throwFrameCount;
};

template <class Callback>
bool TryCatch(const boost::function<void()>& work, Callback& callback, const std::string& name,
              bool passOn, bool dumpByDefault, bool catchCpp) {
    CExceptionHandler<Callback> handler(callback, name, passOn, dumpByDefault);
    NDetail::CGuardState state = {&CExceptionHandler<Callback>::report, &handler, passOn, false, 0, false, NULL, 0, false};
    NDetail::CWorkCall call = {&work, catchCpp};
    return NDetail::runGuarded(&NDetail::CWorkCall::run, &call, state);
}

template <class T, class Callback>
boost::optional<T> TryCatchRetEx(const boost::function<T()>& work, Callback& callback,
                                 const std::string& name, bool passOn, bool dumpByDefault,
                                 bool catchCpp) {
    T result = T();
    struct CProxy {
        T* target;
        const boost::function<T()>* work;
        void operator()() const { *target = (*work)(); }
    } proxy = {&result, &work};
    // Two pointers: boost::function keeps the proxy in place, without allocation.
    if (TryCatch(boost::function<void()>(proxy), callback, name, passOn, dumpByDefault, catchCpp))
        return result;
    return boost::none;
}

template <class T>
boost::optional<T> TryCatchRet(const boost::function<T()>& work, const std::string& name, bool passOn,
                               bool dumpByDefault, bool catchCpp) {
    CDummyTryCatchHandler dummy;
    return TryCatchRetEx<T>(work, dummy, name, passOn, dumpByDefault, catchCpp);
}

}  // namespace NMurLogger
