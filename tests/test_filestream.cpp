// File stream: name grammar, lock names, encoded lines, rotation by size and
// by day, several processes sharing one file, and the decoder tool.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LogLineCodec.h"
#include "RotationSet.h"
#include "murlog/LogStream_file.h"
#include "murlog/ScopedHandle.h"
#include "murlog/_sysutil.h"
#include "tests/support/DecodedLog.h"
#include "tests/support/TestClock.h"
#include "tests/support/TestSupport.h"

using namespace NMurLogger;
using NTestSupport::CTempDir;
using NTestSupport::endsWith;
using NTestSupport::fileSize;

namespace {

// Unsigned 32-bit, so 4095 times this still fits; 4096 times would wrap to 0.
const uint32_t kMiB = 1048576;
// Both notices are compared with endsWith, because the stream puts a date and other text in front
// of them.
const char kRotated[] = "LOGGER: log have been rotated.";
const char kOpened[] = "LOGGER: Log File opened.";

// The stream gets the laid-out line first and the bare message later. The line end added here is
// dropped by the encoding, so a decoded line equals the text. The time is the system's, not the
// one a DayRotation test sets.
bool writeLine(CLogStream& stream, const std::string& text) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    return stream.write(text + "\r\n", now, "Test.FileStream", GetCurrentProcessId(), GetCurrentThreadId(),
                        "writeLine", "test_filestream", 1, LOG_INFO, text.c_str(), CRecordOptions());
}

// The text is padded to exactly size characters: bigText("r7", 6) is "r7 xxx". The space after the
// label lets labelsOf find it again. A size below the label's length would cut the label.
std::string bigText(const std::string& label, size_t size) {
    std::string text = label + " ";
    text.resize(size, 'x');
    return text;
}

// A line without a space is its own label, since find then returns npos and substr takes the whole
// line.
std::vector<std::string> labelsOf(const std::vector<std::string>& lines) {
    std::vector<std::string> labels;
    for (size_t i = 0; i < lines.size(); ++i) labels.push_back(lines[i].substr(0, lines[i].find(' ')));
    return labels;
}

// The framework builds a new fixture for each test, so every test starts with its own directory
// and no backups from another one.
class FileStream : public ::testing::Test {
protected:
    std::string log() const { return m_dir.file("app.log"); }
    std::string dated(const char* date) const { return log() + "." + date; }
    CTempDir m_dir;
};

}  // namespace

// ---------------------------------------------------------------- names

TEST(FileStreamName, Grammar) {
    // A size or count that is missing, zero or negative falls back to 1 MiB and 10. In the day
    // form the count comes first, and the size stays 0 unless given. NOLIMIT must be in capitals;
    // in small letters it is unknown text and gives the defaults. Without the closing parenthesis
    // "4Mx4" loses its last character, so the size is read and the count falls back to 10.
    const struct {
        const char* streamName;
        const char* name;
        bool size;
        bool day;
        uint32_t maxSize;
        uint32_t count;
    } cases[] = {
        {"app.log", "app.log", true, false, kMiB, 10},
        {"app.log(NOLIMIT)", "app.log", false, false, 0, 0},
        {"app.log(nolimit)", "app.log", true, false, kMiB, 10},
        {"app.log(4Mx4)", "app.log", true, false, 4 * kMiB, 4},
        {"app.log(2Mx1)", "app.log", true, false, 2 * kMiB, 1},
        {"app.log(0Mx0)", "app.log", true, false, kMiB, 10},
        {"app.log(-3Mx-1)", "app.log", true, false, kMiB, 10},
        {"app.log( 3Mx 2)", "app.log", true, false, 3 * kMiB, 2},
        {"app.log(4095Mx1)", "app.log", true, false, 4095u * kMiB, 1},
        {"app.log(4Mx4", "app.log", true, false, 4 * kMiB, 10},  // last character dropped
        {"app.log(4Mx4)(9Mx9)", "app.log", true, false, 4 * kMiB, 4},
        {"app.log(7DAY)", "app.log", false, true, 0, 7},
        {"app.log(7DAY,2M)", "app.log", false, true, 2 * kMiB, 7},
        {"app.log(7DAY2M)", "app.log", false, true, 2 * kMiB, 7},
        {"app.log(0DAY, 3M)", "app.log", false, true, 3 * kMiB, 10},
        {"app.log(7DAY,x 5M)", "app.log", false, true, 5 * kMiB, 7},
        {"app.log(weird)", "app.log", true, false, kMiB, 10},
        {"app.log(", "app.log(", true, false, kMiB, 10},
    };
    for (const auto& c : cases) {
        const CFileStreamSettings s = CLogStream_file::parseStreamName(c.streamName);
        EXPECT_EQ(c.name, s.name) << c.streamName;
        EXPECT_EQ(c.size, s.sizeRotation) << c.streamName;
        EXPECT_EQ(c.day, s.dayRotation) << c.streamName;
        EXPECT_EQ(c.maxSize, s.maxSize) << c.streamName;
        EXPECT_EQ(c.count, s.count) << c.streamName;
    }
}

// Processes that spell one path differently must take the same mutex, so case and slash direction
// may not change the name. The literal pins the result: a build computing another name would not
// exclude one computing this. A path that is too long gives an empty name.
TEST(FileStreamName, LockName) {
    EXPECT_EQ("Global\\LogMutex_File_app.log1e5f2d6d", CLogStream_file::makeFileMutexName("C:\\Logs\\App.log"));
    EXPECT_EQ("Global\\LogMutex_File_app.log1e5f2d6d", CLogStream_file::makeFileMutexName("c:/logs/APP.LOG"));
    EXPECT_EQ("", CLogStream_file::makeFileMutexName("C:\\" + std::string(300, 'a') + ".log"));

    // Relative names resolve against the current directory.
    CTempDir dir;
    // The current directory belongs to the whole process, so it is saved here and put back as soon
    // as the name is made.
    char previous[MAX_PATH];
    GetCurrentDirectoryA(MAX_PATH, previous);
    SetCurrentDirectoryA(dir.path().c_str());
    const std::string relative = CLogStream_file::makeFileMutexName("rel.log");
    // This comes before the check and before dir goes out of scope, because Windows does not
    // remove a directory that is a process's current one.
    SetCurrentDirectoryA(previous);
    EXPECT_EQ(CLogStream_file::makeFileMutexName(dir.file("rel.log")), relative);
}

// A bare name lands in the module's directory, whatever the current directory is. Surrounding
// quotes are removed, a full path is kept, and an empty name stays empty instead of becoming the
// directory itself.
TEST(FileStreamName, FileNameBesideExecutable) {
    const std::string here = NMurSysUtil_::getModuleDirectory();
    EXPECT_EQ(here + "\\x.log", CLogStream_file::makeFileName("x.log"));
    EXPECT_EQ(here + "\\x y.log", CLogStream_file::makeFileName("\"x y.log\""));
    EXPECT_EQ("C:\\Logs\\x.log", CLogStream_file::makeFileName("C:\\Logs\\x.log"));
    EXPECT_EQ("", CLogStream_file::makeFileName(""));
}

// ---------------------------------------------------------------- encoding

TEST(Encoding, RoundTripThroughDecoder) {
    // Every byte value once, so that zero bytes, control characters and bytes above 0x7f all have
    // to survive.
    std::string binary;
    for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
    // A computed pattern is the same on every run, so a failure can be repeated. The i / 7 term
    // keeps it from repeating every 256 bytes.
    std::string big(kMiB, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    std::string bigExpected;
    // The expectation follows the rule of the encoding: a carriage return with a line feed right
    // after it is dropped as a pair, and either one alone is kept.
    for (size_t i = 0; i < big.size(); ++i) {
        if (big[i] == '\r' && i + 1 < big.size() && big[i + 1] == '\n') {
            ++i;
            continue;
        }
        bigExpected += big[i];
    }
    // Pairs are removed in one pass. In "\r\r\n\n" the middle two go, and the carriage return and
    // line feed that then meet stay as text.
    const struct {
        std::string line;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"hello\r\n", "hello"},
        {binary, binary},  // 0x0d is followed by 0x0e: no pair
        {binary + "\r\n" + binary, binary + binary},
        {"a\r\nb\r\nc", "abc"},
        {"lone\nfeeds\n", "lone\nfeeds\n"},
        {"lone\rreturn\r", "lone\rreturn\r"},
        {"\r\r\n\n", "\r\n"},
        {big, bigExpected},
    };
    for (const auto& c : cases) {
        const std::string encoded = CLogStream_file::encodeLine(c.line);
        // The mark and the line end make three bytes at least. This is an ASSERT because the
        // substr calls below subtract 2 from the size.
        ASSERT_GE(encoded.size(), 3u);
        EXPECT_EQ('!', encoded[0]);
        EXPECT_TRUE(endsWith(encoded, "\r\n"));
        // No line end may appear inside the encoded text, or one record would be read back as
        // several lines.
        EXPECT_EQ(std::string::npos, encoded.substr(0, encoded.size() - 2).find_first_of("\r\n"));
        std::string decoded;
        ASSERT_TRUE(NMurLogDecode::decodeLine(encoded.substr(0, encoded.size() - 2), decoded));
        // Compared inside EXPECT_TRUE so that a failure prints the size and not a megabyte of
        // bytes.
        EXPECT_TRUE(decoded == c.expected) << "line of " << c.line.size() << " bytes";
    }
}

// Two encodings may happen to be equal, so the test asks only for more than one distinct result
// among 16. Each must still decode to the same text.
TEST(Encoding, SameTextEncodesDifferently) {
    std::set<std::string> seen;
    for (int i = 0; i < 16; ++i) {
        const std::string encoded = CLogStream_file::encodeLine("the same text");
        std::string decoded;
        ASSERT_TRUE(NMurLogDecode::decodeLine(encoded.substr(0, encoded.size() - 2), decoded));
        EXPECT_EQ("the same text", decoded);
        seen.insert(encoded);
    }
    EXPECT_GT(seen.size(), 1u);
}

// The leading mark alone does not make a line valid: a text after it that is empty, cut short or
// broken by a stray character is refused too. The false result is what lets a reader tell a
// damaged line from an empty record.
TEST(Encoding, DecoderRefusesWhatIsNotAnEncodedLine) {
    const char* cases[] = {"", "\r", "plain text", "!", "!QQ", "!QQ=A", "!Q===", "!QQ*=", "!QUJD=QUJD"};
    for (const char* c : cases) {
        std::string text;
        EXPECT_FALSE(NMurLogDecode::decodeLine(c, text)) << c;
    }
}

// ---------------------------------------------------------------- size rotation

TEST_F(FileStream, SizeRotationShiftsBackups) {
    // The lowest number is the newest backup. With three allowed, one rotation must move gen0 to
    // .001 and gen1 to .002, and gen2 drops out.
    NTestSupport::writeEncodedLog(log() + ".000", {"gen0"});
    NTestSupport::writeEncodedLog(log() + ".001", {"gen1"});
    NTestSupport::writeEncodedLog(log() + ".002", {"gen2"});
    // The second argument is false here, so the stream writes its opened and rotated notices, and
    // the counts below include them. Tests that pass true get records only.
    CLogStream_file stream(log() + "(1Mx3)", false, "test", "test_filestream", 1);
    EXPECT_EQ(log(), stream.getFileName());

    int written = 0;
    // A rotation shows as a file smaller than after the previous write. The break skips the
    // increment, so written ends as the index of the record that caused the rotation. The bound of
    // 2000 ends the loop if no rotation comes.
    for (uint64_t last = 0;; ++written) {
        ASSERT_TRUE(writeLine(stream, bigText("r" + std::to_string(written), 1000)));
        const uint64_t size = fileSize(log());
        if (size < last) break;
        last = size;
        ASSERT_LT(written, 2000);
    }
    const std::vector<std::string> backup = NTestSupport::decodedLogLines(log() + ".000");
    // Records 0 to written make written + 1 lines, and the opened notice is one more.
    ASSERT_EQ(static_cast<size_t>(written) + 2, backup.size());
    EXPECT_TRUE(endsWith(backup[0], kOpened)) << backup[0];
    EXPECT_EQ(bigText("r0", 1000), backup[1]);
    EXPECT_EQ(bigText("r" + std::to_string(written), 1000), backup.back());
    // The size is checked after a record is written, so the record that passes the limit still
    // goes into the backup. Without that last line, and the 2 bytes of its line end, the backup
    // must be within 1 MiB.
    EXPECT_GT(fileSize(log() + ".000"), kMiB);
    EXPECT_LE(fileSize(log() + ".000") - (NMurLogDecode::encodeLine(backup.back(), 0).size() + 2), kMiB);

    EXPECT_EQ(std::vector<std::string>{"gen0"}, NTestSupport::decodedLogLines(log() + ".001"));
    EXPECT_EQ(std::vector<std::string>{"gen1"}, NTestSupport::decodedLogLines(log() + ".002"));
    EXPECT_FALSE(NTestSupport::fileExists(log() + ".003"));
    const std::vector<std::string> live = NTestSupport::decodedLogLines(log());
    // The record that caused the rotation left with the backup, so the new file holds nothing but
    // the notice.
    ASSERT_EQ(1u, live.size());
    EXPECT_TRUE(endsWith(live[0], kRotated)) << live[0];
}

TEST_F(FileStream, SingleBackupIsReplaced) {
    CLogStream_file stream(log() + "(2Mx1)", true, "test", "test_filestream", 1);
    const size_t lineSize = 64 * 1024;
    // Two rotations are needed, since only the second finds a backup to replace. If record 23
    // caused the first and 47 the second, firstOfLast would be 24 and written 48, so the backup
    // must run from r24 to r47.
    int rotations = 0, written = 0, firstOfGeneration = 0, firstOfLast = 0;
    for (uint64_t last = 0; rotations < 2; ++written) {
        ASSERT_TRUE(writeLine(stream, bigText("r" + std::to_string(written), lineSize)));
        const uint64_t size = fileSize(log());
        if (size < last) {
            ++rotations;
            firstOfLast = firstOfGeneration;
            firstOfGeneration = written + 1;
        }
        last = size;
        ASSERT_LT(written, 200);
    }
    const std::vector<std::string> backup = labelsOf(NTestSupport::decodedLogLines(log() + ".000"));
    ASSERT_FALSE(backup.empty());
    EXPECT_EQ("r" + std::to_string(firstOfLast), backup.front());  // silent: no notices
    EXPECT_EQ("r" + std::to_string(written - 1), backup.back());
    EXPECT_FALSE(NTestSupport::fileExists(log() + ".001"));
    // A silent stream writes no notice after rotating, so the new file is empty until the next
    // record.
    EXPECT_EQ(0u, fileSize(log()));
}

TEST_F(FileStream, NoLimitNeverRotates) {
    CLogStream_file stream(log() + "(NOLIMIT)", true, "test", "test_filestream", 1);
    // 24 records of 64 KiB are 1.5 MiB of text and more once encoded, well past the 1 MiB at which
    // a name without a suffix would rotate.
    for (int i = 0; i < 24; ++i) ASSERT_TRUE(writeLine(stream, bigText("r" + std::to_string(i), 64 * 1024)));
    EXPECT_GT(fileSize(log()), 2 * kMiB);
    EXPECT_EQ(24u, NTestSupport::decodedLogLines(log()).size());
    EXPECT_FALSE(NTestSupport::fileExists(log() + ".000"));
}

// ---------------------------------------------------------------- day rotation

namespace {

const char kFacility[] = "Test.FileStream";

// Day rotation on days of the test's choosing: the framework's clock reads the
// fixture's day, and the live file's last write is set to the day it stands for.
class DayRotation : public FileStream {
protected:
    // The last day of January, so that the step to the next day also changes the month.
    DayRotation() : m_clock(2024, 1, 31) {}

    // A record dated by the framework's clock, laid out as the layouts with
    // a date lay lines out (the first line of a file tells its day).
    static bool record(CLogStream& stream, const std::string& text) {
        // The time must come from the framework's function: CFixedDay does not change what the
        // Windows call used in writeLine returns.
        SYSTEMTIME now;
        NMurSysUtil_::getLocalTime(now);
        char head[64];
        snprintf(head, sizeof head, "%04d/%02d/%02d %02d:%02d:%02d.%03d ", now.wYear, now.wMonth, now.wDay, now.wHour,
                 now.wMinute, now.wSecond, now.wMilliseconds);
        const std::string line = head + std::string(kFacility) + ": " + text + "\r\n";
        return stream.write(line, now, kFacility, GetCurrentProcessId(), GetCurrentThreadId(), "record",
                            "test_filestream", 1, LOG_INFO, text.c_str(), CRecordOptions());
    }
    // The live file was last written on 2024-01-31, and the clock moves to the next day.
    void nextDay() {
        // Call this after the last record of the old day, because a later write would renew the
        // file's time. The file must exist already. A failed ASSERT here leaves only this helper,
        // and the test itself goes on.
        ASSERT_TRUE(NTestSupport::setLastWriteDay(log(), 2024, 1, 31));
        m_clock.moveTo(2024, 2, 1);
    }
    // The texts of a file's records (what follows the facility), notices as they are.
    static std::vector<std::string> texts(const std::string& path) {
        // A line such as "2024/01/31 ... Test.FileStream: before" becomes "before". Lines without
        // the facility, such as those from writeLine, come back whole.
        std::vector<std::string> lines = NTestSupport::decodedLogLines(path);
        const std::string mark = std::string(kFacility) + ": ";
        for (std::string& line : lines)
            if (line.find(mark) != std::string::npos) line = line.substr(line.find(mark) + mark.size());
        return lines;
    }

    // As a member it sets the day before the test body opens a stream, so the opened notice
    // carries that day as well.
    NTestSupport::CFixedDay m_clock;
};

}  // namespace

TEST_F(DayRotation, MakesDatedCopy) {
    // The write itself finds the day change: it first moves the old content to a copy, then adds
    // its own record to the new file. The copy is named after the day the lines belong to, not the
    // day of the rotation.
    CLogStream_file stream(log() + "(3DAY)", false, "test", "test_filestream", 1);
    ASSERT_TRUE(record(stream, "before"));
    nextDay();
    ASSERT_TRUE(record(stream, "after"));

    const std::vector<std::string> copy = texts(dated("20240131"));
    ASSERT_EQ(2u, copy.size());
    EXPECT_TRUE(endsWith(copy[0], kOpened)) << copy[0];
    EXPECT_EQ(0u, copy[0].find("2024/01/31 ")) << copy[0];
    EXPECT_EQ("before", copy[1]);
    const std::vector<std::string> live = texts(log());
    ASSERT_EQ(2u, live.size());
    EXPECT_TRUE(endsWith(live[0], kRotated)) << live[0];
    EXPECT_EQ(0u, live[0].find("2024/02/01 ")) << live[0];
    EXPECT_EQ("after", live[1]);

    // The same day again: no further rotation.
    ASSERT_TRUE(record(stream, "later"));
    // The rotated notice, "after" and "later": the first write of the day has already done the
    // rotation.
    EXPECT_EQ(3u, texts(log()).size());
}

// The last-write time can lag behind writes through other processes'
// handles; one that still reads yesterday after today's rotation must not
// rotate today's lines into yesterday's copy.
TEST_F(DayRotation, ALaggingLastWriteTimeDoesNotRotateAgain) {
    CLogStream_file first(log() + "(3DAY)", false, "test", "test_filestream", 1);
    // This stream is silent, so the only opened notice in the copy is the one from the first
    // stream.
    CLogStream_file second(log() + "(3DAY)", true, "test", "test_filestream", 1);
    ASSERT_TRUE(record(first, "yesterday"));
    nextDay();
    ASSERT_TRUE(record(first, "today 1"));
    // From here the file's time says yesterday while its first line, the rotated notice, says
    // 2024/02/01. The second stream must go by the line.
    ASSERT_TRUE(NTestSupport::setLastWriteDay(log(), 2024, 1, 31));  // the lagging time
    ASSERT_TRUE(record(second, "today 2"));

    const std::vector<std::string> copy = texts(dated("20240131"));
    ASSERT_EQ(2u, copy.size());
    EXPECT_EQ("yesterday", copy[1]);
    const std::vector<std::string> live = texts(log());
    // If the second stream had rotated, "today 1" would have moved to yesterday's copy and the
    // live file would be shorter.
    ASSERT_EQ(3u, live.size());
    EXPECT_TRUE(endsWith(live[0], kRotated)) << live[0];
    EXPECT_EQ("today 1", live[1]);
    EXPECT_EQ("today 2", live[2]);
}

TEST_F(DayRotation, SizeLimitSuspendsWritesUntilNextDay) {
    CLogStream_file stream(log() + "(3DAY,1M)", true, "test", "test_filestream", 1);
    int written = 0;
    // With day rotation the size limit makes no backup; it stops writing. The record that passes
    // the limit is still written whole, so the loop ends with a file a little over 1 MiB.
    while (fileSize(log()) <= kMiB) {
        ASSERT_TRUE(record(stream, bigText("r" + std::to_string(written++), 64 * 1024)));
        ASSERT_LT(written, 40) << "the file does not grow";
    }
    const uint64_t full = fileSize(log());
    EXPECT_FALSE(stream.isWritable());
    // A dropped record still reports success, so callers do not see an error for each one.
    // isWritable and the unchanged size show that nothing was written.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(record(stream, "dropped"));
    EXPECT_EQ(full, fileSize(log()));

    nextDay();
    ASSERT_TRUE(record(stream, "next day"));
    EXPECT_TRUE(stream.isWritable());
    // The copy holds exactly the records written before the limit; the dropped ones are not kept
    // back and added later.
    EXPECT_EQ(static_cast<size_t>(written), texts(dated("20240131")).size());
    EXPECT_EQ(std::vector<std::string>{"next day"}, texts(log()));
}

// Two streams of one file, as two processes have them: whichever rotates on
// the next day, both write again.
TEST_F(DayRotation, SizeLimitResumesEveryWriterOnTheNextDay) {
    CLogStream_file first(log() + "(3DAY,1M)", true, "test", "test_filestream", 1);
    CLogStream_file second(log() + "(3DAY,1M)", true, "test", "test_filestream", 1);
    for (int i = 0; fileSize(log()) <= kMiB; ++i) {
        ASSERT_TRUE(record(first, bigText("r" + std::to_string(i), 64 * 1024)));
        ASSERT_LT(i, 40) << "the file does not grow";
    }
    const uint64_t full = fileSize(log());
    // The second stream has written nothing itself, so it has to learn from the shared file that
    // the limit is reached.
    EXPECT_TRUE(record(second, "dropped"));
    EXPECT_TRUE(record(first, "dropped"));
    EXPECT_EQ(full, fileSize(log())) << "a record was written past the day's limit";

    nextDay();
    ASSERT_TRUE(record(first, "first resumes"));
    // The first stream has already rotated. The second must notice the new file and resume without
    // another rotation, or "first resumes" would be missing below.
    ASSERT_TRUE(record(second, "second resumes"));
    ASSERT_TRUE(record(first, "first again"));
    EXPECT_EQ((std::vector<std::string>{"first resumes", "second resumes", "first again"}), texts(log()));
    EXPECT_TRUE(second.isWritable());
}

TEST_F(DayRotation, CleanupKeepsNewestDatedCopies) {
    // With the copy made for 20240131 there are six dated copies. A count of 3 keeps 20240104,
    // 20240105 and 20240131.
    const char* oldCopies[] = {"20240101", "20240102", "20240103", "20240104", "20240105"};
    for (const char* date : oldCopies) NTestSupport::writeEncodedLog(dated(date), {date});
    // Only a suffix of exactly eight digits marks a dated copy. Seven digits, a letter or a
    // further number must keep a file out of the cleanup.
    const char* untouchable[] = {"2024010", "20240101.000", "2024010x", "x20240101"};
    for (const char* name : untouchable) NTestSupport::writeEncodedLog(dated(name), {name});
    // By its name this directory is the oldest copy of all, yet the cleanup may remove only files.
    ASSERT_TRUE(CreateDirectoryA(dated("20230101").c_str(), NULL));

    CLogStream_file stream(log() + "(3DAY)", true, "test", "test_filestream", 1);
    ASSERT_TRUE(record(stream, "old day"));
    nextDay();
    ASSERT_TRUE(record(stream, "new day"));

    const struct {
        const char* date;
        bool exists;
    } expected[] = {{"20240101", false}, {"20240102", false}, {"20240103", false},
                    {"20240104", true},  {"20240105", true},  {"20240131", true}};
    for (const auto& e : expected) EXPECT_EQ(e.exists, NTestSupport::fileExists(dated(e.date))) << e.date;
    for (const char* name : untouchable) EXPECT_TRUE(NTestSupport::fileExists(dated(name))) << name;
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(dated("20230101").c_str()));
}

TEST_F(DayRotation, MergesIntoExistingDatedCopy) {
    // Stands for a copy that another process made for the same day. Its lines must stay, with this
    // stream's lines added after them.
    NTestSupport::writeEncodedLog(dated("20240131"), {"other process"});
    CLogStream_file stream(log() + "(3DAY)", true, "test", "test_filestream", 1);
    ASSERT_TRUE(record(stream, "mine"));
    nextDay();
    ASSERT_TRUE(record(stream, "today"));

    EXPECT_EQ((std::vector<std::string>{"other process", "mine"}), texts(dated("20240131")));
    // A merge that succeeds leaves neither a numbered copy nor the temporary one it worked from.
    EXPECT_FALSE(NTestSupport::fileExists(dated("20240131.000")));
    EXPECT_FALSE(NTestSupport::fileExists(CLogStream_file::temporaryCopyName(log())));
    EXPECT_EQ(std::vector<std::string>{"today"}, texts(log()));
}

TEST_F(DayRotation, FallsBackToNumberedCopy) {
    // A directory in the dated copy's place can be neither copied over nor merged into.
    ASSERT_TRUE(CreateDirectoryA(dated("20240131").c_str(), NULL));
    // The first number is taken as well, so the search has to go on to .001 and leave the content
    // of .000 alone.
    NTestSupport::writeEncodedLog(dated("20240131.000"), {"taken"});
    CLogStream_file stream(log() + "(3DAY)", true, "test", "test_filestream", 1);
    ASSERT_TRUE(record(stream, "mine"));
    nextDay();
    ASSERT_TRUE(record(stream, "today"));

    EXPECT_EQ(std::vector<std::string>{"taken"}, texts(dated("20240131.000")));
    EXPECT_EQ(std::vector<std::string>{"mine"}, texts(dated("20240131.001")));
    EXPECT_FALSE(NTestSupport::fileExists(CLogStream_file::temporaryCopyName(log())));
    EXPECT_EQ(std::vector<std::string>{"today"}, texts(log()));
}

// The merge appends whole lines, also lines longer than its chunks.
TEST_F(DayRotation, MergeCarriesLinesLongerThanItsChunks) {
    NTestSupport::writeEncodedLog(dated("20240131"), {"other process"});
    CLogStream_file stream(log() + "(3DAY)", false, "test", "test_filestream", 1);
    // The long line stands between shorter ones, so a cut in the wrong place would change the
    // number of lines or spoil a neighbour.
    const std::string longLine = bigText("long", 20000);
    ASSERT_TRUE(writeLine(stream, longLine));
    ASSERT_TRUE(writeLine(stream, "short"));
    nextDay();
    ASSERT_TRUE(writeLine(stream, "today"));
    const std::vector<std::string> merged = texts(dated("20240131"));
    // The line that was there before, the opened notice, the long record and the short one.
    ASSERT_EQ(4u, merged.size());
    EXPECT_EQ("other process", merged[0]);
    EXPECT_TRUE(endsWith(merged[1], kOpened)) << merged[1];
    EXPECT_TRUE(merged[2] == longLine) << merged[2].size() << " bytes";
    EXPECT_EQ("short", merged[3]);
}

// ---------------------------------------------------------------- processes

namespace {

// This has to match the text that filestream_writer.exe writes byte for byte, since the lookup
// below is exact. The length and the letter vary so that mixed pieces of two records show. For P1,
// thread 2, record 30 the filling is 100 + 210 % 150 = 160 times the letter 'g', because 32 % 26
// is 6.
std::string writerRecord(const std::string& tag, int thread, int record) {
    char head[64];
    snprintf(head, sizeof head, "%s T%d R%d ", tag.c_str(), thread, record);
    std::string text = head;
    text.append(100 + (record * 7) % 150, static_cast<char>('a' + (record + thread) % 26));
    return text;
}

}  // namespace

TEST_F(FileStream, ProcessesShareOneFileWithRotation) {
    // 12000 records in all. The file name below allows 50 backups, far more than this run fills,
    // so no record is lost by dropping an old backup.
    const int processes = 3, threads = 4, records = 1000;
    const std::string writer = NTestSupport::selfDirectory() + "\\filestream_writer.exe";
    // Sized before the threads start: each one writes only its own element, so no lock is needed
    // and nothing moves in memory.
    std::vector<NTestSupport::CProcessResult> results(processes);
    std::vector<std::thread> runners;
    for (int p = 0; p < processes; ++p)
        runners.emplace_back([&, p] {
            // p is captured by value, because the loop changes it while the threads run. The other
            // names are references and stay valid until the joins below.
            const std::string command = "\"" + writer + "\" \"" + log() + "(1Mx50)\" P" + std::to_string(p) +
                                        " " + std::to_string(threads) + " " + std::to_string(records);
            results[p] = NTestSupport::runProcess(command, m_dir.path(), {}, 300000);
        });
    // The results may be read only after every thread has ended.
    for (auto& runner : runners) runner.join();
    for (int p = 0; p < processes; ++p) {
        EXPECT_TRUE(results[p].started);
        EXPECT_EQ(0u, results[p].exitCode) << "writer " << p;
    }

    std::map<std::string, int> found;
    int rotatedNotices = 0, files = 0;
    for (const std::string& name : NMurLogDecode::rotationSet(log())) {
        ++files;
        for (const std::string& line : NTestSupport::decodedLogLines(name)) {
            if (endsWith(line, kRotated)) ++rotatedNotices;
            // The writers' tags start with P and the notices do not, so this counts records only.
            if (line.compare(0, 1, "P") == 0) ++found[line];
        }
    }
    EXPECT_GE(files, 3) << "the run should rotate the file";
    // Each rotation adds one file and puts a notice at the top of the new live file. The oldest
    // file was not begun by a rotation, so 4 files must hold 3 notices.
    EXPECT_EQ(files - 1, rotatedNotices);
    size_t missing = 0, duplicated = 0;
    for (int p = 0; p < processes; ++p)
        for (int t = 0; t < threads; ++t)
            for (int r = 0; r < records; ++r) {
                const auto it = found.find(writerRecord("P" + std::to_string(p), t, r));
                if (it == found.end())
                    ++missing;
                else if (it->second != 1)
                    ++duplicated;
            }
    EXPECT_EQ(0u, missing);
    EXPECT_EQ(0u, duplicated);
    // Having none missing does not rule out extra lines; a torn record would be one more key in
    // the map.
    EXPECT_EQ(static_cast<size_t>(processes * threads * records), found.size());  // nothing torn or foreign
}

// ---------------------------------------------------------------- decoder tool

namespace {

std::string decoderPath() { return NTestSupport::selfDirectory() + "\\..\\tools\\murlogdecode.exe"; }

// A last piece without a line end is left out, so a file read while the decoder is still writing
// never yields half a line.
std::vector<std::string> outputLines(const std::string& path) {
    const std::string bytes = NTestSupport::readFile(path);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(bytes.substr(start, end - start));
    return lines;
}

}  // namespace

TEST_F(FileStream, DecoderPrintsRotationSetInTimeOrder) {
    // The files are not created in the order expected below, so the tool has to work it out from
    // the names: numbered backups from the highest down, then dated copies with their numbered
    // ones after them, and the live file last.
    NTestSupport::writeEncodedLog(log() + ".001", {"b1"});
    NTestSupport::writeEncodedLog(log() + ".000", {"b0"});
    NTestSupport::writeEncodedLog(dated("20240131"), {"d31"});
    NTestSupport::writeEncodedLog(dated("20240131.000"), {"d31.000"});
    NTestSupport::writeEncodedLog(dated("20240130"), {"d30"});
    NTestSupport::writeEncodedLog(log(), {"live1", "live2"});
    const std::string out = m_dir.file("out.txt");

    NTestSupport::CProcessResult result = NTestSupport::runProcess(
        "\"" + decoderPath() + "\" --set -o \"" + out + "\" \"" + log() + "\"", m_dir.path(), {});
    EXPECT_EQ(0u, result.exitCode);
    EXPECT_EQ((std::vector<std::string>{"b1", "b0", "d30", "d31", "d31.000", "live1", "live2"}), outputLines(out));

    // A line that does not decode is shown with its place, and fails the run.
    NTestSupport::writeFile(log(), NTestSupport::readFile(log()) + "garbage\r\n" +
                                       NMurLogDecode::encodeLine("live3", 7) + "\r\n");
    result = NTestSupport::runProcess("\"" + decoderPath() + "\" -o \"" + out + "\" \"" + log() + "\"",
                                      m_dir.path(), {});
    EXPECT_EQ(1u, result.exitCode);
    EXPECT_EQ((std::vector<std::string>{"live1", "live2", log() + ":3: undecodable line: garbage", "live3"}),
              outputLines(out));
}

TEST_F(FileStream, DecoderFollowsLiveFileAcrossRotation) {
    CLogStream_file stream(log() + "(1Mx2)", true, "test", "test_filestream", 1);
    ASSERT_TRUE(writeLine(stream, "f0"));
    const std::string out = m_dir.file("follow.txt");
    NTestSupport::CChildProcess decoder(
        "\"" + decoderPath() + "\" -f -i 50 -o \"" + out + "\" \"" + log() + "\"", m_dir.path());
    ASSERT_TRUE(decoder.started());

    // Tries up to 400 times with 50 ms between, about 20 seconds, because the decoder runs at its
    // own pace. The label is enough to recognise a record of 64 KiB.
    auto waitForOutput = [&](const std::string& label) {
        for (int i = 0; i < 400; ++i) {
            const std::vector<std::string> labels = labelsOf(outputLines(out));
            if (std::find(labels.begin(), labels.end(), label) != labels.end()) return true;
            Sleep(50);
        }
        return false;
    };
    // The decoder must be reading the live file before the rotation happens; otherwise the test
    // would not show that it follows one.
    ASSERT_TRUE(waitForOutput("f0"));
    std::vector<std::string> expected = {"f0"};
    for (int i = 1; i <= 20; ++i) {  // passes 1 MiB: one rotation
        const std::string label = "f" + std::to_string(i);
        ASSERT_TRUE(writeLine(stream, bigText(label, 64 * 1024)));
        expected.push_back(label);
    }
    ASSERT_TRUE(NTestSupport::fileExists(log() + ".000"));
    ASSERT_TRUE(writeLine(stream, "last"));
    expected.push_back("last");
    // The result is kept and checked only after the decoder is stopped, so a timeout does not
    // leave it running during the checks.
    const bool done = waitForOutput("last");
    decoder.kill();
    ASSERT_TRUE(done);
    // Comparing the whole list shows that no record was lost, repeated or put out of order when
    // the file changed underneath the decoder.
    EXPECT_EQ(expected, labelsOf(outputLines(out)));
}

// ---------------------------------------------------------------- reports

TEST(FileStreamReports, FailuresGoToTheDiagnosticLog) {
    // The writer, copied into a folder of its own, keeps its diagnostic log there.
    CTempDir dir;
    const std::string writer = dir.file("filestream_writer.exe");
    ASSERT_TRUE(NTestSupport::copyProgram(NTestSupport::selfDirectory() + "\\filestream_writer.exe", writer));
    // The folder in this path is never created, so opening the log fails with Windows error 3,
    // path not found. The message below ends with that number.
    const std::string missing = dir.file("no such folder\\x.log");
    const NTestSupport::CProcessResult result = NTestSupport::runProcess(
        "\"" + writer + "\" \"" + missing + "\" P0 1 1", dir.path(), {{"MURLOG_LOGGER_LOG", "1"}});
    EXPECT_EQ(3u, result.exitCode);  // the constructor raised

    // The diagnostic log is a silent file stream: the message, and no notices of its own.
    const std::vector<std::string> lines = NTestSupport::decodedLogLines(dir.file("logger.log"));
    bool reported = false;
    for (const std::string& line : lines) {
        EXPECT_EQ(std::string::npos, line.find("Log File opened.")) << line;
        // The line carries its own layout in front, so only its end is compared.
        if (endsWith(line, "CLogStream_file open log file " + missing + " failed.(0x00000003)")) reported = true;
    }
    EXPECT_TRUE(reported) << lines.size() << " lines in logger.log";
}

TEST_F(FileStream, SizeRotationKeepsTheContentWhenTheBackupCannotBeMade) {
    // Backups that are folders: nothing can be shifted or copied.
    ASSERT_TRUE(CreateDirectoryA((log() + ".000").c_str(), NULL));
    ASSERT_TRUE(CreateDirectoryA((log() + ".001").c_str(), NULL));
    // A file inside keeps this folder from being removed as an empty directory.
    NTestSupport::writeFile(log() + ".001\\keep", "x");
    CLogStream_file stream(log() + "(1Mx2)", true, "test", "test_filestream", 1);
    const int records = 1200;  // about 1.3 MiB of encoded lines
    // Once the limit is passed, rotation keeps failing, and each write must still succeed.
    for (int i = 0; i < records; ++i) ASSERT_TRUE(writeLine(stream, bigText("r" + std::to_string(i), 800)));
    const std::vector<std::string> live = NTestSupport::decodedLogLines(log());
    // All 1200 records stay in the live file: when no backup can be made, it grows past its limit
    // and gives up no content.
    ASSERT_EQ(static_cast<size_t>(records), live.size());
    EXPECT_EQ(bigText("r0", 800), live.front());
    EXPECT_GT(fileSize(log()), kMiB);
}
