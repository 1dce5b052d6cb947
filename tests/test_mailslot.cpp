// Mailslot stream and the murloglisten tool, against real mailslots under the platform.
#include <windows.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "murlog/LogStream_mailslot.h"
#include "murlog/LoggerManager.h"
#include "tests/support/MailslotReceiver.h"
#include "tests/support/DecodedLog.h"
#include "tests/support/TestClock.h"
#include "tests/support/TestSupport.h"
#include "tools/murloglisten/MailslotRecord.h"

using NMurLogger::CLogStream_mailslot;
using NMurLogListen::CMailslotRecord;
using NTestSupport::CReceiverMailslot;

namespace {

// Buffer sizes the stream is expected to choose by destination: the larger for a mailslot on this
// machine, whose name starts with \\.\, the smaller for one on a named host or the * form. The
// size limits tests also compute their boundaries from kLocalBuffer, so it must match the
// library's own value.
const size_t kLocalBuffer = 20480;
const size_t kRemoteBuffer = 424;
const NMurLogger::CRecordOptions kNoOptions;

SYSTEMTIME fixedTime() {
    SYSTEMTIME time = {2024, 5, 3, 2, 12, 34, 56, 789};  // Thursday 2024-05-02 12:34:56.789
    return time;
}

// Packs the two halves of a FILETIME into one count of 100 ns ticks. No time zone conversion
// happens here, so a local wall clock goes in and comes out as that same local reading; the notice
// test relies on this.
uint64_t fileTimeOf(const SYSTEMTIME& time) {
    FILETIME fileTime;
    SystemTimeToFileTime(&time, &fileTime);
    return (static_cast<uint64_t>(fileTime.dwHighDateTime) << 32) | fileTime.dwLowDateTime;
}

const std::string& computerName() { return NMurLogger::CLoggerManager::instance().computerName(); }
const std::string& executableName() { return NMurLogger::CLoggerManager::instance().executableName(); }

// Constructing the stream already sends an opening notice to the receiver. Tests interested in
// later records must therefore take that notice out first, with read() or readAll(). The location
// arguments given here are the ones the opening notice is expected to carry.
boost::shared_ptr<CLogStream_mailslot> openStream(const CReceiverMailslot& receiver) {
    const std::string name = "MAILSLOT:" + receiver.slot();
    return boost::shared_ptr<CLogStream_mailslot>(
        new CLogStream_mailslot(name.c_str(), "Creator::make", "CreatorFile", 77));
}

// Sends one record with fixed time, ids, file, line and level, so that just the message, function
// and facility vary. The result is whatever write() returns, and false does not mean the send
// failed: the byte-for-byte test gets false and still receives the message.
bool writeRecord(CLogStream_mailslot& stream, const std::string& message,
                 const char* function = "Caller::run", const char* facility = "test_mailslot.Unit") {
    return stream.write("a laid-out line that is not sent", fixedTime(), facility, 4321, 8765,
                        function, "CallerFile", 99, NMurLogger::LOG_WARN, message.c_str(), kNoOptions);
}

// Parses a message that should be well formed. The check is non-fatal, so on a parse error the
// test is marked failed but goes on with whatever the parser left in the record, which was zeroed
// beforehand.
CMailslotRecord decode(const std::string& message) {
    CMailslotRecord record = CMailslotRecord();
    EXPECT_EQ(NMurLogListen::PARSE_OK, NMurLogListen::parseRecordMessage(message.data(), message.size(), record))
        << "message of " << message.size() << " bytes";
    return record;
}

// Size of a record message without its message text. The 52 is thirteen 4-byte numbers: tag, two
// time halves, five text lengths, line, process id, thread id, level and the message length. Each
// text adds its own bytes and no terminator.
size_t fixedPartOf(const char* facility, const char* function, const char* file) {
    return 52 + computerName().size() + executableName().size() + strlen(facility) + strlen(function) +
           strlen(file);
}

// Little-endian builder for hand-made messages.
class CMessageBuilder {
public:
    // Appends the low byte first whatever the host byte order: 0x00010000 becomes the bytes 00 00
    // 01 00.
    CMessageBuilder& u32(uint32_t value) {
        for (int i = 0; i < 4; ++i) m_bytes += static_cast<char>((value >> (8 * i)) & 0xff);
        return *this;
    }
    // A text is a 4-byte length followed by its bytes, with no terminating zero, so "HOST" takes 8
    // bytes.
    CMessageBuilder& text(const std::string& value) {
        u32(static_cast<uint32_t>(value.size()));
        m_bytes += value;
        return *this;
    }
    CMessageBuilder& raw(const std::string& value) {
        m_bytes += value;
        return *this;
    }
    const std::string& bytes() const { return m_bytes; }

private:
    std::string m_bytes;
};

// A well-formed record: facility "App.Mod", level 7, line 42, pid 10, tid 20.
std::string handMadeRecord(const std::string& message, uint32_t tag = NMurLogListen::kRecordTag) {
    // The time travels as two 32-bit halves, low half first. With the texts used below, everything
    // but the message comes to 52 + 30 = 82 bytes, so a record for "hello" has 87. The malformed
    // cases cut and patch at offsets that follow from this layout.
    const uint64_t time = fileTimeOf(fixedTime());
    return CMessageBuilder()
        .u32(tag).u32(static_cast<uint32_t>(time)).u32(static_cast<uint32_t>(time >> 32))
        .text("HOST").text("app").text("App.Mod").text("NApp::run").text("AppFile")
        .u32(42).u32(10).u32(20).u32(7).text(message)
        .bytes();
}

// Reads from the highest byte down to rebuild a little-endian number. The cast to unsigned char
// keeps bytes of 0x80 and above from being sign-extended, and at() throws on a message that is too
// short, which fails the test instead of reading past its end.
uint32_t u32At(const std::string& bytes, size_t offset) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes.at(offset + i));
    return value;
}

// Replaces the stream's send call for one test.
class CWriteSeam {
public:
    // The send function is static to the class, so the replacement applies to every stream in the
    // process while this object lives. The swap returns the function used before, which is kept so
    // that it can be put back.
    explicit CWriteSeam(CLogStream_mailslot::CWriteFunction function)
        : m_previous(CLogStream_mailslot::replaceWriteFunction(function)) {}
    // Restoring in the destructor also covers a test that returns early from a failed ASSERT;
    // otherwise the following tests would go on using the fake send.
    ~CWriteSeam() { CLogStream_mailslot::replaceWriteFunction(m_previous); }

private:
    CLogStream_mailslot::CWriteFunction m_previous;
};

volatile LONG s_failedWrites = 0;
// Error the fake send reports; a test sets it before writing.
DWORD s_failureCode = 0;

// Has the signature of WriteFile so it can stand in for it. It counts the attempt, reports zero
// bytes written and sets the error last, so that nothing done here can overwrite the code the
// stream will read.
BOOL WINAPI failingWrite(HANDLE, LPCVOID, DWORD, LPDWORD written, LPOVERLAPPED) {
    InterlockedIncrement(&s_failedWrites);
    if (written) *written = 0;
    SetLastError(s_failureCode);
    return FALSE;
}

}  // namespace

// ---------------------------------------------------------------- names

struct CNameCase {
    const char* streamName;
    const char* mailslotName;
    // Expected send buffer size for the mailslot name, not for the stream name.
    size_t bufferSize;
};

TEST(MailslotName, StreamNamesGiveMailslotNamesAndBufferSizes) {
    const CNameCase cases[] = {
        {"MAILSLOT://logsrv/apps/x", "\\\\logsrv\\mailslot\\apps\\x", kRemoteBuffer},
        {"MAILSLOT://logsrv", "\\\\logsrv\\mailslot\\MurLog", kRemoteBuffer},
        {"MAILSLOT://*", "\\\\*\\mailslot\\MurLog", kRemoteBuffer},
        {"MAILSLOT:viewer", "\\\\.\\mailslot\\viewer", kLocalBuffer},
        {"MAILSLOT:/viewer", "\\\\.\\mailslot\\viewer", kLocalBuffer},
        {"MAILSLOT:apps/x", "\\\\.\\mailslot\\apps\\x", kLocalBuffer},
        {"MAILSLOT", "\\\\.\\mailslot\\MurLog", kLocalBuffer},
        {"MAILSLOT:", "\\\\.\\mailslot\\MurLog", kLocalBuffer},
        {"MAILSLOT:/", "\\\\.\\mailslot\\MurLog", kLocalBuffer},
        // The character at 8 is dropped whatever it is.
        {"MAILSLOTviewer", "\\\\.\\mailslot\\iewer", kLocalBuffer},
        {"MAILSLOT#viewer", "\\\\.\\mailslot\\viewer", kLocalBuffer},
        {"MAILSLOT#//logsrv/x", "\\\\logsrv\\mailslot\\x", kRemoteBuffer},
        {"MAILSLOT:/", "\\\\.\\mailslot\\MurLog", kLocalBuffer},
        // Too short or empty: no name, and the open then fails.
        {"MAILSLO", "", kRemoteBuffer},
        {"", "", kRemoteBuffer},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const std::string name = CLogStream_mailslot::makeMailslotName(cases[i].streamName, "f", "file", 1);
        EXPECT_EQ(cases[i].mailslotName, name) << cases[i].streamName;
        // The size is derived from the finished mailslot name. An empty name does not start with
        // the local prefix and so is expected to give the smaller size.
        EXPECT_EQ(cases[i].bufferSize, CLogStream_mailslot::sendBufferSizeFor(name)) << cases[i].streamName;
    }
    // A null stream name is treated like an empty one.
    EXPECT_EQ("", CLogStream_mailslot::makeMailslotName(NULL, "f", "file", 1));
}

// Covers both ways an open can fail: a well-formed name for which no mailslot exists, and names
// too short to yield a mailslot name at all. Both must surface as the same exception.
TEST(MailslotStream, MissingMailslotRaisesFileOpenFailure) {
    const std::string name = "MAILSLOT:" + NTestSupport::uniqueMailslotSlot("murlog_absent");
    const char* names[] = {name.c_str(), "MAILSLO", ""};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
        try {
            CLogStream_mailslot stream(names[i], "f", "file", 1);
            // Reached only when the constructor did not throw. The exception is a plain
            // std::string, so the handler below has to catch that type and not std::exception.
            ADD_FAILURE() << "opened " << names[i];
        } catch (const std::string& reason) {
            EXPECT_EQ("File Open failure", reason) << names[i];
        }
    }
}

// ---------------------------------------------------------------- messages

TEST(MailslotStream, RecordMessageLaidOutByteForByte) {
    CReceiverMailslot receiver;
    ASSERT_TRUE(receiver.valid());
    boost::shared_ptr<CLogStream_mailslot> stream = openStream(receiver);
    EXPECT_EQ(receiver.fullName(), stream->getMailslotName());
    EXPECT_EQ(kLocalBuffer, stream->getBufferSize());
    std::string opening, message;
    // Takes out the opening notice, so that the next read returns the record under test.
    ASSERT_TRUE(receiver.read(opening));

    // False is the normal result here; that the record was sent is shown by the read that follows.
    EXPECT_FALSE(writeRecord(*stream, "disk is full"));
    ASSERT_TRUE(receiver.read(message));

    const std::string& computer = computerName();
    const std::string& process = executableName();
    ASSERT_FALSE(process.empty());
    // Both names depend on the machine and the program, so all later offsets are computed from
    // their lengths. With c = 4 and p = 3 the process length sits at 20, its text at 24 and the
    // facility length at 27.
    const size_t c = computer.size(), p = process.size();
    const uint64_t time = fileTimeOf(fixedTime());
    EXPECT_EQ(0x00010000u, u32At(message, 0));
    EXPECT_EQ(static_cast<uint32_t>(time), u32At(message, 4));
    EXPECT_EQ(static_cast<uint32_t>(time >> 32), u32At(message, 8));
    EXPECT_EQ(c, u32At(message, 12));
    EXPECT_EQ(computer, message.substr(16, c));
    EXPECT_EQ(p, u32At(message, 16 + c));
    EXPECT_EQ(process, message.substr(20 + c, p));
    // Start of the facility: 16 bytes up to the computer name, c for the name, 4 for the process
    // length and p for its text.
    size_t at = 20 + c + p;
    const char* texts[] = {"test_mailslot.Unit", "Caller::run", "CallerFile"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(strlen(texts[i]), u32At(message, at));
        EXPECT_EQ(texts[i], message.substr(at + 4, strlen(texts[i])));
        // Steps over the length and the text, so that after the third round the offset points at
        // the line number.
        at += 4 + strlen(texts[i]);
    }
    EXPECT_EQ(99u, u32At(message, at));
    EXPECT_EQ(4321u, u32At(message, at + 4));
    EXPECT_EQ(8765u, u32At(message, at + 8));
    // LOG_WARN goes out as 5.
    EXPECT_EQ(5u, u32At(message, at + 12));
    EXPECT_EQ(12u, u32At(message, at + 16));
    // Taking everything to the end also proves that no terminator or padding follows the text.
    EXPECT_EQ("disk is full", message.substr(at + 20));
    EXPECT_EQ(fixedPartOf(texts[0], texts[1], texts[2]) + 12, message.size());
}

TEST(MailslotStream, NoticesArriveAsRecordsWithTheirLocations) {
    CReceiverMailslot receiver;
    ASSERT_TRUE(receiver.valid());
    const SYSTEMTIME now = NTestSupport::localTime(2031, 5, 6, 7, 8, 9, 10);
    {
        // The clock stays fixed for the whole inner block, because both notices take their time
        // from it: one is sent by the constructor and the other by the destructor.
        const NTestSupport::CTestClock clock(now);
        openStream(receiver).reset();  // opened and closed
    }
    // Both notices are still waiting although the stream is gone, since the mailslot belongs to
    // the receiver.
    std::vector<std::string> messages = receiver.readAll();
    ASSERT_EQ(2u, messages.size());

    const CMailslotRecord opened = decode(messages[0]);
    const CMailslotRecord closed = decode(messages[1]);
    EXPECT_EQ("Log Mailslot opened.", opened.message);
    EXPECT_EQ("Creator::make", opened.function);
    EXPECT_EQ("CreatorFile", opened.file);
    EXPECT_EQ(77, opened.line);
    EXPECT_EQ("Log Mailslot closed.", closed.message);
    EXPECT_EQ("NMurLogger::CLogStream_mailslot::~CLogStream_mailslot", closed.function);
    EXPECT_EQ("LogStream_mailslot", closed.file);
    // The closing notice names the destructor as its place, not the code that created the stream.
    // These literals must follow the location the library reports.
    EXPECT_EQ(184, closed.line);
    const CMailslotRecord* notices[] = {&opened, &closed};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ("LOGGER", notices[i]->facility);
        EXPECT_EQ(7, notices[i]->level);
        EXPECT_EQ(GetCurrentProcessId(), notices[i]->processId);
        EXPECT_EQ(GetCurrentThreadId(), notices[i]->threadId);
        EXPECT_EQ(computerName(), notices[i]->computer);
        EXPECT_EQ(executableName(), notices[i]->process);
        // The framework's local wall clock, not UTC.
        EXPECT_EQ(fileTimeOf(now), notices[i]->fileTime);
    }
}

TEST(MailslotStream, LongMessageIsCutToTheRoomLeft) {
    CReceiverMailslot receiver;
    ASSERT_TRUE(receiver.valid());
    boost::shared_ptr<CLogStream_mailslot> stream = openStream(receiver);
    receiver.readAll();
    // Bytes left for the message text. The three texts take 39 bytes; if the computer and
    // executable names took 20 together, the fixed part would be 52 + 39 + 20 = 111 and the room
    // 20369.
    const size_t room = kLocalBuffer - fixedPartOf("test_mailslot.Unit", "Caller::run", "CallerFile");
    // One byte below the limit, exactly at it, one above and far above it.
    const size_t lengths[] = {room - 1, room, room + 1, 30000};
    for (size_t i = 0; i < sizeof lengths / sizeof lengths[0]; ++i) {
        std::string text(lengths[i], 'x');
        // A running alphabet instead of a single letter makes text that was shifted or taken from
        // the wrong place show up in the comparison.
        for (size_t j = 0; j < text.size(); ++j) text[j] = static_cast<char>('a' + j % 26);
        writeRecord(*stream, text);
        std::string message;
        ASSERT_TRUE(receiver.read(message)) << lengths[i];
        const CMailslotRecord record = decode(message);
        const size_t sent = lengths[i] < room ? lengths[i] : room;
        EXPECT_EQ(text.substr(0, sent), record.message) << lengths[i];
        // The message fills the buffer exactly from the limit upwards; one byte less of text gives
        // 20479 bytes.
        EXPECT_EQ(sent == room ? kLocalBuffer : kLocalBuffer - 1, message.size()) << lengths[i];
    }
}

TEST(MailslotStream, FixedPartLongerThanTheBufferIsNotSent) {
    CReceiverMailslot receiver;
    ASSERT_TRUE(receiver.valid());
    boost::shared_ptr<CLogStream_mailslot> stream = openStream(receiver);
    receiver.readAll();
    // Longest function name whose fixed part still fits. The empty function passed here leaves its
    // own length out, so the result is what remains for it.
    const size_t limit = kLocalBuffer - fixedPartOf("test_mailslot.Unit", "", "CallerFile");
    // One byte of function name too many, then exactly filling the buffer.
    const std::string tooLong(limit + 1, 'f');
    EXPECT_FALSE(writeRecord(*stream, "lost", tooLong.c_str()));
    // A record whose fixed part does not fit is dropped whole, with no shortened form sent in its
    // place.
    EXPECT_EQ(0u, receiver.pendingCount());

    const std::string fitting(limit, 'f');
    // The fixed part is now 20480 bytes, leaving no room for text: the record still goes out, with
    // a message length of 0.
    writeRecord(*stream, "cut away", fitting.c_str());
    std::string message;
    ASSERT_TRUE(receiver.read(message));
    EXPECT_EQ(kLocalBuffer, message.size());
    EXPECT_EQ("", decode(message).message);
    // Dropping an oversized record must not switch the stream off, unlike the network error tested
    // further down.
    EXPECT_TRUE(stream->isSending());
}

// ---------------------------------------------------------------- diagnostic log

namespace {
// Tells the child that it is the child and, at the same time, which slot name to use.
const char kChildVariable[] = "MURLOG_MAILSLOT_CHILD";

// GetEnvironmentVariableA returns 0 for an unset variable and the required size, terminator
// included, when the buffer is too small. Comparing with the buffer size turns both into an empty
// string: 255 characters fit, while 256 give 257 and are rejected.
std::string environmentValue(const char* name) {
    char value[256] = {0};
    const DWORD size = GetEnvironmentVariableA(name, value, sizeof value);
    return size < sizeof value ? std::string(value, size) : std::string();
}

// Searches for a part of a line, because the expected texts stop before the variable error code.
bool anyLineHas(const std::vector<std::string>& lines, const std::string& text) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return true;
    return false;
}
}  // namespace

// Runs only as the child of the test below, with the diagnostic log switched on.
TEST(MailslotDiagnostics, ChildMeetsEveryFailure) {
    // The slot name comes from the parent, which needs it to predict the names in the log lines.
    // An ordinary run of the whole program has no such variable and skips.
    const std::string slot = environmentValue(kChildVariable);
    if (slot.empty()) GTEST_SKIP() << "runs as a child process only";
    CReceiverMailslot receiver(slot);
    ASSERT_TRUE(receiver.valid());
    boost::shared_ptr<CLogStream_mailslot> stream = openStream(receiver);
    receiver.readAll();
    // The function name alone fills the buffer, so the fixed part cannot fit.
    const std::string tooLong(kLocalBuffer, 'f');
    EXPECT_FALSE(writeRecord(*stream, "lost", tooLong.c_str()));
    EXPECT_EQ(0u, receiver.pendingCount());
    const std::string absent = "MAILSLOT:" + slot + "_absent";
    const char* unopenable[] = {absent.c_str(), "MAILSLO", ""};
    // Each failed open has to throw, and it also leaves the log lines that the parent looks for
    // afterwards.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_THROW(CLogStream_mailslot(unopenable[i], "Creator::make", "CreatorFile", 77), std::string);
}

TEST(MailslotDiagnostics, FailuresReachTheDiagnosticLog) {
    NTestSupport::CTempDir directory;
    // The copy runs from a directory of its own, which is also its working directory, so that
    // logger.log is created there and holds nothing from other runs.
    const std::string copy = directory.file("mailslot_child.exe");
    ASSERT_TRUE(NTestSupport::copyProgram(NTestSupport::selfPath(), copy));
    const std::string slot = NTestSupport::uniqueMailslotSlot("murlog_diag");
    std::map<std::string, std::string> environment;
    environment["MURLOG_LOGGER_LOG"] = "1";
    environment[kChildVariable] = slot;
    const NTestSupport::CProcessResult result = NTestSupport::runProcess(
        "\"" + copy + "\" --gtest_filter=MailslotDiagnostics.ChildMeetsEveryFailure", directory.path(),
        environment);
    ASSERT_TRUE(result.started);
    // An exit code of 0 is not proof enough, because a skipped child test gives it too. The log
    // lines checked below show that the failures really happened.
    EXPECT_EQ(0u, result.exitCode);

    const std::vector<std::string> lines = NTestSupport::decodableLogLines(directory.file("logger.log"));
    // Fragments in the order the child provokes them, though only their presence is checked. The
    // open failures end at "(0x" because the error code follows, and the last one has two blanks
    // because the mailslot name between them is empty.
    const std::string expected[] = {
        "CLogStream_mailslot sendbuffer too short \\\\.\\mailslot\\" + slot + ".",
        "CLogStream_mailslot open log mailslot \\\\.\\mailslot\\" + slot + "_absent failed.(0x",
        "CLogStream_mailslot invalid name.",
        "CLogStream_mailslot no name.",
        "CLogStream_mailslot open log mailslot  failed.(0x",
    };
    for (size_t i = 0; i < sizeof expected / sizeof expected[0]; ++i)
        EXPECT_TRUE(anyLineHas(lines, expected[i])) << expected[i] << " in " << lines.size() << " lines";
}

// ---------------------------------------------------------------- stopping

TEST(MailslotStream, LostNetworkPathStopsSendingOtherFailuresDoNot) {
    // Three writes are attempted per case. Error 53 switches the stream off at the first one, so
    // the send function is called once; after the other errors the stream keeps trying and all
    // three calls arrive.
    const struct {
        DWORD error;
        bool stillSending;
        LONG callsAfterThreeWrites;
    } cases[] = {{53, false, 1}, {ERROR_ACCESS_DENIED, true, 3}, {ERROR_SEM_TIMEOUT, true, 3}};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        // Every case needs a new stream, since a stopped one stays stopped.
        CReceiverMailslot receiver;
        ASSERT_TRUE(receiver.valid());
        boost::shared_ptr<CLogStream_mailslot> stream = openStream(receiver);
        receiver.readAll();
        {
            // Installed after the stream is open and its notice has been read, so that the
            // failures hit the three test records and nothing else. The inner block puts the real
            // send back before the final write.
            CWriteSeam seam(&failingWrite);
            s_failureCode = cases[i].error;
            s_failedWrites = 0;
            for (int n = 0; n < 3; ++n) EXPECT_FALSE(writeRecord(*stream, "unreachable"));
            EXPECT_EQ(cases[i].callsAfterThreeWrites, s_failedWrites) << cases[i].error;
            EXPECT_EQ(cases[i].stillSending, stream->isSending()) << cases[i].error;
        }
        // With the real send back, a stopped stream stays silent (its closing notice too).
        writeRecord(*stream, "after");
        // Closing before counting brings the closing notice in: a stream that still sends delivers
        // "after" and the notice, two messages, and a stopped one delivers neither.
        stream.reset();
        EXPECT_EQ(cases[i].stillSending ? 2u : 0u, receiver.readAll().size()) << cases[i].error;
    }
}

// ---------------------------------------------------------------- threads

namespace {
// The stream is borrowed, not owned. Both it and the argument object must outlive the thread that
// uses them.
struct CWriterArgs {
    CLogStream_mailslot* stream;
    int index;
};
const int kWriters = 4;
const int kRecordsPerWriter = 250;

DWORD WINAPI writerMain(void* parameter) {
    // The four writers send 40, 77, 114 and 151 letters of A, B, C and D.
    const CWriterArgs* args = static_cast<CWriterArgs*>(parameter);
    // Lengths differ per writer so a torn buffer shows in the decoded texts.
    const std::string text(40 + args->index * 37, static_cast<char>('A' + args->index));
    for (int n = 0; n < kRecordsPerWriter; ++n) writeRecord(*args->stream, text);
    return 0;
}
}  // namespace

TEST(MailslotStream, ConcurrentWritersSendWholeRecords) {
    CReceiverMailslot receiver;
    ASSERT_TRUE(receiver.valid());
    boost::shared_ptr<CLogStream_mailslot> stream = openStream(receiver);
    receiver.readAll();
    CWriterArgs args[kWriters];
    std::vector<HANDLE> threads;
    for (int i = 0; i < kWriters; ++i) {
        args[i].stream = stream.get();
        args[i].index = i;
        threads.push_back(CreateThread(NULL, 0, &writerMain, &args[i], 0, NULL));
        ASSERT_TRUE(threads.back() != NULL);
    }
    // Read while the writers run: a receiver that does not read may hold writers up.
    std::vector<std::string> messages;
    const size_t expected = static_cast<size_t>(kWriters * kRecordsPerWriter);
    std::string message;
    // Unsigned subtraction gives the right elapsed time even when the tick counter wraps during
    // the test. The limit of 60 seconds keeps lost records from hanging the run.
    for (const DWORD start = GetTickCount(); messages.size() < expected && GetTickCount() - start < 60000;) {
        if (receiver.read(message)) messages.push_back(message);
        else Sleep(1);
    }
    // TRUE waits for all threads together, so WAIT_OBJECT_0 means that every writer has finished.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(kWriters, &threads[0], TRUE, 60000));
    for (size_t i = 0; i < threads.size(); ++i) CloseHandle(threads[i]);
    ASSERT_EQ(expected, messages.size());
    // Checked once the writers are done, so a record sent twice would still be found here.
    EXPECT_EQ(0u, receiver.pendingCount());

    int perWriter[kWriters] = {0};
    for (size_t i = 0; i < messages.size(); ++i) {
        const CMailslotRecord record = decode(messages[i]);
        ASSERT_FALSE(record.message.empty());
        // The first letter identifies the writer. The emptiness check before it and the range
        // check after it keep a damaged record from causing an invalid index.
        const int writer = record.message[0] - 'A';
        ASSERT_TRUE(writer >= 0 && writer < kWriters);
        // Comparing the complete text exposes a wrong length as well as letters mixed in from
        // another writer.
        ASSERT_EQ(std::string(40 + writer * 37, static_cast<char>('A' + writer)), record.message);
        ++perWriter[writer];
    }
    for (int i = 0; i < kWriters; ++i) EXPECT_EQ(kRecordsPerWriter, perWriter[i]);
}

// ---------------------------------------------------------------- record decoding

TEST(MailslotRecord, MalformedMessagesAreRecognised) {
    const std::string good = handMadeRecord("hello");
    std::string longComputer = good;
    longComputer[12] = static_cast<char>(0xe8);  // computer length 1000
    longComputer[13] = 0x03;
    // Replaces the 4-byte message length and the 5 bytes of "hello" by a huge length with no text
    // behind it. The result has 82 bytes, and 82 + 0xffffffff wraps to 81 in 32 bits, so a bounds
    // check that adds in 32 bits would wrongly accept it.
    std::string hugeMessage = good.substr(0, good.size() - 5 - 4) + CMessageBuilder().u32(0xffffffffu).bytes();
    const struct {
        std::string bytes;
        NMurLogListen::EParseResult result;
    } cases[] = {
        {good, NMurLogListen::PARSE_OK},
        {good.substr(0, 10), NMurLogListen::PARSE_TOO_SHORT},
        {std::string(), NMurLogListen::PARSE_TOO_SHORT},
        {handMadeRecord("hello", 0x00020000), NMurLogListen::PARSE_BAD_TAG},
        {longComputer, NMurLogListen::PARSE_LENGTH_OVERRUN},
        {hugeMessage, NMurLogListen::PARSE_LENGTH_OVERRUN},
        {good.substr(0, good.size() - 1), NMurLogListen::PARSE_LENGTH_OVERRUN},
        {good + "xyz", NMurLogListen::PARSE_TRAILING_BYTES},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        CMailslotRecord record;
        // Copy into an exact-size buffer so reading past the end would be caught by tools.
        std::vector<char> exact(cases[i].bytes.begin(), cases[i].bytes.end());
        // An empty vector has no element to take the address of, so the empty case passes NULL
        // with size 0, which the parser must answer with PARSE_TOO_SHORT.
        EXPECT_EQ(cases[i].result,
                  NMurLogListen::parseRecordMessage(exact.empty() ? NULL : &exact[0], exact.size(), record))
            << "case " << i;
    }
}

TEST(MailslotRecord, LineAndJsonForms) {
    // The text mixes a quote, a backslash, a newline and a control byte. The line form escapes
    // just the last two, keeping a record on one line; JSON escapes all four. The explicit length
    // of 13 covers the whole literal.
    CMailslotRecord record = decode(handMadeRecord(std::string("say \"hi\"\\ok\n\x01", 13)));
    EXPECT_EQ("2024-05-02 12:34:56.789 HOST app 10/20 INFO  App.Mod say \"hi\"\\ok\\n\\x01 "
              "[NApp::run AppFile(42)]",
              NMurLogListen::formatRecordLine(record));
    EXPECT_EQ("{\"time\":\"2024-05-02T12:34:56.789\",\"computer\":\"HOST\",\"process\":\"app\","
              "\"pid\":10,\"tid\":20,\"level\":7,\"levelName\":\"INFO\",\"facility\":\"App.Mod\","
              "\"message\":\"say \\\"hi\\\"\\\\ok\\n\\u0001\",\"function\":\"NApp::run\","
              "\"file\":\"AppFile\",\"line\":42}",
              NMurLogListen::formatRecordJson(record));

    // 8-bit texts are read in the ANSI code page and leave as \u escapes.
    record.message = "caf\xe9";
    wchar_t wide[8] = {0};
    // The expected escape is computed with the system's own code page instead of being written
    // down, as byte 0xe9 means different characters in different pages. Four wide characters
    // confirm one per byte.
    ASSERT_EQ(4, MultiByteToWideChar(CP_ACP, 0, "caf\xe9", 4, wide, 8));
    char expected[16];
    _snprintf(expected, sizeof expected, "caf\\u%04x", static_cast<unsigned>(wide[3]));
    // _snprintf leaves out the terminator when the output fills the buffer.
    expected[sizeof expected - 1] = '\0';
    EXPECT_NE(std::string::npos, NMurLogListen::formatRecordJson(record).find(
                                     std::string("\"message\":\"") + expected + "\""));
    // A level without a name is shown as its number, padded to the same width of five as the
    // names, and as null in JSON.
    record.level = 11;
    EXPECT_NE(std::string::npos, NMurLogListen::formatRecordLine(record).find(" L11   App.Mod "));
    EXPECT_NE(std::string::npos, NMurLogListen::formatRecordJson(record).find("\"levelName\":null"));
}

// C1 controls, alone and in their UTF-8 form, reach no terminal: an 8-bit CSI
// (0x9b) or its UTF-8 form (c2 9b) would start an escape sequence.
TEST(MailslotRecord, LineFormEscapesC1Controls) {
    const struct {
        std::string message;
        std::string shown;
    } cases[] = {
        {"a\x9b" "2Jb", "a\\x9b2Jb"},
        {"a\xc2\x9b" "2Jb", "a\\xc2\\x9b2Jb"},
        {"\x80\x9f\x85", "\\x80\\x9f\\x85"},
        {"\xc2\xa0\xc2", "\xc2\xa0\xc2"},  // no C1: kept as it is
        {"\x1b[31m\x7f", "\\x1b[31m\\x7f"},
    };
    ASSERT_FALSE(IsDBCSLeadByte(0x9b)) << "the cases assume a single-byte ANSI code page";
    for (const auto& c : cases) {
        // The fields are replaced after decoding a plain record, so the formatter is tested on its
        // own. Facility and message get the same text because both must be escaped.
        CMailslotRecord record = decode(handMadeRecord("x"));
        record.message = c.message;
        record.facility = c.message;
        const std::string line = NMurLogListen::formatRecordLine(record);
        EXPECT_NE(std::string::npos, line.find(" " + c.shown + " " + c.shown + " [")) << line;
    }
}

// ---------------------------------------------------------------- listener

namespace {

// Found relative to the test program, so the build's folder layout must keep tools next to the
// tests' folder.
std::string listenerPath() { return NTestSupport::selfDirectory() + "\\..\\tools\\murloglisten.exe"; }

struct CListenerRun {
    DWORD exitCode;
    std::vector<std::string> output;
    std::vector<std::string> errors;
};

// Starts the listener on a fresh mailslot, lets `feed` send to it, and collects its output.
template <typename Feed>
CListenerRun runListener(const std::string& options, Feed feed) {
    const std::string slot = NTestSupport::uniqueMailslotSlot("murlog_listen");
    const std::string fullName = "\\\\.\\mailslot\\" + slot;
    NTestSupport::CTempDir directory;
    // The slot name comes after the options. The listener owns the mailslot, so this side has to
    // open it for writing and cannot create it.
    NTestSupport::CCapturedProcess listener("\"" + listenerPath() + "\" " + options + " " + slot,
                                            directory.path());
    CListenerRun run = {~0u};
    EXPECT_TRUE(listener.started());
    NMurLogger::CScopedHandle mailslot(NTestSupport::openMailslotForWriting(fullName, 20000));
    EXPECT_TRUE(mailslot.valid()) << fullName;
    // Without a usable handle nothing is sent, and the listener then ends by the --timeout that
    // each test passes.
    if (mailslot.valid()) feed(mailslot.get(), slot);
    // Waiting comes before collecting, so that the output is complete.
    run.exitCode = listener.wait(30000);
    run.output = NTestSupport::splitLines(listener.standardOutput());
    run.errors = NTestSupport::splitLines(listener.standardError());
    return run;
}

// One WriteFile call makes one mailslot message. Going round the stream class allows messages that
// it would not produce.
void sendRaw(HANDLE mailslot, const std::string& bytes) {
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(mailslot, bytes.data(), static_cast<DWORD>(bytes.size()), &written, NULL));
}

}  // namespace

TEST(MurLogListen, PrintsRecordsAndSkipsMalformedMessages) {
    const std::string good = handMadeRecord("from the hand");
    // The four have 10, 83, 92 and 98 bytes. As the sizes differ, each report can be matched to
    // its message.
    const std::string malformed[] = {good.substr(0, 10), handMadeRecord("x", 0x12345678),
                                     good.substr(0, good.size() - 3), good + "xyz"};
    // Malformed messages count too: four of them plus the opening notice, one record and the
    // closing notice make the 7 after which the listener ends.
    CListenerRun run = runListener("--count 7 --timeout 20000", [&](HANDLE mailslot, const std::string& slot) {
        sendRaw(mailslot, malformed[0]);
        {
            const std::string name = "MAILSLOT:" + slot;
            // The inner block destroys the stream before the remaining malformed messages go out,
            // so its closing notice has a fixed place in the order.
            CLogStream_mailslot stream(name.c_str(), "Creator::make", "CreatorFile", 77);
            writeRecord(stream, "from the stream");
        }
        for (size_t i = 1; i < 4; ++i) sendRaw(mailslot, malformed[i]);
    });
    EXPECT_EQ(0u, run.exitCode);
    // The stream runs in this process and on this thread, so its notices carry these ids, whereas
    // the written record has the fixed 4321/8765.
    const std::string who = computerName() + " " + executableName() + " " +
                            std::to_string(GetCurrentProcessId()) + "/" + std::to_string(GetCurrentThreadId());
    ASSERT_EQ(3u, run.output.size());
    EXPECT_NE(std::string::npos,
              run.output[0].find(who + " INFO  LOGGER Log Mailslot opened. [Creator::make CreatorFile(77)]"))
        << run.output[0];
    EXPECT_EQ("2024-05-02 12:34:56.789 " + computerName() + " " + executableName() +
                  " 4321/8765 WARN  test_mailslot.Unit from the stream [Caller::run CallerFile(99)]",
              run.output[1]);
    EXPECT_NE(std::string::npos, run.output[2].find(" INFO  LOGGER Log Mailslot closed. ["));

    const size_t sizes[] = {malformed[0].size(), malformed[1].size(), malformed[2].size(), malformed[3].size()};
    size_t reported = 0;
    for (size_t i = 0; i < run.errors.size(); ++i) {
        if (run.errors[i].find("skipped malformed message") == std::string::npos) continue;
        // Guards the index into sizes when there are more reports than expected. Reports must come
        // in the order of sending; other error lines are passed over.
        ASSERT_LT(reported, 4u);
        EXPECT_NE(std::string::npos,
                  run.errors[i].find(" of " + std::to_string(sizes[reported]) + " bytes"))
            << run.errors[i];
        ++reported;
    }
    EXPECT_EQ(4u, reported);
}

TEST(MurLogListen, JsonLinesAndTimeout) {
    CListenerRun run = runListener("--json --count 5 --timeout 3000", [](HANDLE mailslot, const std::string&) {
        sendRaw(mailslot, handMadeRecord("line one"));
        sendRaw(mailslot, handMadeRecord("tab\there \"quoted\""));
    });
    // Two of five messages: the listener gives up after the quiet time.
    EXPECT_EQ(4u, run.exitCode);
    ASSERT_EQ(2u, run.output.size());
    EXPECT_NE(std::string::npos, run.output[0].find("\"message\":\"line one\""));
    EXPECT_NE(std::string::npos, run.output[1].find("\"message\":\"tab\\there \\\"quoted\\\"\""));
    EXPECT_EQ('{', run.output[1][0]);
    EXPECT_EQ('}', run.output[1][run.output[1].size() - 1]);
}
