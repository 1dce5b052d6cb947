// Loggers, levels, the registry, the dispatch gate and message formatting.
#include <windows.h>

#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "murlog/LogLayoutManager.h"
#include "murlog/LoggerManager.h"
#include "murlog/MurLog.h"
#include "tests/support/TestClock.h"
#include "tests/support/TestSupport.h"

using namespace NMurLogger;
using NTestSupport::CRecordingStream;

namespace {
// MURLOG_LOG is given no file name, yet its records carry this text as their file, which the group
// test below checks in record.file.
const char s_murlogSourceFile[] = "test_logcore";

// Loggers are registered under the process name, a dot and the facility. The prefix is asked for
// at run time because it depends on the name of the running program.
std::string processPrefix() { return CLoggerManager::instance().processName() + "."; }
}  // namespace

// ---------------------------------------------------------------- levels

TEST(Levels, LookupByString) {
    // The match is exact, in case and in blanks, so "warn" and "WARN " fall back to the default
    // given by the caller. An empty text is different: it gives LOG_DEBUG even though the default
    // is 99.
    const struct {
        const char* text;
        int32_t defaultLevel;
        int32_t expected;
    } cases[] = {
        {"", 99, LOG_DEBUG},        {"DISABLED", 99, 0}, {"FATAL", 99, 1},   {"ERROR", 99, 4},
        {"WARN", 99, 5},            {"INFO", 99, 7},     {"DEBUG", 99, 8},   {"DUMP", 99, 13},
        {"warn", 99, 99},           {"WARN ", 42, 42},   {"VERBOSE", 3, 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, lookupLogLevelByString(c.text, c.defaultLevel)) << c.text;
}

TEST(Levels, PrintedNames) {
    // The short names are padded to five characters to keep the columns of a line aligned. Numbers
    // between or below the known levels, such as 6, 2 and -1, print as DEBUG.
    const struct {
        int32_t level;
        const char* name;
    } cases[] = {{0, "DISABLED"}, {1, "FATAL"}, {4, "ERROR"}, {5, "WARN "}, {7, "INFO "},
                 {8, "DEBUG"},    {13, "DUMP "}, {6, "DEBUG"}, {2, "DEBUG"}, {-1, "DEBUG"}};
    for (const auto& c : cases) EXPECT_STREQ(c.name, lookupLogLevelName(c.level)) << c.level;
}

// ---------------------------------------------------------------- registry

TEST(Registry, KeyOrderPutsTheDotFirst) {
    CFullNameLess less;
    // The dot is 0x2E and "!" is 0x21, so plain byte order would give the opposite answer. With
    // the dot first, the names below "a" follow it directly in the sorted registry, with no
    // "a!..." between them.
    EXPECT_TRUE(less("a.b", "a!b"));  // "!" is a smaller byte, but "." sorts first
    EXPECT_FALSE(less("a!b", "a.b"));
    EXPECT_TRUE(less("a", "a.b"));     // a prefix sorts first
    EXPECT_TRUE(less("A", "a"));       // case-sensitive, by byte
    // As a signed char 0x80 is -128, below the 33 of "!". A comparison with unsigned bytes would
    // reverse the order.
    EXPECT_TRUE(less("a\x80", "a!"));  // bytes compare signed: 0x80 is negative
}

TEST(Registry, EveryFacilityOfTheProgramIsRegistered) {
    const char* facilities[] = {"Orvello",        "VirtualMachine",     "CPUINFO",
                                "SysUtil.FileUtil", "SysUtil.PathUtil", "WMIUtil",
                                "SysUtil.Threads", "SysUtil.TimeUtil",  "SysUtil.Misc",
                                "SysUtil.Exception", "SysUtil.securityutil", "SysUtil.DataRegion",
                                "Profiler",       "MBLK",               "MurLog.TryCatch",
                                "MurLog._sysutil", "MurLog.MiniDump",   "MurLog.SymbolEngine",
                                "MurLog.DbgHelpLib", "MurLog.MurLogDefs"};
    const CLoggerManager::CRegistry registry = CLoggerManager::instance().registrySnapshot();
    for (const char* facility : facilities)
        EXPECT_EQ(1u, registry.count(processPrefix() + facility)) << facility;
}

// The source file and line differ between the two calls and play no part in the lookup; only the
// facility name does. Tests that reuse a name therefore get the same object, with whatever groups
// an earlier test left on it.
TEST(Registry, SameFacilityGivesSameLogger) {
    CLogger* first = getFacilityLogger("Profiler", "", "x", 1, "", "", "");
    CLogger* second = getFacilityLogger("Profiler", "", "y", 2, "", "", "");
    EXPECT_EQ(first, second);
}

TEST(Registry, UnconfiguredLoggerIsDisabledAndBuildsNoText) {
    CLogger* logger = getFacilityLogger("Test.Unconfigured", "", "x", 1, "", "", "");
    EXPECT_EQ(LOG_DISABLED, logger->level);
    bool built = false;
    // The lambda records whether its text was asked for. MURLOG_LOG checks the level before it
    // evaluates the argument, so a log statement must not depend on side effects in its text.
    auto text = [&]() {
        built = true;
        return std::string("text");
    };
    MURLOG_LOG(logger, LOG_FATAL, "f", text());
    EXPECT_FALSE(built);
}

// ---------------------------------------------------------------- dispatch

TEST(Dispatch, GroupsFilterByTheirOwnThreshold) {
    CLogger* logger = getFacilityLogger("Test.Groups", "", "x", 1, "", "", "");
    boost::shared_ptr<CRecordingStream> debugStream(new CRecordingStream());
    boost::shared_ptr<CRecordingStream> errorStream(new CRecordingStream());
    NTestSupport::attachTestGroup(logger, debugStream, LOG_DEBUG);
    // The last argument, false, keeps the group attached before; the debug stream still receives
    // both records below.
    NTestSupport::attachTestGroup(logger, errorStream, LOG_ERROR, false);
    // The logger's own level is that of its most talkative group: LOG_DEBUG is 8 and LOG_ERROR 4,
    // and a higher number lets more through. It is the first filter, and each group then applies
    // its own.
    EXPECT_EQ(LOG_DEBUG, logger->level);

    // INFO is 7: it passes the debug group's 8 but not the error group's 4. ERROR is 4 and passes
    // both.
    MURLOG_LOG(logger, LOG_INFO, "fn", "info record");
    MURLOG_LOG(logger, LOG_ERROR, "fn", CLogFormat("error %d") % 7);
    EXPECT_EQ((std::vector<std::string>{"info record", "error 7"}), debugStream->messages());
    EXPECT_EQ((std::vector<std::string>{"error 7"}), errorStream->messages());

    // A stream receives the finished line and the separate fields of the same record, so both are
    // checked. The test layout's line has level, full name and text, but no time and no line end.
    const NTestSupport::CRecord record = debugStream->records()[0];
    EXPECT_EQ(processPrefix() + "Test.Groups", record.facility);
    EXPECT_EQ("fn", record.function);
    EXPECT_EQ("test_logcore", record.file);
    EXPECT_EQ(GetCurrentProcessId(), record.processId);
    EXPECT_EQ(GetCurrentThreadId(), record.threadId);
    EXPECT_EQ("INFO  " + processPrefix() + "Test.Groups: info record", record.line);
    // The logger stays in the registry after the test, so its groups are removed here; otherwise
    // later records would still reach these streams.
    static_cast<CLoggerImpl*>(logger)->reset();
}

TEST(Dispatch, LogOrThrowRaisesWhenAGroupDoesNotTakeTheRecord) {
    CLogger* logger = getFacilityLogger("Test.Throw", "", "x", 1, "", "", "");
    boost::shared_ptr<CRecordingStream> debugStream(new CRecordingStream());
    boost::shared_ptr<CRecordingStream> errorStream(new CRecordingStream());
    NTestSupport::attachTestGroup(logger, debugStream, LOG_DEBUG);
    NTestSupport::attachTestGroup(logger, errorStream, LOG_ERROR, false);
    // With thresholds 8 and 4, ERROR (4) is taken by both groups. INFO (7) is taken by one, which
    // already counts as a failure. DUMP (13) is above the logger's level of 8 and is dropped
    // before any group is asked, so nothing is raised.
    EXPECT_NO_THROW(logger->logOrThrow(LOG_ERROR, "both take it", "f", "x", 1));
    EXPECT_THROW(logger->logOrThrow(LOG_INFO, "only one takes it", "f", "x", 2), CRecordException);
    EXPECT_NO_THROW(logger->logOrThrow(LOG_DUMP, "above the logger's level", "f", "x", 3));

    // A stream built with false refuses its records. logOrThrow treats that like a group that
    // filters the record out.
    boost::shared_ptr<CRecordingStream> failing(new CRecordingStream(false));
    NTestSupport::attachTestGroup(logger, failing, LOG_DEBUG);
    EXPECT_THROW(logger->logOrThrow(LOG_ERROR, "stream refuses", "f", "x", 4), CRecordException);
    static_cast<CLoggerImpl*>(logger)->reset();
}

namespace {
class CThrowingStream : public CLogStream {
public:
    bool write(const std::string&, SYSTEMTIME, const char*, DWORD, DWORD, const char*, const char*,
               int32_t, int32_t, const char*, const CRecordOptions&) override {
        throw std::runtime_error("stream failed");
    }
};

// Closing waits for the records in flight, so it runs on a thread of its own: a record that never
// counted itself out then shows as a timeout, not as a test that hangs.
DWORD WINAPI closeGate(void*) {
    NDispatchGate::close();
    return 0;
}
}  // namespace

// A record whose stream throws still counts itself out of the gate: the next
// reload's pause must not wait for it.
TEST(Dispatch, ThrowingStreamLeavesTheGate) {
    CLogger* logger = getFacilityLogger("Test.ThrowingStream", "", "x", 1, "", "", "");
    NTestSupport::attachTestGroup(logger, boost::make_shared<CThrowingStream>(), LOG_DEBUG);
    // The stream's exception passes through log and logOrThrow unchanged. Both are tried because
    // each has to leave the gate on this path.
    EXPECT_THROW(static_cast<CLoggerImpl*>(logger)->log(LOG_ERROR, 0, "text", "f", "x", 1), std::runtime_error);
    EXPECT_THROW(logger->logOrThrow(LOG_ERROR, "text", "f", "x", 2), std::runtime_error);
    HANDLE closing = CreateThread(NULL, 0, &closeGate, NULL, 0, NULL);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(closing, 5000));
    // Every close needs its own open. It comes after the wait, when the closing thread has
    // finished, so the later tests find the gate open.
    NDispatchGate::open();
    CloseHandle(closing);
    static_cast<CLoggerImpl*>(logger)->reset();
}

namespace {
DWORD WINAPI logOnce(void* logger) {
    MURLOG_LOG(static_cast<CLogger*>(logger), LOG_INFO, "thread", "while paused");
    return 0;
}

// Starts a log call on another thread while the gate is closed: after 1.2 s
// it must still wait, with nothing written.
void startCallThatWaits(CLogger* logger, CRecordingStream& stream, CScopedHandle& thread) {
    // The handle goes to the caller, because openForCallThatWaits later waits for this same
    // thread.
    thread.reset(CreateThread(NULL, 0, &logOnce, logger, 0, NULL));
    // Here the timeout is the expected result: a thread that ended within 1.2 seconds would have
    // passed the closed gate.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(thread.get(), 1200));
    EXPECT_TRUE(stream.records().empty());
}

// Opens the gate (the last closure); the waiting call then ends.
void openForCallThatWaits(const CScopedHandle& thread) {
    NDispatchGate::open();
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(thread.get(), 5000));
}
}  // namespace

// The time is read before the call waits at the gate, so a record held back by a reload still
// shows when its event happened.
TEST(Dispatch, CallsWaitAtTheGateAndKeepTheTimeOfTheCall) {
    CLogger* logger = getFacilityLogger("Test.Gate", "", "x", 1, "", "", "");
    boost::shared_ptr<CRecordingStream> stream(new CRecordingStream());
    NTestSupport::attachTestGroup(logger, stream, LOG_DEBUG);

    const SYSTEMTIME atTheCall = NTestSupport::localTime(2031, 5, 6, 7, 8, 9, 10);
    NTestSupport::CTestClock clock(atTheCall);
    // The gate has to be closed before the thread starts, or the record could be written at once.
    NDispatchGate::close();
    CScopedHandle thread;
    startCallThatWaits(logger, *stream, thread);
    // Moving the clock while the call is held makes the two possible stamps differ; a time read
    // after the wait would be this later one.
    clock.set(NTestSupport::localTime(2031, 5, 6, 7, 8, 11));  // while the call waits
    openForCallThatWaits(thread);

    const std::vector<NTestSupport::CRecord> records = stream->records();
    ASSERT_EQ(1u, records.size());
    // SYSTEMTIME is eight 16-bit fields without padding, so a byte comparison covers all of them,
    // the day of the week included.
    EXPECT_EQ(0, memcmp(&atTheCall, &records[0].time, sizeof atTheCall)) << "stamped at the call, not after the wait";
    static_cast<CLoggerImpl*>(logger)->reset();
}

// Two reloads overlap when the second closes the gate while the first still
// holds it: the gate stays closed until the second ends too.
TEST(Dispatch, TheGateOpensWhenTheLastOfOverlappingClosuresEnds) {
    CLogger* logger = getFacilityLogger("Test.Gate", "", "x", 1, "", "", "");
    boost::shared_ptr<CRecordingStream> stream(new CRecordingStream());
    NTestSupport::attachTestGroup(logger, stream, LOG_DEBUG);

    // The gate counts its closures: two closes and one open leave one, and the call below must
    // still wait. The open inside openForCallThatWaits brings the count to zero.
    NDispatchGate::close();
    NDispatchGate::close();
    NDispatchGate::open();
    CScopedHandle thread;
    startCallThatWaits(logger, *stream, thread);
    openForCallThatWaits(thread);
    EXPECT_EQ(1u, stream->records().size());
    static_cast<CLoggerImpl*>(logger)->reset();
}

namespace {
DWORD WINAPI signalThenCloseGate(void* started) {
    // The event is set before the call to close, because close does not return while the record
    // that started this thread is in flight.
    SetEvent(started);
    NDispatchGate::close();
    return 0;
}

// Its write starts a reload's closing of the gate on another thread and
// returns once that thread waits for the records in flight, this one among them.
class CGateClosingStream : public CLogStream {
public:
    // A manual-reset event that starts unset: once signalled it stays so, and a wait that begins
    // after the signal returns at once.
    CGateClosingStream() : m_started(CreateEventA(NULL, TRUE, FALSE, NULL)) {}
    bool write(const std::string&, SYSTEMTIME, const char*, DWORD, DWORD, const char*, const char*,
               int32_t, int32_t, const char*, const CRecordOptions&) override {
        // The write must not wait for the closing thread to end. That thread waits for this
        // record, and the record cannot finish before the write returns, so both would stand
        // still. Waiting for the signal alone avoids that.
        m_closer.reset(CreateThread(NULL, 0, &signalThenCloseGate, m_started.get(), 0, NULL));
        WaitForSingleObject(m_started.get(), 10000);
        Sleep(300);  // the closer pauses the gate right after its signal
        return true;
    }
    // Lets the test wait until the closing has ended, which can happen only after the dispatch has
    // left the gate. There is no thread to wait for until the first write.
    HANDLE closer() const { return m_closer.get(); }

private:
    CScopedHandle m_started;
    CScopedHandle m_closer;
};

// The text's address, 16, cannot be read. The pointer itself can be passed along, and the fault
// comes only when a layout measures the text.
DWORD WINAPI logUnreadableText(void* logger) {
    static_cast<CLogger*>(logger)->log(LOG_ERROR, 0, reinterpret_cast<const char*>(16), "f", "x", 1);
    return 0;
}
}  // namespace

// A fault inside a dispatch (the layout measuring an unreadable text) is
// logged by the protected call's handler from inside that dispatch. A reload
// that waits at the gate meanwhile waits for this very dispatch, so the
// nested call must pass instead of waiting for the reload.
TEST(Dispatch, NestedCallPassesAReloadWaitingForItsDispatch) {
    CLogger* tryCatch = getFacilityLogger("MurLog.TryCatch", "", "x", 1, "", "", "");
    boost::shared_ptr<CRecordingStream> handlerLines(new CRecordingStream());
    NTestSupport::attachTestGroup(tryCatch, handlerLines, LOG_FATAL);

    CLoggerImpl* logger = static_cast<CLoggerImpl*>(getFacilityLogger("Test.Nested", "", "x", 1, "", "", ""));
    boost::shared_ptr<CGateClosingStream> closing(new CGateClosingStream());
    // The order of the two groups matters: this one has to run first, so that a closing is already
    // under way when the second one faults.
    CStreamGroup first;  // the base layout never reads the text
    first.layout.reset(new CLogLayoutManager());
    first.layout->setLevel(LOG_DEBUG);
    first.streams.push_back(closing);
    CStreamGroup second;  // measures the text under protection
    second.layout.reset(new CLogLayoutManagerImpl());
    second.layout->setLevel(LOG_DEBUG);
    // The groups and the level are set by hand because this test needs a particular layout in each
    // group. Without the level the logger would stay disabled and drop the record before the gate.
    logger->reset();
    logger->streamGroups = {first, second};
    logger->level = LOG_DEBUG;

    const CScopedHandle thread(CreateThread(NULL, 0, &logUnreadableText, logger, 0, NULL));
    // A deadlock would show here as a timeout, which is why the call runs on another thread.
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(thread.get(), 60000));
    // The closing must have finished before the gate is opened, so that the open below matches a
    // completed close. Its end also shows that the faulting dispatch counted itself out.
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(closing->closer(), 10000));
    NDispatchGate::open();
    const std::vector<std::string> messages = handlerLines->messages();
    ASSERT_FALSE(messages.empty());
    // Position 0 means the message begins with this text. The code c0000005 is the Windows access
    // violation, which ties the line to the unreadable text and not to some other failure.
    EXPECT_EQ(0u, messages[0].find("Unhandled exception: Code [c0000005]")) << messages[0];
    logger->reset();
    static_cast<CLoggerImpl*>(tryCatch)->reset();
}

namespace {
// Carries the logger to the thread through its one pointer argument. It lives on the test's stack,
// so the thread must end before the test returns.
struct CLockedLogCall {
    CLogger* logger;
};

DWORD WINAPI logHoldingTheManagersLock(void* call) {
    // The lock is taken before the log call and kept until after it; holding it is what entitles
    // this thread to pass the closed gate.
    const CManagerLock lock(CLoggerManager::instance());
    MURLOG_LOG(static_cast<CLockedLogCall*>(call)->logger, LOG_INFO, "thread", "holding the lock");
    return 0;
}
}  // namespace

// A reload closes the gate, then waits for the manager's lock. A thread that
// holds the lock meanwhile (a logger being created, whose stream warns) must
// pass the gate: the reload cannot begin before it lets go.
TEST(Dispatch, AHolderOfTheManagersLockPassesAClosedGate) {
    CLogger* logger = getFacilityLogger("Test.Locked", "", "x", 1, "", "", "");
    boost::shared_ptr<CRecordingStream> stream(new CRecordingStream());
    NTestSupport::attachTestGroup(logger, stream, LOG_DEBUG);
    NDispatchGate::close();
    CLockedLogCall call = {logger};
    const CScopedHandle thread(CreateThread(NULL, 0, &logHoldingTheManagersLock, &call, 0, NULL));
    // The gate is still closed at this point, so the thread can end in time only by passing it.
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(thread.get(), 10000));
    NDispatchGate::open();
    // Had the first wait timed out, the open gate now releases the thread, and this wait lets it
    // finish before the call data and the stream are destroyed.
    WaitForSingleObject(thread.get(), 10000);
    EXPECT_EQ(1u, stream->records().size());
    static_cast<CLoggerImpl*>(logger)->reset();
}

namespace {
// Asks the manager for a reload from inside its write.
class CReloadingStream : public CRecordingStream {
public:
    bool write(const std::string& line, SYSTEMTIME time, const char* facility, DWORD processId, DWORD threadId,
               const char* function, const char* file, int32_t sourceLine, int32_t level, const char* message,
               const CRecordOptions& options) override {
        CLoggerManager::instance().log_reload(std::string(), "f", "x", 1);
        return CRecordingStream::write(line, time, facility, processId, threadId, function, file, sourceLine,
                                       level, message, options);
    }
};

DWORD WINAPI logThroughReloadingStream(void* logger) {
    MURLOG_LOG(static_cast<CLogger*>(logger), LOG_INFO, "thread", "asks for a reload");
    return 0;
}
}  // namespace

// A reload asked for inside a log call would wait for that call, or free the
// groups it walks: it is skipped, and the call goes on.
TEST(Dispatch, AReloadAskedForInsideALogCallIsSkipped) {
    CLogger* logger = getFacilityLogger("Test.Reloading", "", "x", 1, "", "", "");
    boost::shared_ptr<CReloadingStream> stream(new CReloadingStream());
    NTestSupport::attachTestGroup(logger, stream, LOG_DEBUG);
    // The generation is read before the call and compared after it; an unchanged number means that
    // no reload ran. The record count alone would not tell a skipped reload from one that
    // completed.
    const LONG generation = CLoggerManager::instance().reloadGeneration();
    // On a thread of its own, a reload that waited for this very call would end in a timeout, and
    // the assertion then stops the test.
    const CScopedHandle thread(CreateThread(NULL, 0, &logThroughReloadingStream, logger, 0, NULL));
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(thread.get(), 10000));
    EXPECT_EQ(generation, CLoggerManager::instance().reloadGeneration());
    EXPECT_EQ(1u, stream->records().size());
    static_cast<CLoggerImpl*>(logger)->reset();
}

// ---------------------------------------------------------------- formatting

TEST(Format, TableOfCases) {
    const std::string longText(5000, 'x');
    const struct {
        // Text and bool arguments ignore the specifier's type, so "%d" prints "abc" or "true".
        // Conversions are cut per kind: unsigned char keeps 7 characters, so 200 through "%08x"
        // gives "000000c8" and then "000000c". Text through "%s" stops at 4095 characters, while
        // "%1%" inserts it whole.
        std::string actual;
        // Doubled percent signs shrink only once an argument is applied, so a format without
        // arguments keeps "100%%". Surplus arguments are ignored, unfilled specifiers stay as
        // written, and inserted text is not searched for specifiers: "%s" as an argument comes out
        // unchanged. In the last row the literal is split after the zero, because "\05" would be
        // read as one octal escape.
        std::string expected;
    } cases[] = {
        {(CLogFormat("%d items") % 5).str(), "5 items"},
        {(CLogFormat("%1% items") % 5).str(), "5 items"},
        {(CLogFormat("%.1f") % 2.5).str(), "2.5"},
        {(CLogFormat("%1%") % 2.25).str(), "2.250000"},
        {(CLogFormat("%s") % std::string("abc")).str(), "abc"},
        {(CLogFormat("%d") % std::string("abc")).str(), "abc"},
        {(CLogFormat("%d") % true).str(), "true"},
        {(CLogFormat("[%s]") % false).str(), "[false]"},
        {(CLogFormat("%x") % static_cast<unsigned char>(200)).str(), "c8"},
        {(CLogFormat("%08x") % static_cast<unsigned char>(200)).str(), "000000c"},
        {(CLogFormat("%1%") % 0x80000001u).str(), "2147483649"},
        {(CLogFormat("%1%") % -12).str(), "-12"},
        {(CLogFormat("%1%") % 'A').str(), "A"},
        {(CLogFormat("%c (%d)") % 'A' % 65).str(), "A (65)"},
        {(CLogFormat("100%% of %s") % "all").str(), "100% of all"},
        {CLogFormat("100%% of %s").str(), "100%% of %s"},
        {(CLogFormat("%s") % "a" % "b").str(), "a"},
        {(CLogFormat("%s and %s") % "x").str(), "x and %s"},
        {(CLogFormat("end %") % 5).str(), "end %"},
        {(CLogFormat("%s then %s") % "%s" % "y").str(), "%s then y"},
        {(CLogFormat("0x%08x") % 0x2au).str(), "0x0000002a"},
        {(CLogFormat("%s") % L"wide").str(), "wide"},
        {(CLogFormat("%s") % std::wstring(L"wstr")).str(), "wstr"},
        {(CLogFormat("%-5s|") % "ab").str(), "ab   |"},
        {(CLogFormat("%s") % longText.c_str()).str(), longText.substr(0, 4095)},
        {(CLogFormat("%1%") % longText.c_str()).str(), longText},
        {(CLogFormat("%%%d") % 3).str(), "%3"},
        {(CLogFormat("[%s]") % static_cast<const char*>(NULL)).str(), "[(null)]"},
        {(CLogFormat("%s|") % "").str(), "|"},
        // Beyond the object's own room: a long format, and one that grows past it.
        {(CLogFormat(std::string(300, 'a') + "%d%%%s") % 7 % "x").str(), std::string(300, 'a') + "7%x"},
        {(CLogFormat("%s|%d") % std::string(250, 'y') % 12345).str(), std::string(250, 'y') + "|12345"},
        // A zero inside a format text is kept, and searched past.
        {(CLogFormat(std::string("a\0%d b", 6)) % 5).str(), std::string("a\0" "5 b", 5)},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(cases[i].expected, cases[i].actual) << "case " << i;
}

namespace {
// The one argument through _snprintf, as the format object converts it, cut
// to the kind's longest conversion.
template <typename T>
std::string snprintfOne(const char* specifier, T value, size_t longest) {
    // _snprintf writes no terminator when the result fills the given count, so the buffer starts
    // zeroed and the length is measured only up to that limit. With 15 allowed, "%5000d" yields
    // fifteen blanks.
    char buffer[64] = {};
    _snprintf(buffer, longest, specifier, value);
    return std::string(buffer, strnlen(buffer, longest));
}

// Integer specifiers the format object converts itself, and neighbours that
// it leaves to _snprintf; two of them longer than any short specifier.
const char* const kIntegerSpecifiers[] = {
    "%d", "%i", "%u", "%x", "%X", "%08x", "%-6d", "%06d", "%-06d", "%0-6u", "%ld", "%lu", "%lX",
    "%20d", "%-40x", "%5000d", "%+d", "% d", "%#x", "%.3d", "%hd", "%o", "%c",
    "%0000000000000000000000000000000000000012d", "%                                     5d"};

template <typename T, typename Converted>
void expectIntegersLikeSnprintf(const std::vector<T>& values, size_t longest) {
    // The argument goes to the format object in its own type and to _snprintf as the type it is
    // converted to, so a difference can come from the width, the sign or the cut. Each specifier
    // is tried with each value.
    for (const char* specifier : kIntegerSpecifiers)
        for (const T value : values)
            EXPECT_EQ(snprintfOne(specifier, static_cast<Converted>(value), longest),
                      (CLogFormat(specifier) % value).str())
                << specifier << " with " << static_cast<long long>(value);
}
}  // namespace

TEST(Format, IntegersMatchTheRunTimeLibrary) {
    // INT_MIN is here because its magnitude does not fit an int, so code that simply negates it
    // fails. The 15 is the cut for this kind: "%20d" and "%-40x" are both longer and must be
    // shortened exactly as _snprintf would.
    expectIntegersLikeSnprintf<int, int>({0, 1, -1, 42, -42, 123456789, INT_MAX, INT_MIN}, 15);
    expectIntegersLikeSnprintf<short, int>({SHRT_MIN, -7, SHRT_MAX}, 15);
    expectIntegersLikeSnprintf<unsigned int, unsigned int>({0u, 9u, 0x80000000u, UINT_MAX}, 15);
    expectIntegersLikeSnprintf<long, long>({LONG_MIN, -1L, LONG_MAX}, 15);
    expectIntegersLikeSnprintf<unsigned long, unsigned long>({0ul, ULONG_MAX}, 15);
    // This kind has the shorter cut of 7 characters, which already shows with "%08x".
    expectIntegersLikeSnprintf<unsigned char, int>({0, 200, 255}, 7);
    // 0xE9 is negative in a signed char: it is converted to the int -23, so "%x" prints ffffffe9
    // and not e9.
    expectIntegersLikeSnprintf<char, int>({'A', 0, static_cast<char>(0xE9)}, 15);
}

TEST(Format, CopyKeepsTextAndPosition) {
    CLogFormat first("%d and %d, then %s");
    // One argument is applied before the copy, so the copy has to take over the text so far and
    // the place of the next specifier. Afterwards the two must not share anything: 2 goes only
    // into the second and 3 only into the first.
    first % 1;
    CLogFormat second(first);
    second % 2 % "two";
    // The 300 characters make the text outgrow the object's own room, so the assignment further
    // down copies an object in that state.
    first % 3 % std::string(300, 'z');
    EXPECT_EQ("1 and 2, then two", second.str());
    EXPECT_EQ("1 and 3, then " + std::string(300, 'z'), first.str());
    second = first;
    EXPECT_EQ(first.str(), second.str());
    EXPECT_STREQ(first.c_str(), second.c_str());
}

TEST(Format, PointerHasTheWidthOfTheBuild) {
    const std::string text = (CLogFormat("%p") % reinterpret_cast<const void*>(0x1A2B)).str();
    // The digits are upper case and fill the pointer's width. The 4 stands for the digits of 1A2B:
    // a 32-bit build adds four zeros, giving 0x00001A2B, and a 64-bit build adds twelve.
    EXPECT_EQ("0x" + std::string(sizeof(void*) * 2 - 4, '0') + "1A2B", text);
}

TEST(Format, UnsuitedSpecifierLeavesTheMarker) {
    // Handing an int to "%s" would make the library read the number as an address. The format
    // object puts a marker with the specifier and the argument's type in its place and keeps the
    // surrounding text. A char pointer that cannot be read gets the same marker, whereas a null
    // pointer prints as "(null)".
    EXPECT_EQ("!!%s with int!!", (CLogFormat("%s") % 5).str());
    EXPECT_EQ("a !!%s with unsigned long!! b",
              (CLogFormat("a %s b") % static_cast<unsigned long>(3)).str());
    EXPECT_EQ("<!!%s with char const *!!>", (CLogFormat("<%s>") % reinterpret_cast<const char*>(16)).str());
}
