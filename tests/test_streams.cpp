// Stream base: stream mutexes, the scoped lock, the fall-back layout, notices.
#include <windows.h>

#include <aclapi.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "murlog/LogLayoutManager.h"
#include "murlog/LogStream.h"
#include "murlog/LogStream_console.h"
#include "murlog/LogStream_debugger.h"
#include "murlog/ScopedHandle.h"
#include "tests/support/DecodedLog.h"
#include "tests/support/TestSupport.h"

using namespace NMurLogger;
using NTestSupport::CRecordingStream;

namespace {

SYSTEMTIME sampleTime() {
    // SYSTEMTIME fields run year, month, day of week, day, so this is Friday 7 March 2014,
    // 09:05:02.031. The short hour, minute, second and millisecond values make the zero padding
    // visible in the layout test.
    SYSTEMTIME time = {2014, 3, 5, 7, 9, 5, 2, 31};
    return time;
}

std::string uniqueName(const char* stem) {
    static LONG counter = 0;
    char buffer[128];
    // The process id keeps two test runs at the same time apart, and the counter keeps calls
    // within one run apart. InterlockedIncrement returns the new value, so the first name of a run
    // ends in _1.
    _snprintf(buffer, sizeof buffer, "%s_%lu_%ld", stem, GetCurrentProcessId(),
              InterlockedIncrement(&counter));
    return buffer;
}

DWORD WINAPI takeAndEnd(LPVOID mutex) {
    WaitForSingleObject(static_cast<HANDLE>(mutex), INFINITE);
    return 0;  // ends while holding it: the mutex is abandoned
}

// The rights a handle was opened with (the kernel's object basic information).
ACCESS_MASK grantedAccess(HANDLE handle) {
    // The test reads just the second field. The array after it gives the query room for data that
    // is not looked at.
    struct CBasicInformation {
        ULONG attributes;
        ACCESS_MASK grantedAccess;
        ULONG reserved[20];
    } information = {};
    typedef LONG(WINAPI * CQueryObject)(HANDLE, int, void*, ULONG, ULONG*);
    // Looking the function up at run time avoids linking against ntdll. The step through void*
    // converts the generic procedure pointer to one with a different signature.
    CQueryObject query = reinterpret_cast<CQueryObject>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
    // A negative status means failure. The all-ones result differs from the access mask that the
    // caller expects, so a failed query shows up as a failed comparison and not as a pass.
    if (!query || query(handle, 0, &information, sizeof information, NULL) < 0) return ~0u;
    return information.grantedAccess;
}

}  // namespace

TEST(StreamMutex, DefaultNameIsPerKindAndProcess) {
    CScopedHandle first, second, other;
    ASSERT_TRUE(openStreamMutex(first.slot(), "console", "f", "file", 1, NULL, false, true));
    ASSERT_TRUE(openStreamMutex(second.slot(), "console", "f", "file", 2, NULL, false, true));
    ASSERT_TRUE(openStreamMutex(other.slot(), "debugger", "f", "file", 3, NULL, false, true));

    char name[64];
    // With a NULL name the mutex is found under its kind and the process id, in hexadecimal padded
    // to eight digits: process 4660 gives LogMutex_console_00001234.
    _snprintf(name, sizeof name, "LogMutex_console_%08x", static_cast<unsigned>(GetCurrentProcessId()));
    CScopedHandle byName(OpenMutexA(SYNCHRONIZE, FALSE, name));
    EXPECT_TRUE(byName.valid()) << name;

    // One mutex per kind: the second console handle is held while the first
    // is owned by another thread.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(first.get(), 0));
    // A mutex lets its owner in again, so a wait on this thread would succeed even if both handles
    // led to one object. The probe therefore runs on a thread of its own and returns the wait
    // result as its exit code.
    struct CProbe {
        static DWORD WINAPI run(LPVOID handle) {
            return WaitForSingleObject(static_cast<HANDLE>(handle), 0);
        }
    };
    CScopedHandle probeSame(CreateThread(NULL, 0, &CProbe::run, second.get(), 0, NULL));
    CScopedHandle probeOther(CreateThread(NULL, 0, &CProbe::run, other.get(), 0, NULL));
    // The exit codes are final only once the threads have ended. Read earlier, they would be
    // STILL_ACTIVE and not a wait result.
    WaitForSingleObject(probeSame.get(), INFINITE);
    WaitForSingleObject(probeOther.get(), INFINITE);
    DWORD same = 0, different = 0;
    GetExitCodeThread(probeSame.get(), &same);
    GetExitCodeThread(probeOther.get(), &different);
    EXPECT_EQ(WAIT_TIMEOUT, same);
    EXPECT_EQ(WAIT_OBJECT_0, different);  // that thread ends owning it: abandoned, harmless
    ReleaseMutex(first.get());
}

TEST(StreamMutex, ReopeningClosesTheOldHandle) {
    CScopedHandle mutex;
    // A named kernel object lives until its last handle is closed. Fresh names make sure that no
    // other handle keeps the first mutex alive, so its disappearance can only come from the second
    // open on the same slot.
    const std::string a = uniqueName("StreamMutexA"), b = uniqueName("StreamMutexB");
    ASSERT_TRUE(openStreamMutex(mutex.slot(), "file", "f", "x", 1, a.c_str(), false, true));
    ASSERT_TRUE(openStreamMutex(mutex.slot(), "file", "f", "x", 1, b.c_str(), false, true));
    // The first name has no handle left, so the object is gone.
    CScopedHandle gone(OpenMutexA(SYNCHRONIZE, FALSE, a.c_str()));
    EXPECT_FALSE(gone.valid());
}

TEST(StreamMutex, MachineWideAsksForWaitAndReleaseOnly) {
    CScopedHandle mutex;
    // The Global prefix puts the name in the namespace that all sessions share. The flag right
    // after the name in the call below is true here and false in the per-process tests.
    const std::string name = "Global\\" + uniqueName("StreamMutexGlobal");
    ASSERT_TRUE(openStreamMutex(mutex.slot(), "file", "f", "x", 1, name.c_str(), true, true));
    // The comparison is exact, so a handle with more rights than these two fails just as one with
    // fewer does.
    EXPECT_EQ(static_cast<ACCESS_MASK>(SYNCHRONIZE | MUTEX_MODIFY_STATE), grantedAccess(mutex.get()));
    {
        // Shows that the two rights are enough in practice: SYNCHRONIZE lets the lock wait,
        // MUTEX_MODIFY_STATE lets its destructor release.
        CLogStreamLock lock(mutex.slot(), "file", "f", "x", 1, true, name.c_str());
        EXPECT_TRUE(lock.isLocked());
    }

    // The object's DACL: one entry, the world, wait and release only. (The
    // owner may always read the descriptor.)
    CScopedHandle reader(OpenMutexA(READ_CONTROL, FALSE, name.c_str()));
    // The handle from openStreamMutex lacks READ_CONTROL, which reading the security descriptor
    // needs, hence this second handle to the same object.
    ASSERT_TRUE(reader.valid());
    PACL dacl = NULL;
    PSECURITY_DESCRIPTOR descriptor = NULL;
    // The returned DACL pointer points into the descriptor, and so does the entry fetched from it
    // below. The descriptor must therefore stay allocated until the last comparison and is freed
    // with LocalFree at the end.
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              GetSecurityInfo(reader.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, NULL, NULL,
                              &dacl, NULL, &descriptor));
    // A NULL DACL is not an empty one: it grants everybody full access. It has to be ruled out
    // before AceCount is read through the pointer.
    ASSERT_TRUE(dacl != NULL);
    ASSERT_EQ(1u, dacl->AceCount);
    ACCESS_ALLOWED_ACE* ace = NULL;
    ASSERT_TRUE(GetAce(dacl, 0, reinterpret_cast<void**>(&ace)));
    EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, ace->Header.AceType);
    EXPECT_EQ(static_cast<ACCESS_MASK>(SYNCHRONIZE | MUTEX_MODIFY_STATE), ace->Mask);
    SID_IDENTIFIER_AUTHORITY worldAuthority = {SECURITY_WORLD_SID_AUTHORITY};
    PSID world = NULL;
    ASSERT_TRUE(AllocateAndInitializeSid(&worldAuthority, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0,
                                         &world));
    // SidStart is the first part of a SID stored inside the entry itself, so its address serves as
    // the pointer to the whole SID.
    EXPECT_TRUE(EqualSid(world, &ace->SidStart));
    FreeSid(world);
    LocalFree(descriptor);

    // A second open of the same name shares the object.
    CScopedHandle shared;
    ASSERT_TRUE(openStreamMutex(shared.slot(), "file", "f", "x", 1, name.c_str(), true, true));
    // Creating a mutex whose name exists succeeds and leaves this code as the last error. Another
    // API call between the open and this check could overwrite it.
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
}

TEST(StreamLock, NullHandleIsNotLocked) {
    // The slot pointer itself is valid here; it is the handle stored in it that is null. The lock
    // must then report that it holds nothing.
    HANDLE none = NULL;
    CLogStreamLock lock(&none, "console", "f", "x", 1, true, NULL);
    EXPECT_FALSE(lock.isLocked());
}

namespace {
// What another thread's immediate wait for the mutex gives (it releases what it takes).
DWORD waitFromAnotherThread(HANDLE mutex) {
    struct CProbe {
        static DWORD WINAPI run(LPVOID handle) {
            const DWORD wait = WaitForSingleObject(static_cast<HANDLE>(handle), 0);
            // Only the owning thread can release a mutex, so the probe has to do it before it
            // ends. Otherwise the next waiter would find the mutex abandoned.
            if (wait == WAIT_OBJECT_0) ReleaseMutex(static_cast<HANDLE>(handle));
            return wait;
        }
    };
    CScopedHandle probe(CreateThread(NULL, 0, &CProbe::run, mutex, 0, NULL));
    WaitForSingleObject(probe.get(), INFINITE);
    DWORD wait = 0;
    GetExitCodeThread(probe.get(), &wait);
    return wait;
}
}  // namespace

TEST(StreamLock, AbandonedMutexIsTaken) {
    CScopedHandle mutex;
    ASSERT_TRUE(openStreamMutex(mutex.slot(), "console", "f", "x", 1, "", false, true));
    CScopedHandle thread(CreateThread(NULL, 0, &takeAndEnd, mutex.get(), 0, NULL));
    // Once the thread has ended, the mutex is certain to be abandoned. The wait for an abandoned
    // mutex returns WAIT_ABANDONED, which still makes the waiter the owner, so the lock has to
    // count it as success.
    WaitForSingleObject(thread.get(), INFINITE);
    {
        CLogStreamLock lock(mutex.slot(), "console", "f", "x", 1, true, NULL);
        EXPECT_TRUE(lock.isLocked());
    }
    // Released exactly once: another thread can take it now.
    EXPECT_EQ(WAIT_OBJECT_0, waitFromAnotherThread(mutex.get()));
}

TEST(StreamLock, ReentrantForTheHoldingThread) {
    CScopedHandle mutex;
    ASSERT_TRUE(openStreamMutex(mutex.slot(), "file", "f", "x", 1, "", false, true));
    {
        CLogStreamLock outer(mutex.slot(), "file", "f", "x", 1, true, "a.log");
        // The second wait by the same thread succeeds at once and raises the ownership count to
        // two. Each lock has to release once when the block ends, the inner one first.
        CLogStreamLock inner(mutex.slot(), "file", "f", "x", 1, true, "a.log");
        EXPECT_TRUE(outer.isLocked());
        EXPECT_TRUE(inner.isLocked());
    }
    // If either destructor had failed to release, the count would still be above zero and the
    // other thread's wait would give WAIT_TIMEOUT.
    EXPECT_EQ(WAIT_OBJECT_0, waitFromAnotherThread(mutex.get()));
}

TEST(LayoutLine, GivenLineIsKeptAndEmptyLineGetsTheFixedLayout) {
    const CRecordOptions none;
    // A line that is already laid out comes back byte for byte, with its line end and without any
    // of the other arguments mixed in.
    EXPECT_EQ("given\r\n", layoutLine("given\r\n", "console", sampleTime(), "P.F", 12, 34, "fn",
                                      "src", 9, LOG_WARN, "text", none));
    std::string expected;
    formatFixedLineWithoutDate(expected, sampleTime(), "P.F", 12, 34, LOG_WARN, "text");
    // The time fills 12 characters, the ids start at column 13 and the level at column 23. The
    // literal pins the formatter's result, so the comparison below checks layoutLine against known
    // text and not just against another function.
    EXPECT_EQ("09:05:02.031 12/34     WARN  P.F: text\r\n", expected);
    EXPECT_EQ(expected, layoutLine("", "console", sampleTime(), "P.F", 12, 34, "fn", "src", 9,
                                   LOG_WARN, "text", none));
}

TEST(StreamNotice, GoesThroughTheStreamsOwnWrite) {
    CRecordingStream stream;
    writeStreamNotice(stream, "hello notice", "Creator::fn", "creator", 77);
    const std::vector<NTestSupport::CRecord> records = stream.records();
    // Stops the test here if the count is wrong, because the next line takes a reference to the
    // first record.
    ASSERT_EQ(1u, records.size());
    const NTestSupport::CRecord& r = records[0];
    // The notice passes an empty line, which leaves the layout to the stream. That is how the same
    // notice can appear in each stream's own form.
    EXPECT_EQ("", r.line);
    EXPECT_EQ("LOGGER", r.facility);
    EXPECT_EQ("Creator::fn", r.function);
    EXPECT_EQ("creator", r.file);
    EXPECT_EQ(77, r.sourceLine);
    EXPECT_EQ(LOG_INFO, r.level);
    EXPECT_EQ("hello notice", r.message);
    EXPECT_EQ(GetCurrentProcessId(), r.processId);
    EXPECT_EQ(GetCurrentThreadId(), r.threadId);
}

// ---------------------------------------------------------------- concrete streams

namespace {

// The DISABLED_ prefix keeps the child tests out of a normal run. These options enable them again
// and, with a test name appended straight after the equals sign, select just that one.
const char kChildFilter[] = "--gtest_also_run_disabled_tests --gtest_filter=";

std::string environmentValue(const char* name) {
    // getenv gives a null pointer for an unset variable, from which a std::string must not be
    // built.
    const char* value = getenv(name);
    return value ? value : "";
}

std::vector<std::string> splitLines(const std::string& bytes, const char* separator) {
    std::vector<std::string> lines;
    const size_t width = strlen(separator);
    size_t start = 0;
    // Empty pieces between two separators are kept, but a separator at the very end adds no empty
    // piece: "a\r\n\r\nb\r\n" gives "a", "" and "b". The separator must not be empty, or start
    // would never advance.
    for (size_t end; (end = bytes.find(separator, start)) != std::string::npos; start = end + width)
        lines.push_back(bytes.substr(start, end - start));
    if (start < bytes.size()) lines.push_back(bytes.substr(start));
    return lines;
}

bool writeThrough(CLogStream& stream, const std::string& line, const char* message,
                  int32_t level = LOG_INFO) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    // Passes the stream's result on unchanged. With an empty line the console and debugger streams
    // build the text from the facility, level and message given here; with a filled one they
    // output that line.
    return stream.write(line, now, "Child.Facility", GetCurrentProcessId(), GetCurrentThreadId(),
                        "Child::write", "child", 1, level, message, CRecordOptions());
}

std::string writeRawToStandardError(const std::string& text) {
    DWORD written = 0;
    // Writes past the streams and their mutex, without buffering, so the text lands in the
    // redirected file at the moment of the call and marks that point among the streams' lines.
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written,
              NULL);
    return text;
}

// Holds the process's console stream mutex (found by name) for a while and
// says so on standard error just before it lets go.
DWORD WINAPI holdConsoleMutex(LPVOID ready) {
    char name[64];
    _snprintf(name, sizeof name, "LogMutex_console_%08x", static_cast<unsigned>(GetCurrentProcessId()));
    CScopedHandle mutex(OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name));
    if (!mutex.valid() || WaitForSingleObject(mutex.get(), 5000) != WAIT_OBJECT_0) {
        // The event is set on failure too, because the test waits for it without a time limit. The
        // failure is reported through the exit code instead.
        SetEvent(static_cast<HANDLE>(ready));
        return 1;
    }
    SetEvent(static_cast<HANDLE>(ready));
    // Gives both writer threads time to start and to block on the mutex before it is released.
    Sleep(500);
    // Written while the mutex is still held, so a writer's line in front of this one would show
    // that the stream did not wait.
    writeRawToStandardError("holder releases\r\n");
    ReleaseMutex(mutex.get());
    return 0;
}

// Argument block of a writer thread. It owns neither pointer, so the block, the stream and the
// text must outlive the thread; the test waits for its threads before they go out of scope.
struct CWriterArgs {
    CLogStream* stream;
    const char* message;
};

DWORD WINAPI writeOneLine(LPVOID argument) {
    const CWriterArgs* args = static_cast<const CWriterArgs*>(argument);
    // Turns success into exit code 0, so that the writers and the mutex holder can be checked in
    // the same loop.
    return writeThrough(*args->stream, std::string(args->message) + "\r\n", args->message) ? 0 : 1;
}

}  // namespace

// Runs in a child whose standard error is a file (ConsoleStream.LinesLandInRedirectedStandardError).
TEST(Child, DISABLED_ConsoleLines) {
    {
        CLogStream_console first("Child::makeFirst", "child", 10);
        CLogStream_console second("Child::makeSecond", "child", 20);
        for (int i = 0; i < 200; ++i) {
            char text[32];
            _snprintf(text, sizeof text, "line %03d\r\n", i);
            // Even numbers go to the first stream and odd ones to the second. The parent expects
            // them in strict order, so a stream that held a line back would break the sequence.
            ASSERT_TRUE(writeThrough(i % 2 ? second : first, text, "unused"));
        }
        EXPECT_TRUE(writeThrough(first, "", "fallback text", LOG_WARN));

        // Both streams wait on the one mutex of the process.
        CScopedHandle ready(CreateEventA(NULL, TRUE, FALSE, NULL));
        CScopedHandle holder(CreateThread(NULL, 0, &holdConsoleMutex, ready.get(), 0, NULL));
        // The writers may start only when the holder owns the mutex; otherwise one of them could
        // write first and the order would prove nothing.
        WaitForSingleObject(ready.get(), INFINITE);
        CWriterArgs a = {&first, "first after holder"}, b = {&second, "second after holder"};
        CScopedHandle writerA(CreateThread(NULL, 0, &writeOneLine, &a, 0, NULL));
        CScopedHandle writerB(CreateThread(NULL, 0, &writeOneLine, &b, 0, NULL));
        const HANDLE threads[3] = {holder.get(), writerA.get(), writerB.get()};
        WaitForMultipleObjects(3, threads, TRUE, INFINITE);
        for (HANDLE thread : threads) {
            // Starts as a failure value, so a failed GetExitCodeThread is not taken for success.
            DWORD code = 1;
            GetExitCodeThread(thread, &code);
            EXPECT_EQ(0u, code);
        }
    }
    // Comes after the inner block, so the closing notices from both destructors are already
    // written.
    writeRawToStandardError("child done\r\n");
}

TEST(ConsoleStream, LinesLandInRedirectedStandardErrorInOrder) {
    NTestSupport::CTempDir dir;
    NTestSupport::CCapturedProcess child(
        "\"" + NTestSupport::selfPath() + "\" " + kChildFilter + "Child.DISABLED_ConsoleLines", dir.path());
    ASSERT_TRUE(child.started());
    // The child's exit code is 0 only if its own checks passed as well, so this covers the write
    // results and thread codes that the file cannot show.
    ASSERT_EQ(0u, child.wait(60000)) << child.standardOutput();

    const std::vector<std::string> lines = splitLines(child.standardError(), "\r\n");
    // Two opening notices, 200 numbered lines, one fallback line, the holder's line, two writer
    // lines, two closing notices and the final line: 2 + 200 + 1 + 1 + 2 + 2 + 1 = 209.
    ASSERT_EQ(209u, lines.size()) << child.standardError();
    // Opening notices in the fixed layout without date: "hh:mm:ss.mmm ids INFO  LOGGER: text".
    char ids[32];
    // The leading blank is the one after the 12-character time, so this text must be found at
    // position 12.
    _snprintf(ids, sizeof ids, " %lu/", child.processId());
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(NTestSupport::endsWith(lines[i], "INFO  LOGGER: Log to console started.")) << lines[i];
        EXPECT_EQ(12u, lines[i].find(ids)) << lines[i];
        EXPECT_EQ(23u, lines[i].find("INFO  LOGGER")) << lines[i];
    }
    for (int i = 0; i < 200; ++i) {
        char text[32];
        _snprintf(text, sizeof text, "line %03d", i);
        EXPECT_EQ(text, lines[2 + i]);
    }
    EXPECT_TRUE(NTestSupport::endsWith(lines[202], "WARN  Child.Facility: fallback text")) << lines[202];
    EXPECT_EQ("holder releases", lines[203]);
    // Both writers wait at the same time and Windows does not promise which gets the mutex first,
    // so either order is accepted.
    const bool writersAfterHolder =
        (lines[204] == "first after holder" && lines[205] == "second after holder") ||
        (lines[204] == "second after holder" && lines[205] == "first after holder");
    EXPECT_TRUE(writersAfterHolder) << lines[204] << " / " << lines[205];
    for (size_t i = 206; i < 208; ++i)
        EXPECT_TRUE(NTestSupport::endsWith(lines[i], "INFO  LOGGER: Log to console stopped.")) << lines[i];
    EXPECT_EQ("child done", lines[208]);
}

namespace {

std::string eventName(const char* stem, DWORD parent) {
    char name[64];
    _snprintf(name, sizeof name, "%s_%lu", stem, parent);
    return name;
}

CScopedHandle openNamedEvent(const char* variable) {
    // The rights cover both uses in the child: setting an event and waiting for one. The name
    // comes from the environment that the parent prepared.
    return CScopedHandle(OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE,
                                    environmentValue(variable).c_str()));
}

}  // namespace

// Runs in a child (ConsoleStream.WriteGivesUpWhenAnotherProcessHoldsTheMutex).
TEST(Child, DISABLED_ConsoleWriteTimesOut) {
    CScopedHandle ready = openNamedEvent("STREAMS_TEST_READY");
    CScopedHandle go = openNamedEvent("STREAMS_TEST_GO");
    CScopedHandle written = openNamedEvent("STREAMS_TEST_WRITTEN");
    ASSERT_TRUE(ready.valid() && go.valid() && written.valid());
    CLogStream_console stream("Child::makeConsole", "child", 40);
    // The stream's constructor has run, so its mutex exists and the parent can open it by name.
    // Signalling earlier would let the parent look for it too soon.
    SetEvent(ready.get());
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(go.get(), 30000));
    const bool result = writeThrough(stream, "blocked\r\n", "blocked");
    // Signalled before the stream is destroyed: the parent then releases the mutex, and the
    // destructor can still write its closing notice.
    SetEvent(written.get());
    EXPECT_FALSE(result);
}

TEST(ConsoleStream, WriteGivesUpWhenAnotherProcessHoldsTheMutex) {
    NTestSupport::CTempDir dir;
    const std::string childExe = dir.file("test_streams.exe");
    // The child runs from a copy in the temporary folder, which is where its logger.log is looked
    // for at the end.
    ASSERT_TRUE(NTestSupport::copyProgram(NTestSupport::selfPath(), childExe));
    const DWORD self = GetCurrentProcessId();
    const std::string readyName = eventName("StreamsTestReady", self);
    const std::string goName = eventName("StreamsTestGo", self);
    const std::string writtenName = eventName("StreamsTestWritten", self);
    // The events must exist before the child starts, since it only opens them. They are
    // manual-reset, so a signal stays set even if the other side begins to wait later.
    CScopedHandle ready(CreateEventA(NULL, TRUE, FALSE, readyName.c_str()));
    CScopedHandle go(CreateEventA(NULL, TRUE, FALSE, goName.c_str()));
    CScopedHandle written(CreateEventA(NULL, TRUE, FALSE, writtenName.c_str()));

    NTestSupport::CCapturedProcess child("\"" + childExe + "\" " + kChildFilter + "Child.DISABLED_ConsoleWriteTimesOut",
                                         dir.path(),
                                         {{"MURLOG_LOGGER_LOG", "1"},
                         {"STREAMS_TEST_READY", readyName},
                         {"STREAMS_TEST_GO", goName},
                         {"STREAMS_TEST_WRITTEN", writtenName}});
    ASSERT_TRUE(child.started());
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ready.get(), 30000));

    // This process takes the child's console mutex and keeps it past the 10 s wait.
    char name[64];
    // Built from the child's process id and not from this one, which would lead to this process's
    // own console mutex.
    _snprintf(name, sizeof name, "LogMutex_console_%08x", static_cast<unsigned>(child.processId()));
    CScopedHandle mutex(OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name));
    ASSERT_TRUE(mutex.valid()) << name;
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex.get(), 5000));
    SetEvent(go.get());
    const DWORD waited = WaitForSingleObject(written.get(), 60000);
    // Released before the result is checked, so a failed assertion does not leave the child
    // blocked when it writes its closing notice.
    ReleaseMutex(mutex.get());
    ASSERT_EQ(WAIT_OBJECT_0, waited);
    ASSERT_EQ(0u, child.wait(60000)) << child.standardOutput();

    const std::string err = child.standardError();
    EXPECT_EQ(std::string::npos, err.find("blocked")) << err;
    // The closing notice shows that the stream works again after the time-out, once the mutex is
    // free.
    EXPECT_NE(std::string::npos, err.find("Log to console stopped.")) << err;

    bool timeoutReported = false;
    for (const std::string& line : NTestSupport::decodableLogLines(dir.file("logger.log")))
        if (line.find("WARN  LOGGER: CLogStream_console mutex timeout") != std::string::npos &&
            NTestSupport::endsWith(line, "mutex timeout"))
            timeoutReported = true;
    EXPECT_TRUE(timeoutReported) << "logger.log lacks the time-out message";
}

// Runs in a child under dbgwatch (DebuggerStream.LinesAndBreaksReachTheDebugger).
namespace {
DWORD WINAPI breakFromThread(LPVOID) {
    char text[64];
    // The thread id goes into the text so that the parent can tell this thread's break-point from
    // others in the report.
    _snprintf(text, sizeof text, "breaking in thread %lu", GetCurrentThreadId());
    OutputDebugStringA(text);
    CLogStream_break stream;
    const bool result = writeThrough(stream, "ignored\r\n", "ignored");
    // The parent looks for "after break", so a true result would leave that entry missing.
    // Reaching this line also shows that the thread ran on after the break-point.
    OutputDebugStringA(result ? "break returned true" : "after break");
    return 0;
}
}  // namespace

TEST(Child, DISABLED_DebuggerLines) {
    {
        CLogStream_debugger stream("Child::makeDebugger", "child", 50);
        // The result is false even though the text reaches the debugger; delivery is checked by
        // the parent through the report.
        EXPECT_FALSE(writeThrough(stream, "debugger line\r\n", "unused"));
        EXPECT_FALSE(writeThrough(stream, "", "fallback text", LOG_WARN));
        CScopedHandle thread(CreateThread(NULL, 0, &breakFromThread, NULL, 0, NULL));
        WaitForSingleObject(thread.get(), INFINITE);
    }
    OutputDebugStringA("child done");
}

TEST(DebuggerStream, LinesAndBreaksReachTheDebugger) {
    NTestSupport::CTempDir dir;
    const std::string report = dir.file("report.txt");
    // dbgwatch gets the report's path first and then the command line of the child, which it runs
    // and records as one entry per line.
    const NTestSupport::CProcessResult result = NTestSupport::runProcess(
        "\"" + NTestSupport::selfDirectory() + "\\dbgwatch.exe\" \"" + report + "\" \"" +
            NTestSupport::selfPath() + "\" " + kChildFilter + "Child.DISABLED_DebuggerLines",
        dir.path(), {}, 120000);
    ASSERT_TRUE(result.started);
    ASSERT_EQ(0u, result.exitCode);
    const std::vector<std::string> entries = splitLines(NTestSupport::readFile(report), "\n");

    // The entries of interest, in order; others (the loader's own break-point,
    // the system's debug output) may come between them.
    size_t next = 0;
    std::string breakingThread;
    int breaksInThatThread = 0;
    // Moves one shared position forward only, which is what enforces the order. A found entry is
    // used up, so the next search starts after it. If nothing matches, the position stays at the
    // end and the later searches fail as well.
    const auto expectNext = [&](const std::function<bool(const std::string&)>& match, const char* what) {
        while (next < entries.size() && !match(entries[next])) ++next;
        EXPECT_LT(next, entries.size()) << "missing: " << what;
        return next < entries.size() ? entries[next++] : std::string();
    };
    expectNext([](const std::string& e) { return NTestSupport::endsWith(e, "INFO  LOGGER: Log to debugger started."); },
               "opening notice");
    expectNext([](const std::string& e) { return e == "OUT debugger line"; }, "laid-out line");
    const std::string fallback = expectNext(
        [](const std::string& e) { return NTestSupport::endsWith(e, "WARN  Child.Facility: fallback text"); }, "fallback");
    EXPECT_EQ(0u, fallback.find("OUT ")) << fallback;
    const std::string breaking =
        expectNext([](const std::string& e) { return e.find("OUT breaking in thread ") == 0; }, "thread");
    breakingThread = breaking.substr(strlen("OUT breaking in thread "));
    // The id is cut from the thread's own announcement: "OUT breaking in thread 312" leads to the
    // expected entry "BREAK 312".
    const std::string breakEntry = "BREAK " + breakingThread;
    expectNext([&](const std::string& e) { return e == breakEntry; }, "break-point");
    expectNext([](const std::string& e) { return e == "OUT after break"; }, "after break");
    expectNext([](const std::string& e) { return NTestSupport::endsWith(e, "INFO  LOGGER: Log to debugger stopped."); },
               "closing notice");
    expectNext([](const std::string& e) { return e == "OUT child done"; }, "end of child");
    expectNext([](const std::string& e) { return e == "EXIT 0"; }, "exit");
    // The ordered search would pass over a repeated break-point, so the entries are counted
    // separately; each match adds one.
    for (const std::string& e : entries) breaksInThatThread += e == breakEntry;
    EXPECT_EQ(1, breaksInThatThread);
}

TEST(BreakStream, WithoutDebuggerTheProcessGoesOn) {
    // The test means something only without a debugger, which would itself receive the
    // break-point.
    ASSERT_FALSE(IsDebuggerPresent());
    CLogStream_break stream;
    EXPECT_FALSE(writeThrough(stream, "line\r\n", "text"));
    EXPECT_FALSE(writeThrough(stream, "", "text", LOG_FATAL));
}

TEST(DebuggerStream, WriteIsAlwaysFalse) {
    CLogStream_debugger stream("DebuggerStream::test", "test_streams", 1);
    EXPECT_FALSE(writeThrough(stream, "to nobody\r\n", "text"));
    EXPECT_FALSE(writeThrough(stream, "", "text"));
}
