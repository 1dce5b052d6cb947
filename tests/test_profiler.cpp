// The exception tracer, the check macro and the profiler.
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "murlog/MurLog.h"
#include "murlog/Profiler.h"
#include "murlog/ScopedHandle.h"
#include "tests/support/TestSupport.h"

using namespace NMurLogger;
using NTestSupport::CRecordingStream;

namespace {
const char s_murlogSourceFile[] = "test_profiler";
CFacilityLogger s_logger("Test.Profiler", "test_profiler", __LINE__);

CLogger* registeredLogger(const char* facility) { return getFacilityLogger(facility, "", "test", 1, "", "", ""); }

// Observes a registered logger for the life of the fixture.
class CObservedLogger {
public:
    explicit CObservedLogger(const char* facility)
        : m_logger(registeredLogger(facility)), m_stream(boost::make_shared<CRecordingStream>()) {
        // Recording starts with the constructor, so a message logged before the observer exists is
        // not in messages(). Tests therefore build it before the code they watch.
        NTestSupport::attachTestGroup(m_logger, m_stream, LOG_DEBUG);
    }
    // The logger is a raw pointer from getFacilityLogger and is not deleted here; it is reset
    // instead. The static_cast has no runtime check, so the object behind the pointer must really
    // be a CLoggerImpl.
    ~CObservedLogger() { static_cast<CLoggerImpl*>(m_logger)->reset(); }
    std::vector<std::string> messages() { return m_stream->messages(); }

private:
    CLogger* m_logger;
    boost::shared_ptr<CRecordingStream> m_stream;
};

// ---------------------------------------------------------------- tracer

const char kOuter[] = "Test::outer";
const char kMiddle[] = "Test::middle";
const char kInner[] = "Test::inner";
const char kDestructor[] = "Test::CTracedOnDestruction::~CTracedOnDestruction";
const char kChecked[] = "Test::checked";
// Both line numbers are filled in while inner() and middle() run, so expected texts built from
// them must be made after outer() has returned.
int s_innerLastLine = 0;
int s_middleLine = 0;

void inner() {
    CExceptionTracer tracer(kInner, __LINE__);
    tracer.Checkpoint(10);
    // The assignment shares its line with the macro so that both see the same __LINE__. The trail
    // must name this line and not the earlier checkpoint 10, which shows that a passing check also
    // moves the tracer on.
    s_innerLastLine = __LINE__; MURLOG_CHECK(s_innerLastLine > 0, LOG_WARN, kInner, tracer);
    throw 3;
}

void middle() {
    // There is no checkpoint here, so the trail for this function must show the line given to the
    // constructor, although the exception comes out of the later call.
    s_middleLine = __LINE__; CExceptionTracer tracer(kMiddle, __LINE__);
    inner();
}

int outer() {
    // Declared outside the try block, so it is destroyed after the exception has been caught, on a
    // normal return. That is why the expected trail has no line for this function.
    CExceptionTracer tracer(kOuter, __LINE__);
    try {
        middle();
    } catch (int value) {
        return value;
    }
    return 0;
}

struct CTracedOnDestruction {
    // When the owner is destroyed by a throw, this tracer is both built and destroyed with that
    // exception already in flight.
    ~CTracedOnDestruction() { CExceptionTracer tracer(kDestructor, __LINE__); }
};

void throwPastTracedDestructor() {
    CTracedOnDestruction traced;
    throw 4;
}

int checked(int value) {
    CExceptionTracer tracer(kChecked, __LINE__);
    // The last argument is the value the macro returns from the function when the condition fails:
    // checked(0) gives -1 and never reaches the return below, while checked(5) passes and gives 5.
    MURLOG_CHECK(value > 0, LOG_WARN, kChecked, tracer, -1);
    return value;
}

}  // namespace

TEST(Tracer, ExceptionLeavesATrailInnermostFirst) {
    CObservedLogger blocks("MBLK");
    EXPECT_EQ(3, outer());
    const std::vector<std::string> expected = {
        "Catch Exception in Test::inner after line " + std::to_string(s_innerLastLine),
        "Catch Exception in Test::middle after line " + std::to_string(s_middleLine)};
    // Comparing whole vectors fixes the order and also rules out a third line from outer().
    EXPECT_EQ(expected, blocks.messages());
}

TEST(Tracer, TracerBuiltDuringUnwindingStaysSilent) {
    CObservedLogger blocks("MBLK");
    try {
        throwPastTracedDestructor();
    } catch (int) {
    }
    EXPECT_EQ(std::vector<std::string>(), blocks.messages());
}

TEST(Tracer, FailedCheckLogsAndReturnsItsValue) {
    // Failed checks are expected under this file's own facility, the one given to s_logger, and
    // not under "MBLK", where the exception trail goes.
    CObservedLogger checks("Test.Profiler");
    EXPECT_EQ(5, checked(5));
    EXPECT_TRUE(checks.messages().empty());
    EXPECT_EQ(-1, checked(0));
    const std::vector<std::string> messages = checks.messages();
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(0u, messages[0].find("Test::checked:")) << messages[0];
    EXPECT_NE(std::string::npos, messages[0].find(" assert fails for value > 0")) << messages[0];
}

TEST(Tracer, MeasuringTracerWritesTheTimingLine) {
    CObservedLogger timing("Profiler");
    CExceptionTracer tracer("Test::measured", 1, true);
    tracer.Checkpoint(42);
    // Read while the tracer is still alive, so the timing line must have been written by then and
    // cannot come from its destructor.
    const std::vector<std::string> messages = timing.messages();
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(0u, messages[0].find("Test::measured line  42 ")) << messages[0];
    EXPECT_EQ(messages[0].size() - 3, messages[0].rfind(" us")) << messages[0];
}

// ---------------------------------------------------------------- profiler

namespace {

class CRecordingListener : public IProfilerListener {
public:
    void OnEnter(const char* name) override { events.push_back(std::string("enter ") + name); }
    void OnLeave() override { events.push_back("leave"); }
    std::vector<std::string> events;
};

class ProfilerTest : public ::testing::Test {
protected:
    // Every test starts from its own settings and fresh statistics.
    void apply(const CProfilerSettings& settings) {
        CProfiler::Instance()->SetProfilerSettings(settings);
        // The scope must follow SetProfilerSettings, and it is a profiled block itself: a listener
        // whose filter matches "refresh" gets events from it before the test body goes on.
        CProfileScope refresh(kRefresh);  // this thread copies the settings now
    }
    void SetUp() override { apply(CProfilerSettings()); }
    // Drops the listeners and filters a test has set. It also runs after the test that terminates
    // the profiler, so SetProfilerSettings and a scope are used on a terminated profiler too.
    void TearDown() override { apply(CProfilerSettings()); }

    static boost::shared_ptr<CThreadProfile> thisThreadsProfile() {
        return CProfiler::Instance()->threadProfile(GetCurrentThreadId());
    }
    // Looks the block up by the address of its name, so the caller must pass the same array the
    // scope was given. A block without an entry counts as 0, but the thread must already have a
    // profile, since the pointer is not checked.
    static uint32_t callsOf(const char* name) {
        const CThreadProfile::CStatisticsMap statistics = thisThreadsProfile()->statistics();
        const CThreadProfile::CStatisticsMap::const_iterator found = statistics.find(name);
        return found == statistics.end() ? 0 : found->second.calls;
    }

    static const char kRefresh[];
};
const char ProfilerTest::kRefresh[] = "refresh";

const char kNested[] = "nested";
// Each level keeps its scope open during the call below it, so enterNested(250) has 250 scopes
// open at the deepest point; level 0 opens none.
void enterNested(int levels) {
    if (levels == 0) return;
    CProfileScope scope(kNested);
    enterNested(levels - 1);
}

// Equal texts, two objects: two blocks.
const char kFirstBlock[] = "block";
// Named arrays are distinct objects with distinct addresses. Two equal string literals behind
// pointers could be merged into one, and the test would lose its point.
const char kSecondBlock[] = "block";

}  // namespace

TEST_F(ProfilerTest, DeepNestingGrowsTheFramesAndKeepsCounting) {
    enterNested(250);
    const boost::shared_ptr<CThreadProfile> profile = thisThreadsProfile();
    ASSERT_TRUE(profile);
    // The frames are storage and not a count of open blocks: 250 nested scopes leave 300 of them,
    // still there once the depth is back at 0.
    EXPECT_EQ(300u, profile->frameCount());
    EXPECT_EQ(0u, profile->depth());
    EXPECT_EQ(250u, callsOf(kNested));
}

TEST_F(ProfilerTest, EqualTextsAtDifferentAddressesKeepSeparateStatistics) {
    { CProfileScope first(kFirstBlock); }
    { CProfileScope first(kFirstBlock); }
    { CProfileScope second(kSecondBlock); }
    ASSERT_NE(static_cast<const void*>(kFirstBlock), static_cast<const void*>(kSecondBlock));
    EXPECT_EQ(2u, callsOf(kFirstBlock));
    EXPECT_EQ(1u, callsOf(kSecondBlock));
}

TEST_F(ProfilerTest, TimingAccountsNestedBlocksAsChildren) {
    CProfilerSettings settings;
    settings.timing = true;
    apply(settings);
    // Static, because the thread's profile outlives the test body and its statistics are keyed by
    // these addresses.
    static const char kParent[] = "parent";
    static const char kChild[] = "child";
    {
        CProfileScope parent(kParent);
        CProfileScope child(kChild);
        // The child is declared last and so closes first; the sleep lies inside both blocks and
        // keeps the child's time above zero.
        Sleep(2);
    }
    const CThreadProfile::CStatisticsMap statistics = thisThreadsProfile()->statistics();
    const CThreadProfile::CStatistics& parent = statistics.at(kParent);
    const CThreadProfile::CStatistics& child = statistics.at(kChild);
    EXPECT_EQ(GetCurrentThreadId(), parent.threadId);
    // Exact equality holds because the parent has just one child and must be charged the very
    // value measured for it.
    EXPECT_EQ(child.elapsed, parent.children);
    EXPECT_GE(parent.elapsed, child.elapsed);
    EXPECT_GT(child.elapsed, 0u);
}

TEST_F(ProfilerTest, BlockBelowAFirstThresholdFallsThroughToTheNext) {
    const boost::shared_ptr<CRecordingListener> listener = boost::make_shared<CRecordingListener>();
    CProfilerSettings settings;
    settings.filter = true;
    // An entry holds a name pattern, a threshold in milliseconds and the report switch. On
    // leaving, about 2 ms is below the 1000 ms of "slow", so that entry is passed over and "*"
    // with threshold 0 reports the block.
    settings.filterEntries = {{"slow", 1000, false}, {"*", 0, true}};
    settings.listeners.push_back(listener);
    apply(settings);
    listener->events.clear();  // the refresh block of apply() matched "*"
    CObservedLogger timing("Profiler");
    static const char kSlowBlock[] = "slow block";
    {
        CProfileScope scope(kSlowBlock);
        Sleep(2);
    }
    // Entering, the first matching entry decides (report off): no OnEnter.
    EXPECT_EQ(std::vector<std::string>{"leave"}, listener->events);
    const std::vector<std::string> messages = timing.messages();
    ASSERT_EQ(1u, messages.size());
    EXPECT_NE(std::string::npos, messages[0].find("us took in slow block")) << messages[0];
}

TEST_F(ProfilerTest, BlockExactlyAtItsThresholdIsReported) {
    const boost::shared_ptr<CRecordingListener> listener = boost::make_shared<CRecordingListener>();
    CProfilerSettings settings;
    settings.filter = true;
    // The comparison must include the threshold itself: 0 us against 0 x 1000 still counts as
    // reached. The refresh block does not match "quick", so the events need no clearing here.
    settings.filterEntries = {{"quick", 0, true}};
    settings.listeners.push_back(listener);
    apply(settings);
    static const char kQuickBlock[] = "quick block";
    { CProfileScope scope(kQuickBlock); }  // 0 us: exactly 0 ms x 1000
    EXPECT_EQ((std::vector<std::string>{"enter quick block", "leave"}), listener->events);
}

TEST_F(ProfilerTest, NewGenerationRestartsStatistics) {
    { CProfileScope scope(kFirstBlock); }
    EXPECT_EQ(1u, callsOf(kFirstBlock));
    // The settings equal those already in force, so it is the act of setting them that restarts
    // the counts, not a changed value.
    apply(CProfilerSettings());
    EXPECT_EQ(0u, callsOf(kFirstBlock));
}

TEST_F(ProfilerTest, AReusedThreadIdGetsAProfileOfItsOwn) {
    // Thread ids come back once their thread has ended; the later thread must
    // not be left with a slot naming a profile nobody owns. Threads are made
    // one after another until an id comes back (Wine hands out a freed id
    // again only once a few hundred are free).
    struct CWorker {
        static DWORD WINAPI run(void*) {
            CProfileScope scope(kFirstBlock);
            return 0;
        }
    };
    std::vector<DWORD> seen;
    bool reused = false;
    for (int i = 0; i < 4096 && !reused; ++i) {
        DWORD id = 0;
        CScopedHandle thread(CreateThread(NULL, 0, &CWorker::run, NULL, 0, &id));
        WaitForSingleObject(thread.get(), 10000);
        // Searched before the id is added, or each id would find itself and the loop would end at
        // once.
        reused = std::find(seen.begin(), seen.end(), id) != seen.end();
        seen.push_back(id);
        const boost::shared_ptr<CThreadProfile> profile = CProfiler::Instance()->threadProfile(id);
        ASSERT_TRUE(profile);
        const CThreadProfile::CStatisticsMap statistics = profile->statistics();
        ASSERT_EQ(1u, statistics.count(kFirstBlock));
        // A profile carried over from the earlier thread with this id would show 2 calls. The loop
        // condition is tested only after the body, so the reused id goes through these checks as
        // well.
        EXPECT_EQ(1u, statistics.at(kFirstBlock).calls);
    }
    EXPECT_TRUE(reused) << "no thread id came back in " << seen.size() << " threads";
}

// A static made before the profiler's owner, so destroyed after it: in the
// child run of ProfilerExit, its destructor opens a profile scope and ends the
// process with exit code 3 unless the scope did nothing and the profiler is gone.
const char kExitChildVariable[] = "ORVELLO_PROFILER_EXIT_CHILD";
struct CScopeAfterProfiler {
    ~CScopeAfterProfiler() {
        // With no buffer the call returns the size needed, which is nonzero for the child's value
        // "1", and 0 when the variable is not set.
        if (!GetEnvironmentVariableA(kExitChildVariable, NULL, 0)) return;
        { CProfileScope scope(kFirstBlock); }
        const bool gone = CProfiler::GetTlsIndex() == TLS_OUT_OF_INDEXES && !CProfiler::Instance();
        // Static destructors run after the tests have reported, so the exit code is the only way
        // left to tell the parent.
        if (!gone) ExitProcess(3);
    }
} s_scopeAfterProfiler __attribute__((init_priority(300)));

TEST(ProfilerExit, ChildUsesTheProfiler) {
    if (!GetEnvironmentVariableA(kExitChildVariable, NULL, 0)) GTEST_SKIP() << "run by ProfilerExit.ScopesAfterTheProfilerIsDestroyedDoNothing";
    { CProfileScope scope(kFirstBlock); }
    // Shows that the index was valid while the profiler lived, so its absence in the static
    // destructor is a real change.
    EXPECT_NE(TLS_OUT_OF_INDEXES, CProfiler::GetTlsIndex());
}

TEST(ProfilerExit, ScopesAfterTheProfilerIsDestroyedDoNothing) {
    const NTestSupport::CProcessResult result =
        NTestSupport::runProcess("\"" + NTestSupport::selfPath() + "\" --gtest_filter=ProfilerExit.ChildUsesTheProfiler",
                                 NTestSupport::selfDirectory(), {{kExitChildVariable, "1"}});
    ASSERT_TRUE(result.started);
    // Zero covers both halves: the child's test passed, and its static destructor did not end the
    // process with 3.
    EXPECT_EQ(0u, result.exitCode);
}

// Last: a terminated profiler stays terminated for the rest of the process.
TEST_F(ProfilerTest, ZZAfterTerminateScopesDoNothing) {
    // Googletest keeps a suite's tests together, so ProfilerExit still runs after this one. It is
    // unaffected: its first test is skipped here and its second works in a new process.
    CProfiler::Instance()->Terminate();
    EXPECT_EQ(TLS_OUT_OF_INDEXES, CProfiler::GetTlsIndex());
    { CProfileScope scope(kFirstBlock); }
    EXPECT_FALSE(thisThreadsProfile());
}
