// Protected calls: faults and thrown exceptions turned into log lines.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "murlog/MurLog.h"
#include "murlog/Profiler.h"
#include "murlog/ScopedHandle.h"
#include "murlog/SehGuard.h"
#include "murlog/SymbolEngine.h"
#include "murlog/TryCatchImpl.h"
#include "tests/support/TestSupport.h"

using namespace NMurLogger;
using NTestSupport::CRecord;
using NTestSupport::CRecordingStream;

namespace {

// ---------------------------------------------------------------- failing work

// The optimizer must neither see through these nor drop their calls: neither
// inlined nor optimized, and left out of the callers' attribute inference.
#define OPAQUE_WORK __attribute__((noinline, optnone))
// The pointer itself is volatile, so it is loaded at run time and the compiler cannot treat the
// store through it as a known null write.
int* volatile s_null = NULL;
OPAQUE_WORK void readNull() { *s_null = 1; }
// User mode may not execute hlt, so the processor raises a privileged instruction fault.
OPAQUE_WORK void privilegedInstruction() { asm volatile("hlt"); }
OPAQUE_WORK void illegalInstruction() { asm volatile("ud2"); }
OPAQUE_WORK void divideByZero() {
    // Both variables are volatile, which keeps the division from being folded or dropped as
    // unused.
    volatile int zero = 0;
    volatile int result = 7 / zero;
    (void)result;
}
OPAQUE_WORK void breakpoint() { asm volatile("int3"); }

// The template argument is converted to T first, so -3 is really thrown as a short and not as an
// int. Floating point values get functions of their own below.
template <class T, T value>
OPAQUE_WORK void throwValue() {
    throw value;
}
// A thrown array decays to a pointer, so the text needs static storage to be still readable once
// the throwing frame is gone.
const char kText[] = "text";
const wchar_t kWideText[] = L"wide";
OPAQUE_WORK void throwText() { throw kText; }
OPAQUE_WORK void throwWideText() { throw kWideText; }
OPAQUE_WORK void throwFloat() { throw 1.5f; }
OPAQUE_WORK void throwDouble() { throw 2.25; }
OPAQUE_WORK void throwStandard() { throw std::runtime_error("standard"); }

// A throw whose unwinding runs a destructor that faults.
struct CLiveObject {
    // Constructions minus destructions. Zero after a test means the thrown object and any copies
    // of it were destroyed.
    static int s_live;
    CLiveObject() { ++s_live; }
    // Copies must count as well, or their destructors would push the counter below zero.
    CLiveObject(const CLiveObject&) { ++s_live; }
    ~CLiveObject() { --s_live; }
};
int CLiveObject::s_live = 0;
struct CFaultingCleanup {
    // Runs while the stack unwinds, so the access violation starts with the first exception still
    // in flight.
    ~CFaultingCleanup() { readNull(); }
};
OPAQUE_WORK void throwObjectPastFaultingCleanup() {
    // Must be constructed before the throw, otherwise unwinding has no destructor to run.
    CFaultingCleanup cleanup;
    throw CLiveObject();
}
OPAQUE_WORK void throwIntPastFaultingCleanup() {
    CFaultingCleanup cleanup;
    throw 4;
}

// Deep enough to overflow any thread's stack.
volatile bool s_keepRecursing = true;
OPAQUE_WORK int recurse(int depth) {
    // Every level uses at least these 512 bytes, so a 1 MB stack is gone after at most 2048
    // levels.
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    // The addition after the call keeps this from being a tail call, which could run in a single
    // frame. The volatile flag hides that the recursion has no end.
    return s_keepRecursing ? recurse(depth + 1) + frame[0] : 0;
}
OPAQUE_WORK void overflowTheStack() { recurse(0); }

struct CFailure {
    const char* name;
    void (*work)();  // null: an empty work object
    // The exception code expected in the "Unhandled exception" line.
    unsigned int code;
    const char* caughtLine;  // the TryCatchCpp line, or null
};

// Hardware faults have their own codes and no "Caught" line. C++ throws all arrive as 0xE06D7363,
// and the type shows only in the "Caught" line, which standard exceptions do not get. Calling an
// empty boost::function throws a standard exception too, so the last row expects the same as the
// one before it. Character types show the character and its number, such as A and 65.
const CFailure kFailures[] = {
    {"access violation", &readNull, 0xC0000005, NULL},
    {"privileged instruction", &privilegedInstruction, 0xC0000096, NULL},
    {"illegal instruction", &illegalInstruction, 0xC000001D, NULL},
    {"divide by zero", &divideByZero, 0xC0000094, NULL},
    {"breakpoint", &breakpoint, 0x80000003, NULL},
    {"char*", &throwText, 0xE06D7363, "Caught string [text]"},
    {"wchar_t*", &throwWideText, 0xE06D7363, "Caught wide string [wide]"},
    {"char", &throwValue<char, 'A'>, 0xE06D7363, "Caught char [A (65)]"},
    {"wchar_t", &throwValue<wchar_t, L'B'>, 0xE06D7363, "Caught wide char [B (66)]"},
    {"unsigned char", &throwValue<unsigned char, 200>, 0xE06D7363, "Caught unsigned char [\xC8 (200)]"},
    {"short", &throwValue<short, -3>, 0xE06D7363, "Caught short [-3]"},
    {"unsigned short", &throwValue<unsigned short, 65535>, 0xE06D7363, "Caught unsigned short [65535]"},
    {"int", &throwValue<int, 7>, 0xE06D7363, "Caught int [7]"},
    {"unsigned int", &throwValue<unsigned int, 4000000000u>, 0xE06D7363,
     "Caught unsigned int [4000000000]"},
    {"long", &throwValue<long, -9>, 0xE06D7363, "Caught long [-9]"},
    {"unsigned long", &throwValue<unsigned long, 9>, 0xE06D7363, "Caught unsigned long [9]"},
    {"float", &throwFloat, 0xE06D7363, "Caught float [1.500000]"},
    {"double", &throwDouble, 0xE06D7363, "Caught double [2.250000]"},
    {"bool", &throwValue<bool, true>, 0xE06D7363, "Caught bool [true]"},
    {"standard exception", &throwStandard, 0xE06D7363, NULL},
    {"empty work", NULL, 0xE06D7363, NULL},
};

// Stops where the address begins, because that differs between runs. Code 0xC0000005 gives
// "Unhandled exception: Code [c0000005], Address [".
std::string unhandledLinePrefix(unsigned int code) {
    char text[64];
    _snprintf(text, sizeof text, "Unhandled exception: Code [%08x], Address [", code);
    return text;
}

// The reported address must lie in the failing function (the throw's return
// address may be the byte after its last instruction).
void* reportedAddress(const std::string& line) {
    const size_t open = line.find("Address [0x");
    if (open == std::string::npos) return NULL;
    // The searched text is 11 characters long, so parsing starts at the first hex digit and stops
    // at the first character that is not one. A missing address gives NULL, which
    // addressInFunction then refuses.
    return reinterpret_cast<void*>(strtoull(line.c_str() + open + 11, NULL, 16));
}

bool addressInFunction(void* address, void (*function)()) {
    const char* start = reinterpret_cast<const char*>(function);
    const char* at = static_cast<const char*>(address);
    // A function's size is not known at run time, so 200 bytes stand for it; the failing functions
    // have to stay short enough to raise their failure within that range. The end is inclusive.
    return at >= start && at <= start + 200;
}

// The tests read calls after TryCatch is done, so they also rely on this very object being invoked
// and not a copy.
struct CCountingCallback {
    int calls = 0;
    void operator()() { ++calls; }
};

// The prefix is 10 characters long. A shorter message simply compares unequal.
bool isCallStackLine(const std::string& message) { return message.compare(0, 10, "CallStack[") == 0; }

// The number of stack frames varies, so exact line counts are checked on what remains here, in the
// original order.
std::vector<std::string> withoutCallStack(const std::vector<std::string>& messages) {
    std::vector<std::string> kept;
    for (const std::string& message : messages)
        if (!isCallStackLine(message)) kept.push_back(message);
    return kept;
}

class TryCatchTest : public ::testing::Test {
protected:
    // The symbol handler loads this program's symbols once while the suite
    // holds the engine, instead of once per logged call stack.
    static void SetUpTestSuite() { s_engine = CSymbolEngine::GetInstanceOfCurrentProcess(); }
    // Gives up the suite's share of the engine, so it is not held until static destruction.
    static void TearDownTestSuite() { s_engine.reset(); }

    void SetUp() override {
        m_stream = boost::make_shared<CRecordingStream>();
        // The logger is looked up by name on each use, so attaching here and resetting in TearDown
        // rely on getFacilityLogger answering the same object.
        NTestSupport::attachTestGroup(tryCatchLogger(), m_stream, LOG_DEBUG);
    }
    void TearDown() override { static_cast<CLoggerImpl*>(tryCatchLogger())->reset(); }
    static CLogger* tryCatchLogger() { return getFacilityLogger("MurLog.TryCatch", "", "test", 1, "", "", ""); }

    static boost::function<void()> workOf(const CFailure& failure) {
        return failure.work ? boost::function<void()>(failure.work) : boost::function<void()>();
    }
    // The lines a failure must leave, in order, then its call stack.
    void expectLines(const CFailure& failure, bool catchCpp) {
        const std::vector<std::string> all = m_stream->messages();
        const std::vector<std::string> messages = withoutCallStack(all);
        // The "Caught" line needs both the flag and a type that has one; a fault with catchCpp set
        // still leaves a single line.
        const bool caught = catchCpp && failure.caughtLine;
        ASSERT_EQ(caught ? 2u : 1u, messages.size());
        if (caught) {
            EXPECT_EQ(failure.caughtLine, messages[0]);
        }
        // The unhandled line comes last in both cases, after the "Caught" line if there is one.
        const std::string& unhandled = messages.back();
        EXPECT_EQ(0u, unhandled.find(unhandledLinePrefix(failure.code))) << unhandled;
        // The empty work object has no function of ours to compare the address with.
        if (failure.work) {
            EXPECT_TRUE(addressInFunction(reportedAddress(unhandled), failure.work))
                << unhandled << " not in " << reinterpret_cast<void*>(failure.work);
        }
        // Without a symbol engine no call stack is required.
        if (!s_engine) return;
        // The stack is walked from the failure point: for a fault its first
        // frame is the faulting instruction.
        ASSERT_GT(all.size(), messages.size());
        // Stack lines follow all others, so the count of the others is the index of the first one:
        // for a caught int, 0 is "Caught", 1 is "Unhandled" and 2 starts the stack.
        ASSERT_TRUE(isCallStackLine(all[messages.size()])) << all[messages.size()];
        if (failure.code != 0xE06D7363) {
            char address[32];
            // Stack lines print addresses in upper case with a trailing h, so 0x401a2b is searched
            // as "]: 00401A2Bh".
            _snprintf(address, sizeof address, "]: %08llXh",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(reportedAddress(unhandled))));
            EXPECT_NE(std::string::npos, all[messages.size()].find(address)) << all[messages.size()];
        }
    }

    static boost::shared_ptr<CSymbolEngine> s_engine;

    boost::shared_ptr<CRecordingStream> m_stream;
};
boost::shared_ptr<CSymbolEngine> TryCatchTest::s_engine;

}  // namespace

TEST_F(TryCatchTest, WorkThatReturnsLogsNothing) {
    CCountingCallback callback;
    int runs = 0;
    // The first flag passes a failure on to the caller, the last one asks for the "Caught" line;
    // the middle one is false in all these tests.
    EXPECT_TRUE(TryCatch([&runs]() { ++runs; }, callback, "MurLog", false, false, true));
    const boost::optional<unsigned int> value =
        TryCatchRetEx<unsigned int>([]() { return 42u; }, callback, "MurLog", false, false, true);
    // Must stop the test if empty, since the next line dereferences it.
    ASSERT_TRUE(value);
    EXPECT_EQ(42u, *value);
    EXPECT_EQ(1, runs);
    EXPECT_EQ(0, callback.calls);
    EXPECT_TRUE(m_stream->messages().empty());
}

TEST_F(TryCatchTest, FailuresAreReportedAndEndedHere) {
    for (const CFailure& failure : kFailures) {
        for (bool catchCpp : {true, false}) {
            SCOPED_TRACE(std::string(failure.name) + (catchCpp ? " catchCpp" : ""));
            // One stream serves all rounds, and expectLines counts every line in it.
            m_stream->clear();
            CCountingCallback callback;
            EXPECT_FALSE(TryCatch(workOf(failure), callback, "MurLog", false, false, catchCpp));
            EXPECT_EQ(1, callback.calls);
            // A failed ASSERT in expectLines leaves only that helper, so the remaining failures
            // are still tried.
            expectLines(failure, catchCpp);
        }
    }
}

TEST_F(TryCatchTest, PassedOnFailuresReachTheCallersHandler) {
    for (const CFailure& failure : kFailures) {
        SCOPED_TRACE(failure.name);
        m_stream->clear();
        // RunUnderSehGuard takes a plain function and a void pointer, so the work and the result
        // travel through this struct.
        struct COuter {
            boost::function<void()> work;
            bool returned;
            static void run(void* self) {
                COuter& outer = *static_cast<COuter*>(self);
                CDummyTryCatchHandler dummy;
                TryCatch(outer.work, dummy, "MurLog", true, false, true);
                // Reached only if TryCatch returns, which it must not do when it passes the
                // failure on.
                outer.returned = true;
            }
        } outer = {workOf(failure), false};
        // False means that the failure arrived at this outer guard.
        EXPECT_FALSE(RunUnderSehGuard(&COuter::run, &outer));
        EXPECT_FALSE(outer.returned);
        expectLines(failure, true);
    }
}

TEST_F(TryCatchTest, ThrowPassedOnReachesTheCallersCatch) {
    int caught = 0;
    try {
        CDummyTryCatchHandler dummy;
        // The exception must go on as a real C++ throw with its value intact, so that an ordinary
        // catch clause outside still matches it.
        TryCatch([]() { throw 5; }, dummy, "MurLog", true, false, false);
    } catch (int value) {
        caught = value;
    }
    EXPECT_EQ(5, caught);
    // With catchCpp off there is no "Caught int" line, only the unhandled one.
    EXPECT_EQ(1u, withoutCallStack(m_stream->messages()).size());
}

TEST_F(TryCatchTest, NestedGuardsEachReportWhatReachesThem) {
    CCountingCallback outerCallback;
    CCountingCallback innerCallback;
    // The inner guard ends its failure: the outer one sees nothing.
    EXPECT_TRUE(TryCatch(
        [&innerCallback]() {
            EXPECT_FALSE(TryCatch(&readNull, innerCallback, "MurLog", false, false, false));
        },
        outerCallback, "MurLog", false, false, false));
    EXPECT_EQ(1, innerCallback.calls);
    EXPECT_EQ(0, outerCallback.calls);
    // Passed on, it is reported by both.
    EXPECT_FALSE(TryCatch(
        [&innerCallback]() { TryCatch(&divideByZero, innerCallback, "MurLog", true, false, false); },
        outerCallback, "MurLog", false, false, false));
    EXPECT_EQ(2, innerCallback.calls);
    EXPECT_EQ(1, outerCallback.calls);
    // One line from the first part, where only the inner guard reports, and two from the second,
    // where both do.
    EXPECT_EQ(3u, withoutCallStack(m_stream->messages()).size());
}

TEST_F(TryCatchTest, InnerHandlersKeepPriority) {
    CCountingCallback callback;
    int caughtInside = 0;
    EXPECT_TRUE(TryCatch(
        [&caughtInside]() {
            try {
                throw 3;
            } catch (int value) {
                caughtInside = value;
            }
            // This guard sits closer to the fault and handles it, so the outer TryCatch must stay
            // silent.
            EXPECT_FALSE(RunUnderSehGuard([](void*) { readNull(); }, NULL));
            // Windows implements debug output by raising an exception internally, which must not
            // be reported as a failure of the work.
            OutputDebugStringA("protected work writes debug output\n");
        },
        callback, "MurLog", false, false, true));
    EXPECT_EQ(3, caughtInside);
    EXPECT_EQ(0, callback.calls);
    EXPECT_TRUE(m_stream->messages().empty());
}

// Frames with cleanups between the fault and the guard are left behind (their
// destructors do not run): the work does not go on after the fault.
TEST_F(TryCatchTest, FaultBelowFramesWithCleanupsEndsAtTheGuard) {
    struct CCleanup {
        int& count;
        ~CCleanup() { ++count; }
    };
    int cleanups = 0;
    bool wentOn = false;
    CDummyTryCatchHandler dummy;
    EXPECT_FALSE(TryCatch(
        [&cleanups, &wentOn]() {
            // Gives this frame a cleanup, so it has something to unwind between the fault and the
            // guard.
            CCleanup cleanup = {cleanups};
            readNull();
            // Runs only if execution resumes behind the faulting call.
            wentOn = true;
        },
        dummy, "MurLog", false, false, false));
    EXPECT_FALSE(wentOn);
    EXPECT_EQ(1u, withoutCallStack(m_stream->messages()).size());
}

TEST_F(TryCatchTest, FaultInsideTheFailureStepsEndsThem) {
    struct CFaultingCallback {
        int calls = 0;
        void operator()() {
            // Counted before the fault, so the attempt stays visible afterwards.
            ++calls;
            readNull();
        }
    } callback;
    EXPECT_FALSE(TryCatch(&illegalInstruction, callback, "MurLog", false, false, false));
    EXPECT_EQ(1, callback.calls);
    // The callback's fault cuts the failure steps off before any line reaches the stream, so even
    // the illegal instruction goes unlogged.
    EXPECT_EQ(std::vector<std::string>(), m_stream->messages());
    // The guard still works afterwards.
    CCountingCallback counting;
    // A fault within the failure steps must not leave state behind that disables later calls on
    // this thread.
    EXPECT_FALSE(TryCatch(&readNull, counting, "MurLog", false, false, false));
    EXPECT_EQ(1u, withoutCallStack(m_stream->messages()).size());
}

// The fault ends the protected work; the throw it cut short is ended with it,
// so the thread no longer counts an exception in flight.
TEST_F(TryCatchTest, FaultWhileAThrowUnwindsIsReportedAndEndsTheThrow) {
    struct CCase {
        const char* name;
        void (*work)();
        bool catchCpp;
        bool passOn;
    };
    // Covers object and int throws with and without catchCpp, plus one of each passed on, since
    // the first throw has to be cleaned up on every one of these routes.
    const CCase cases[] = {
        {"object", &throwObjectPastFaultingCleanup, false, false},
        {"object catchCpp", &throwObjectPastFaultingCleanup, true, false},
        {"int catchCpp", &throwIntPastFaultingCleanup, true, false},
        {"int", &throwIntPastFaultingCleanup, false, false},
        {"object passed on", &throwObjectPastFaultingCleanup, false, true},
        {"int catchCpp passed on", &throwIntPastFaultingCleanup, true, true},
    };
    for (const CCase& failure : cases) {
        SCOPED_TRACE(failure.name);
        m_stream->clear();
        // Carries arguments and results through the void pointer of RunUnderSehGuard. It refers to
        // the case without copying it, so it must not outlive this loop round.
        struct CCall {
            const CCase& failure;
            CCountingCallback callback;
            bool returned;
            bool answer;
            static void run(void* self) {
                CCall& call = *static_cast<CCall*>(self);
                call.answer = TryCatch(call.failure.work, call.callback, "MurLog", call.failure.passOn, false,
                                       call.failure.catchCpp);
                call.returned = true;
            }
        } call = {failure, CCountingCallback(), false, true};
        // Passed on, the fault reaches the caller's handler.
        EXPECT_EQ(!failure.passOn, RunUnderSehGuard(&CCall::run, &call));
        EXPECT_EQ(!failure.passOn, call.returned);
        // If the failure was passed on, answer was never assigned and still holds its initial
        // true.
        if (call.returned) {
            EXPECT_FALSE(call.answer);
        }
        // Only a lower bound, because this work fails twice: first the throw, then the fault in
        // its cleanup.
        EXPECT_GE(call.callback.calls, 1);
        const std::vector<std::string> messages = withoutCallStack(m_stream->messages());
        ASSERT_FALSE(messages.empty());
        // Lines about the throw may come first, but the last one must name the access violation.
        EXPECT_EQ(0u, messages.back().find(unhandledLinePrefix(0xC0000005))) << messages.back();
        // A count left above zero would mislead any later code on this thread that asks whether it
        // is being unwound.
        EXPECT_EQ(0, std::uncaught_exceptions());
        EXPECT_EQ(0, CLiveObject::s_live);
    }
    // Trace scopes of this thread leave their trail again.
    boost::shared_ptr<CRecordingStream> blocks = boost::make_shared<CRecordingStream>();
    CLogger* blockLogger = getFacilityLogger("MBLK", "", "test", 1, "", "", "");
    NTestSupport::attachTestGroup(blockLogger, blocks, LOG_DEBUG);
    try {
        // Leaves its scope through the throw, which makes it log its name and line to "MBLK". The
        // check comes after the loop and on the same thread, so it would show traces of the throws
        // cut short above.
        CExceptionTracer tracer("Test::traced", 42);
        throw 1;
    } catch (int) {
    }
    // Detaches the local stream from a logger that is shared by name, before later tests can use
    // it.
    static_cast<CLoggerImpl*>(blockLogger)->reset();
    EXPECT_EQ(std::vector<std::string>(1, "Catch Exception in Test::traced after line 42"), blocks->messages());
}

// Every thread that runs protected work keeps stack in reserve for the
// failure steps of an overflow.
TEST_F(TryCatchTest, ProtectedWorkReservesStackForTheFailureSteps) {
    ULONG reserved = 0;
    // A new thread has not run protected work yet, so the guarantee measured here comes from this
    // one TryCatch call, even though its work succeeds.
    std::thread thread([&reserved]() {
        CDummyTryCatchHandler dummy;
        TryCatch([]() {}, dummy, "MurLog", false, false, true);
        ULONG unchanged = 0;
        // The argument is both input and output: zero requests no change, and the current size in
        // bytes is written back.
        SetThreadStackGuarantee(&unchanged);  // answers the current guarantee
        reserved = unchanged;
    });
    // The join must come before reserved is read, as the thread writes it without a lock.
    thread.join();
    EXPECT_GE(reserved, 64u * 1024);
}

// Run in a child (an overflow the platform cannot host ends the process):
// each overflow is reported, and the thread survives the second one too, so
// its guard page was restored after the first.
const char kOverflowChildVariable[] = "ORVELLO_TRYCATCH_OVERFLOW_CHILD";

TEST_F(TryCatchTest, OverflowChild) {
    // With no buffer the call returns the size needed, which is nonzero if the variable exists;
    // its value does not matter.
    if (!GetEnvironmentVariableA(kOverflowChildVariable, NULL, 0))
        GTEST_SKIP() << "run by TryCatchTest.StackOverflowsAreReportedEachTime";
    CDummyTryCatchHandler dummy;
    for (int overflow = 1; overflow <= 2; ++overflow) {
        SCOPED_TRACE(overflow);
        // Cleared so that the second overflow has to produce a line of its own.
        m_stream->clear();
        EXPECT_FALSE(TryCatch(&overflowTheStack, dummy, "MurLog", false, false, true));
        const std::vector<std::string> messages = withoutCallStack(m_stream->messages());
        ASSERT_EQ(1u, messages.size());
        EXPECT_EQ(0u, messages[0].find(unhandledLinePrefix(0xC00000FD))) << messages[0];
    }
}

// Wine's own exception dispatch cannot handle an overflow of this kind: the
// child hangs without a line of output.
bool underWine() { return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != NULL; }

TEST(TryCatchOverflow, StackOverflowsAreReportedEachTime) {
    // Keeps a child process from starting further children if this test is ever selected there.
    if (GetEnvironmentVariableA(kOverflowChildVariable, NULL, 0)) return;
    if (underWine()) GTEST_SKIP() << "Wine cannot host a stack overflow inside protected work";
    // The path is quoted because it may contain spaces. The filter limits the child to the one
    // test that overflows.
    const NTestSupport::CProcessResult result = NTestSupport::runProcess(
        "\"" + NTestSupport::selfPath() + "\" --gtest_filter=TryCatchTest.OverflowChild",
        NTestSupport::selfDirectory(), {{kOverflowChildVariable, "1"}}, 120000);
    ASSERT_TRUE(result.started);
    // Zero means the child's checks passed. An overflow that ends the process shows up as its
    // exception code, hence the hex output.
    EXPECT_EQ(0u, result.exitCode) << std::hex << result.exitCode;
}

TEST_F(TryCatchTest, RetAnswersEmptyOnFailure) {
    // The return type has to be spelled out, since a body that only throws would be deduced as
    // void.
    EXPECT_FALSE(TryCatchRet<std::string>([]() -> std::string { throw 7; }, "MurLog", false, false, true));
    const boost::optional<std::string> text =
        TryCatchRet<std::string>([]() { return std::string("ok"); }, "MurLog", false, false, true);
    ASSERT_TRUE(text);
    EXPECT_EQ("ok", *text);
}

TEST_F(TryCatchTest, UnsuitedFormatSpecifierLeavesTheMarkerAndReportsTheFault) {
    // %s takes the int 5 for a string address, and reading there faults. The formatting is itself
    // protected, so the text keeps a marker at that place and the fault goes to this logger.
    EXPECT_EQ("value !!%s with int!!", (CLogFormat("value %s") % 5).str());
    const std::vector<std::string> messages = withoutCallStack(m_stream->messages());
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(0u, messages[0].find(unhandledLinePrefix(0xC0000005)));
}

TEST_F(TryCatchTest, ThreadsFailingTogetherLogTheirOwnLines) {
    // Both threads stay inside their failure steps until both have arrived.
    struct CThread {
        void (*work)();
        HANDLE bothInside;
        LONG* arrived;
        DWORD id;
        bool result;
        static DWORD WINAPI run(void* self) {
            CThread& thread = *static_cast<CThread*>(self);
            // Stored by the thread itself, so that its records can be picked out later.
            thread.id = GetCurrentThreadId();
            auto rendezvous = [&thread]() {
                // The second arrival opens the gate. The wait has a limit, so a thread that never
                // gets here makes the test fail and not hang.
                if (InterlockedIncrement(thread.arrived) == 2) SetEvent(thread.bothInside);
                WaitForSingleObject(thread.bothInside, 10000);
            };
            // Passed as the callback, which holds each thread inside its failure steps while the
            // other one fails.
            thread.result = TryCatch(thread.work, rendezvous, "MurLog", false, false, false);
            return 0;
        }
    };
    // Manual reset, so the event stays set and lets both threads through; an automatic one would
    // release only a single waiter.
    CScopedHandle bothInside(CreateEventA(NULL, TRUE, FALSE, NULL));
    LONG arrived = 0;
    // The result starts as true, so the false expected later must come from TryCatch.
    CThread threads[2] = {{&readNull, bothInside.get(), &arrived, 0, true},
                          {&divideByZero, bothInside.get(), &arrived, 0, true}};
    CScopedHandle first(CreateThread(NULL, 0, &CThread::run, &threads[0], 0, NULL));
    CScopedHandle second(CreateThread(NULL, 0, &CThread::run, &threads[1], 0, NULL));
    const HANDLE handles[2] = {first.get(), second.get()};
    // The threads use locals of this test, so they have to end before it returns. The 20 seconds
    // leave room for the 10 second wait inside.
    WaitForMultipleObjects(2, handles, TRUE, 20000);

    EXPECT_EQ(2, arrived);
    const std::vector<CRecord> records = m_stream->records();
    for (const CThread& thread : threads) {
        EXPECT_FALSE(thread.result);
        const unsigned int code = thread.work == &readNull ? 0xC0000005 : 0xC0000094;
        // The id in the text must match the thread that logged the record, which shows that the
        // two stacks were not mixed up.
        const std::string callStackPrefix = "CallStack[" + std::to_string(thread.id) + "]: ";
        int unhandled = 0;
        int stackLines = 0;
        for (const CRecord& record : records) {
            if (record.threadId != thread.id) continue;
            if (isCallStackLine(record.message)) {
                ++stackLines;
                EXPECT_EQ(0u, record.message.find(callStackPrefix)) << record.message;
            } else {
                ++unhandled;
                EXPECT_EQ(0u, record.message.find(unhandledLinePrefix(code))) << record.message;
            }
        }
        // Exactly one per thread: neither report may be lost or doubled when both are written at
        // once.
        EXPECT_EQ(1, unhandled);
        if (s_engine) {
            EXPECT_GT(stackLines, 0);
        }
    }
}
