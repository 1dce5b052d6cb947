// The file stream when things go wrong: backups held open by another program,
// a full disk (tests/smallfs.sh lends a small file system), a file that cannot
// be written, a lock held elsewhere, dated copies that cannot be made or
// merged, names that are not ASCII and paths near the platform's limit.
// Failures are read back from the diagnostic log of a writer process.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

const DWORD kDiskFull = 112;  // ERROR_DISK_FULL
const uint32_t kMiB = 1048576;
const char kOpened[] = "LOGGER: Log File opened.";
const char kRotated[] = "LOGGER: log have been rotated.";

std::string bigText(const std::string& label, size_t size) {
    std::string text = label + " ";
    text.resize(size, 'x');
    return text;
}

// Records of a day as a layout with a date writes them, `length` characters
// each, as many as fit in `bytes` of encoded lines.
std::vector<std::string> daysLines(const char* date, const char* label, size_t bytes, size_t length = 1000) {
    const size_t encoded = 1 + 4 * ((length + 1 + 2) / 3) + 2;  // "!", Base64 of start byte and text, CR LF
    std::vector<std::string> lines;
    for (size_t i = 0; (i + 1) * encoded <= bytes || lines.empty(); ++i)
        lines.push_back(bigText(std::string(date) + " 12:00:00.000 " + label + std::to_string(i), length));
    return lines;
}

bool contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines)
        if (line == text) return true;
    return false;
}

size_t countEndingWith(const std::vector<std::string>& lines, const std::string& tail) {
    size_t count = 0;
    for (const std::string& line : lines)
        if (endsWith(line, tail)) ++count;
    return count;
}

size_t countContaining(const std::vector<std::string>& lines, const std::string& part) {
    size_t count = 0;
    for (const std::string& line : lines)
        if (line.find(part) != std::string::npos) ++count;
    return count;
}

// Records of filestream_writer: "<tag> T<thread> R<record> ..." (thread 0 here).
std::vector<std::string> writerRecords(const std::vector<std::string>& lines, const std::string& tag) {
    std::vector<std::string> found;
    for (const std::string& line : lines)
        if (line.compare(0, tag.size() + 1, tag + " ") == 0) found.push_back(line.substr(0, line.find(' ', tag.size() + 4)));
    return found;
}

// filestream_writer, copied into a folder of its own whose diagnostic log is on.
class CWriter {
public:
    CWriter() : m_exe(m_home.file("filestream_writer.exe")) {
        NTestSupport::copyProgram(NTestSupport::selfDirectory() + "\\filestream_writer.exe", m_exe);
    }
    // Exit code: 0 all written, 1 a write failed, 3 no stream.
    DWORD run(const std::string& stream, const std::string& tag, int records, const std::string& options = "") {
        const std::string command = "\"" + m_exe + "\" \"" + stream + "\" " + tag + " 1 " + std::to_string(records) +
                                    (options.empty() ? "" : " " + options);
        return NTestSupport::runProcess(command, m_home.path(), {{"MURLOG_LOGGER_LOG", "1"}}, 120000).exitCode;
    }
    // The messages of the diagnostic log so far (what follows "LOGGER: ").
    std::vector<std::string> messages() const {
        std::vector<std::string> lines = NTestSupport::decodedLogLines(m_home.file("logger.log"));
        for (std::string& line : lines) {
            const size_t mark = line.find("LOGGER: ");
            if (mark != std::string::npos) line = line.substr(mark + 8);
        }
        return lines;
    }

private:
    CTempDir m_home;
    std::string m_exe;
};

std::string postponedText(const char* step, const std::string& name, DWORD error) {
    return "NMurLogger::CLogStream_file::checkFilesizeAndRotate: rotation postponed, " + std::string(step) + " " +
           name + " failed: " + std::to_string(error);
}

}  // namespace

// ---------------------------------------------------------------- size rotation

// A program viewing one backup (reading, sharing reading only) stops every
// rename and delete of it. Records past the limit keep the live file; no
// backup moves or goes, the attempt is reported once however often it is
// made, and the first record after the viewer closes completes the rotation.
TEST(SizeRotation, BackupHeldOpenLosesNothingAndRotatesOnceReleased) {
    for (int held : {0, 2, 3}) {
        SCOPED_TRACE("viewer on backup " + std::to_string(held));
        CTempDir dir;
        CWriter writer;
        const std::string log = dir.file("app.log");
        const std::string backups[] = {log + ".000", log + ".001", log + ".002", log + ".003"};
        for (int i = 0; i < 4; ++i) NTestSupport::writeEncodedLog(backups[i], {"gen" + std::to_string(i)});
        // Just below the limit: the writer's first lines pass it.
        const std::vector<std::string> old = daysLines("2024/01/31", "old", kMiB - 256);
        NTestSupport::writeEncodedLog(log, old);

        {
            const CScopedHandle viewer(CreateFileA(backups[held].c_str(), GENERIC_READ, FILE_SHARE_READ, NULL,
                                                   OPEN_EXISTING, 0, NULL));
            ASSERT_TRUE(viewer.valid());
            ASSERT_EQ(0u, writer.run(log + "(1Mx4)", "P0", 8));
            for (int i = 0; i < 4; ++i)
                EXPECT_EQ(std::vector<std::string>{"gen" + std::to_string(i)}, NTestSupport::decodedLogLines(backups[i]));
            EXPECT_FALSE(NTestSupport::fileExists(CLogStream_file::temporaryCopyName(log)));
            const std::vector<std::string> live = NTestSupport::decodedLogLines(log);
            EXPECT_EQ(old.size() + 10, live.size());  // opened, 8 records, closed
            EXPECT_EQ(8u, writerRecords(live, "P0").size());
            // 32: a sharing violation; the oldest would be deleted, the others renamed.
            const std::string expected = postponedText(held == 3 ? "delete" : "rename", backups[held], 32);
            EXPECT_EQ(1u, countEndingWith(writer.messages(), expected)) << expected;
        }

        ASSERT_EQ(0u, writer.run(log + "(1Mx4)", "P1", 1));
        const std::vector<std::string> newest = NTestSupport::decodedLogLines(backups[0]);
        ASSERT_EQ(old.size() + 11, newest.size());
        EXPECT_EQ(old.front(), newest.front());
        EXPECT_TRUE(endsWith(newest.back(), kOpened)) << "rotated at the second writer's first line";
        for (int i = 1; i < 4; ++i)
            EXPECT_EQ(std::vector<std::string>{"gen" + std::to_string(i - 1)}, NTestSupport::decodedLogLines(backups[i]));
        EXPECT_FALSE(NTestSupport::fileExists(log + ".004"));
        const std::vector<std::string> live = NTestSupport::decodedLogLines(log);
        ASSERT_FALSE(live.empty());
        EXPECT_TRUE(endsWith(live.front(), kRotated)) << live.front();
        EXPECT_EQ(std::vector<std::string>{"P1 T0 R0"}, writerRecords(live, "P1"));
    }
}

// A shift cut short (its process ended, or a backup was taken between the
// check and the rename) leaves a gap; the next rotation fills it and deletes
// nothing.
TEST(SizeRotation, GapInTheBackupsIsFilledWithoutDeleting) {
    CTempDir dir;
    const std::string log = dir.file("app.log");
    NTestSupport::writeEncodedLog(log + ".000", {"gen0"});
    NTestSupport::writeEncodedLog(log + ".001", {"gen1"});
    NTestSupport::writeEncodedLog(log + ".003", {"gen3"});
    CLogStream_file stream(log + "(1Mx4)", true, "test", "test_filestream_failures", 1);
    SYSTEMTIME now;
    GetLocalTime(&now);
    const std::string line = bigText("r", 64 * 1024) + "\r\n";
    for (int i = 0; fileSize(log) <= kMiB && fileSize(log + ".000") < kMiB; ++i) {
        ASSERT_TRUE(stream.write(line, now, "Test", 1, 1, "test", "test", 1, LOG_INFO, "r", CRecordOptions()));
        ASSERT_LT(i, 40);
    }
    EXPECT_GT(fileSize(log + ".000"), kMiB);
    EXPECT_EQ(std::vector<std::string>{"gen0"}, NTestSupport::decodedLogLines(log + ".001"));
    EXPECT_EQ(std::vector<std::string>{"gen1"}, NTestSupport::decodedLogLines(log + ".002"));
    EXPECT_EQ(std::vector<std::string>{"gen3"}, NTestSupport::decodedLogLines(log + ".003"));
}

// ---------------------------------------------------------------- lock

// Another holder keeps the file's mutex past the 10 s wait: the record is
// not written, write answers false, and the diagnostic log names the file.
TEST(Lock, TimeOutIsReportedWithTheFileName) {
    CTempDir dir;
    CWriter writer;
    const std::string log = dir.file("app.log");
    EXPECT_EQ(1u, writer.run(log + "(1Mx4)", "P0", 1, "--locked"));
    EXPECT_TRUE(writerRecords(NTestSupport::decodedLogLines(log), "P0").empty());
    EXPECT_EQ(1u, countEndingWith(writer.messages(), "CLogStream_file mutex for " + log + " timeout"));
}

// ---------------------------------------------------------------- day rotation

namespace {

// A live file that holds 2024-01-31 and was last written then; the writer's
// clock reads 2024-02-01.
class DayRotationFailure : public ::testing::Test {
protected:
    DayRotationFailure() : m_log(m_dir.file("app.log")), m_dated(m_log + ".20240131") {}
    void SetUp() override {
        m_yesterday = daysLines("2024/01/31", "yesterday", 4000);
        NTestSupport::writeEncodedLog(m_log, m_yesterday);
        ASSERT_TRUE(NTestSupport::setLastWriteDay(m_log, 2024, 1, 31));
    }
    DWORD runNextDay() { return m_writer.run(m_log + "(3DAY)", "P0", 1, "--day 20240201"); }
    void expectTodayInTheLiveFile() {
        const std::vector<std::string> live = NTestSupport::decodedLogLines(m_log);
        ASSERT_FALSE(live.empty());
        EXPECT_TRUE(endsWith(live.front(), kRotated)) << live.front();
        EXPECT_EQ(0u, live.front().find("2024/02/01 ")) << live.front();
        EXPECT_EQ(std::vector<std::string>{"P0 T0 R0"}, writerRecords(live, "P0"));
        EXPECT_FALSE(NTestSupport::fileExists(CLogStream_file::temporaryCopyName(m_log)));
    }

    CTempDir m_dir;
    CWriter m_writer;
    std::string m_log;
    std::string m_dated;
    std::vector<std::string> m_yesterday;
};

}  // namespace

// No dated name can be used: a folder in the dated copy's place (not to be
// copied over nor merged into) and in each of its 1000 numbered places.
TEST_F(DayRotationFailure, GivingUpCopyFileIsReported) {
    ASSERT_TRUE(CreateDirectoryA(m_dated.c_str(), NULL));
    for (int i = 0; i < 1000; ++i) {
        char suffix[8];
        snprintf(suffix, sizeof suffix, ".%03d", i);
        ASSERT_TRUE(CreateDirectoryA((m_dated + suffix).c_str(), NULL));
    }
    ASSERT_EQ(0u, runNextDay());

    const std::vector<std::string> messages = m_writer.messages();
    EXPECT_EQ(1001u, countContaining(messages, "NMurLogger::CLogStream_file::copyFile: CopyFileA failed: "));
    EXPECT_EQ(1u, countEndingWith(messages, "NMurLogger::CLogStream_file::addFile: operFile failed for: " + m_dated));
    EXPECT_EQ(1u, countEndingWith(messages, "NMurLogger::CLogStream_file::checkDaysAndRotate: Giving up copy file: " + m_dated));
    // As documented: the day's content is given up, the file emptied.
    EXPECT_FALSE(contains(NTestSupport::decodedLogLines(m_log), m_yesterday.front()));
    expectTodayInTheLiveFile();
}

// The dated copy exists but cannot be merged into: the day goes to the first
// numbered copy, the other copy stays as it was, and the reason is reported.
TEST_F(DayRotationFailure, MergeFailuresFallBackToANumberedCopy) {
    const std::string other = "2024/01/31 23:00:00.000 another process";
    NTestSupport::writeEncodedLog(m_dated, {other});
    const std::string targetMutex = CLogStream_file::makeFileMutexName(m_dated);
    const std::string cases[] = {"an event has the target's mutex name", "the target is open, shared with nobody",
                                 "another process holds the target's mutex"};
    for (const std::string& what : cases) {
        SCOPED_TRACE(what);
        CScopedHandle obstacle;
        std::string expected;
        if (what == cases[0]) {
            obstacle.reset(CreateEventA(NULL, TRUE, FALSE, targetMutex.c_str()));
            expected = "NMurLogger::CLogStream_file::addFile: mutex create failed for: " + m_dated;
        } else if (what == cases[1]) {
            obstacle.reset(CreateFileA(m_dated.c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL));
            expected = "NMurLogger::CLogStream_file::addFile: operFile failed for: " + m_dated;
        } else {
            obstacle.reset(CreateMutexA(NULL, TRUE, targetMutex.c_str()));
            expected = "NMurLogger::CLogStream_file::addFile: mutex lock failed for: " + m_dated;
        }
        ASSERT_TRUE(obstacle.valid());
        ASSERT_EQ(0u, runNextDay());
        if (what == cases[2]) ReleaseMutex(obstacle.get());
        obstacle.reset();

        EXPECT_EQ(1u, countEndingWith(m_writer.messages(), expected)) << expected;
        EXPECT_EQ(std::vector<std::string>{other}, NTestSupport::decodedLogLines(m_dated));
        EXPECT_EQ(m_yesterday, NTestSupport::decodedLogLines(m_dated + ".000"));
        expectTodayInTheLiveFile();

        // The next case starts from yesterday's file again.
        DeleteFileA((m_dated + ".000").c_str());
        NTestSupport::writeEncodedLog(m_log, m_yesterday);
        ASSERT_TRUE(NTestSupport::setLastWriteDay(m_log, 2024, 1, 31));
    }
}

// ---------------------------------------------------------------- names

namespace {

// Size rotation, day rotation with cleanup, and a merge, on a file of the
// given name in the folder.
void exerciseName(const std::string& folder, const std::string& name) {
    const std::string log = folder + "\\" + name;
    SYSTEMTIME now;
    NMurSysUtil_::getLocalTime(now);
    const std::string bigLine = bigText("2024/01/30 12:00:00.000 big", 64 * 1024) + "\r\n";
    {
        CLogStream_file stream(log + "(1Mx2)", true, "test", "test_filestream_failures", 1);
        for (int i = 0; i < 40; ++i)
            ASSERT_TRUE(stream.write(bigLine, now, "Test", 1, 1, "test", "test", 1, LOG_INFO, "big", CRecordOptions()));
    }
    // Twelve lines of 87 KB pass 1 MiB: three rotations.
    EXPECT_EQ(12u, NTestSupport::decodedLogLines(log + ".000").size());
    EXPECT_EQ(12u, NTestSupport::decodedLogLines(log + ".001").size());
    EXPECT_FALSE(NTestSupport::fileExists(log + ".002"));
    DeleteFileA(log.c_str());

    const char* oldDays[] = {"20240101", "20240102", "20240103"};
    for (const char* day : oldDays) NTestSupport::writeEncodedLog(log + "." + day, {day});
    NTestSupport::writeEncodedLog(log + ".20240201", {"2024/02/01 23:00:00.000 another process"});
    NTestSupport::CFixedDay clock(2024, 1, 31);
    {
        CLogStream_file stream(log + "(3DAY)", false, "test", "test_filestream_failures", 1);
        auto record = [&](const char* text) {
            SYSTEMTIME time;
            NMurSysUtil_::getLocalTime(time);
            return stream.write(std::string(), time, "Test", 1, 1, "test", "test", 1, LOG_INFO, text, CRecordOptions());
        };
        ASSERT_TRUE(record("january"));
        ASSERT_TRUE(NTestSupport::setLastWriteDay(log, 2024, 1, 31));
        clock.moveTo(2024, 2, 1);
        ASSERT_TRUE(record("february"));  // a dated copy; the two oldest go
        ASSERT_TRUE(NTestSupport::setLastWriteDay(log, 2024, 2, 1));
        clock.moveTo(2024, 2, 2);
        ASSERT_TRUE(record("second"));  // merged into the existing copy
    }
    EXPECT_FALSE(NTestSupport::fileExists(log + ".20240101"));
    EXPECT_FALSE(NTestSupport::fileExists(log + ".20240102"));
    EXPECT_TRUE(NTestSupport::fileExists(log + ".20240103"));
    EXPECT_EQ(1u, countEndingWith(NTestSupport::decodedLogLines(log + ".20240131"), "Test: january"));
    const std::vector<std::string> merged = NTestSupport::decodedLogLines(log + ".20240201");
    ASSERT_FALSE(merged.empty());
    EXPECT_EQ("2024/02/01 23:00:00.000 another process", merged.front());
    EXPECT_EQ(1u, countEndingWith(merged, "Test: february"));
    EXPECT_FALSE(NTestSupport::fileExists(log + ".20240201.000"));
    EXPECT_EQ(1u, countEndingWith(NTestSupport::decodedLogLines(log), "Test: second"));
}

// The name in this process's ANSI code page; empty when a character has none.
std::string ansiName(const std::wstring& name) {
    BOOL lossy = FALSE;
    char bytes[MAX_PATH] = {0};
    const int length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, name.c_str(), -1, bytes, sizeof bytes, NULL, &lossy);
    return length > 0 && !lossy ? std::string(bytes) : std::string();
}

// "表" is 0x95 0x5C in code page 932: its second byte is the backslash's.
const wchar_t kJapaneseName[] = L"\u8868\u30ed\u30b0.log";

}  // namespace

TEST(Names, NonAsciiNameInThisCodePage) {
    const std::string name = ansiName(L"caf\u00e9 \u00c4rger.log");
    if (name.empty()) GTEST_SKIP() << "code page " << GetACP() << " has no characters for this name";
    CTempDir dir;
    exerciseName(dir.path(), name);
}

// ctest runs this case again under LC_ALL=ja_JP.UTF-8 (code page 932), with
// ORVELLO_EXPECT_CP932 set so that another code page fails it.
TEST(Names, NonAsciiNameInCodePage932) {
    if (GetACP() != 932) {
        if (getenv("ORVELLO_EXPECT_CP932")) FAIL() << "runs in code page " << GetACP() << ", not 932";
        GTEST_SKIP() << "runs in code page 932 only (ctest: test_filestream_failures_cp932)";
    }
    const std::string name = ansiName(kJapaneseName);
    ASSERT_FALSE(name.empty());
    ASSERT_NE(std::string::npos, name.find('\\')) << "the name should hold a second byte that reads as a backslash";
    CTempDir dir;
    exerciseName(dir.path(), name);
}

// The longest name a rotation makes (a numbered dated copy, 13 characters
// more) just fits the path limit: every rotation works. With a name whose
// backups cannot be named, the size rotation never completes and nothing
// is lost.
TEST(Names, PathsNearTheLimit) {
    CTempDir dir;
    auto folderFor = [&](size_t fileNameLength) {
        const std::string folder =
            dir.path() + "\\" + std::string(fileNameLength - dir.path().size() - 2 - strlen("app.log"), 'd');
        CreateDirectoryA(folder.c_str(), NULL);
        return folder;
    };
    {
        SCOPED_TRACE("every rotated name fits");
        const std::string folder = folderFor(MAX_PATH - 1 - 13);
        ASSERT_EQ(MAX_PATH - 1u - 13u, (folder + "\\app.log").size());
        exerciseName(folder, "app.log");
        // The numbered dated copy, 259 characters.
        const std::string log = folder + "\\app.log";
        NTestSupport::CFixedDay clock(2024, 3, 1);
        ASSERT_TRUE(CreateDirectoryA((log + ".20240301").c_str(), NULL));
        NTestSupport::writeEncodedLog(log, {"2024/03/01 12:00:00.000 march"});
        ASSERT_TRUE(NTestSupport::setLastWriteDay(log, 2024, 3, 1));
        clock.moveTo(2024, 3, 2);
        {
            CLogStream_file stream(log + "(3DAY)", true, "test", "test_filestream_failures", 1);
            writeLoggerRecord(stream, LOG_INFO, "next day", "test", "test", 1);
        }
        ASSERT_EQ(MAX_PATH - 1u, (log + ".20240301.000").size());
        EXPECT_EQ(std::vector<std::string>{"2024/03/01 12:00:00.000 march"},
                  NTestSupport::decodedLogLines(log + ".20240301.000"));
    }
    {
        SCOPED_TRACE("backups cannot be named");
        // The longest name this platform takes here (259 characters, or more under Wine).
        size_t longest = 0;
        for (size_t length = MAX_PATH - 1; length < MAX_PATH + 8; ++length) {
            const std::string probe = folderFor(length) + "\\app.log";
            const CScopedHandle made(CreateFileA(probe.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL));
            if (!made.valid()) break;
            longest = length;
        }
        ASSERT_GE(longest, MAX_PATH - 1u);
        const std::string log = folderFor(longest - 3) + "\\app.log";  // its ".000" and ".tmp" are too long
        CLogStream_file stream(log + "(1Mx2)", true, "test", "test_filestream_failures", 1);
        SYSTEMTIME now;
        GetLocalTime(&now);
        const std::string line = bigText("r", 64 * 1024) + "\r\n";
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(stream.write(line, now, "Test", 1, 1, "test", "test", 1, LOG_INFO, "r", CRecordOptions()));
        EXPECT_EQ(20u, NTestSupport::decodedLogLines(log).size());
    }
}

// ---------------------------------------------------------------- small file systems

namespace {

// A folder on the file system that tests/smallfs.sh mounted and named in the
// environment variable; empty (and the test skipped) without one.
std::string smallFileSystem(const char* variable) {
    const char* host = getenv(variable);
    return host && *host ? NTestSupport::windowsPath(host) : std::string();
}

// Takes all the room of a file system but `reserve` bytes, until released.
class CFiller {
public:
    CFiller(const std::string& folder, DWORD reserve) : m_name(folder + "\\filler") {
        CScopedHandle file(CreateFileA(m_name.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL));
        const std::string block(64 * 1024, 'f');
        DWORD put = 0;
        while (WriteFile(file.get(), block.data(), static_cast<DWORD>(block.size()), &put, NULL) && put == block.size()) {
        }
        LARGE_INTEGER size;
        GetFileSizeEx(file.get(), &size);
        size.QuadPart = size.QuadPart > reserve ? size.QuadPart - reserve : 0;
        SetFilePointerEx(file.get(), size, NULL, FILE_BEGIN);
        SetEndOfFile(file.get());
    }
    ~CFiller() { release(); }
    void release() { DeleteFileA(m_name.c_str()); }

private:
    std::string m_name;
};

class FullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string root = smallFileSystem("ORVELLO_FULL_FS");
        if (root.empty()) GTEST_SKIP() << "needs the small file system that tests/smallfs.sh mounts";
        m_dir.reset(new CTempDir(root));
        m_log = m_dir->file("app.log");
    }
    std::unique_ptr<CTempDir> m_dir;
    std::string m_log;
    CWriter m_writer;
};

}  // namespace

// A record that does not fit is cut back to where it began and reported;
// once there is room again, every line of the file decodes.
TEST_F(FullDisk, ShortWriteIsCutBackAndReported) {
    ASSERT_EQ(0u, m_writer.run(m_log + "(NOLIMIT)", "A", 3));
    {
        CFiller filler(m_dir->path(), 8192);
        const uint64_t before = fileSize(m_log);
        EXPECT_EQ(1u, m_writer.run(m_log + "(NOLIMIT)", "B", 1, "--length 40000"));
        EXPECT_LT(fileSize(m_log) - before, 1024u) << "only the notices fit";
        const std::string expected =
            "CLogStream_file WriteFile for " + m_log + " failed(0x" + NMurLogger::formatText("%08x", kDiskFull) + ").";
        EXPECT_EQ(1u, countEndingWith(m_writer.messages(), expected)) << expected;
    }
    ASSERT_EQ(0u, m_writer.run(m_log + "(NOLIMIT)", "C", 1, "--length 40000"));
    const std::vector<std::string> lines = NTestSupport::decodedLogLines(m_log);
    EXPECT_EQ((std::vector<std::string>{"A T0 R0", "A T0 R1", "A T0 R2"}), writerRecords(lines, "A"));
    EXPECT_TRUE(writerRecords(lines, "B").empty());
    EXPECT_EQ(std::vector<std::string>{"C T0 R0"}, writerRecords(lines, "C"));
}

// The backup cannot be copied: no partial copy under any name, the live file
// keeps everything, one report for all the records that tried; with room
// again the rotation completes.
TEST_F(FullDisk, SizeRotationWaitsForRoom) {
    const std::vector<std::string> old = daysLines("2024/01/31", "old", kMiB - 256);
    NTestSupport::writeEncodedLog(m_log, old);
    {
        CFiller filler(m_dir->path(), 256 * 1024);
        ASSERT_EQ(0u, m_writer.run(m_log + "(1Mx2)", "A", 20));
        EXPECT_FALSE(NTestSupport::fileExists(m_log + ".000"));
        EXPECT_FALSE(NTestSupport::fileExists(CLogStream_file::temporaryCopyName(m_log)));
        const std::vector<std::string> live = NTestSupport::decodedLogLines(m_log);
        EXPECT_EQ(old.size() + 22, live.size());
        EXPECT_EQ(20u, writerRecords(live, "A").size());
        const std::string expected = postponedText("copy to", CLogStream_file::temporaryCopyName(m_log), kDiskFull);
        EXPECT_EQ(1u, countEndingWith(m_writer.messages(), expected)) << expected;
    }
    ASSERT_EQ(0u, m_writer.run(m_log + "(1Mx2)", "B", 1));
    const std::vector<std::string> backup = NTestSupport::decodedLogLines(m_log + ".000");
    EXPECT_EQ(old.size() + 23, backup.size());
    EXPECT_EQ(20u, writerRecords(backup, "A").size());
    EXPECT_EQ(std::vector<std::string>{"B T0 R0"}, writerRecords(NTestSupport::decodedLogLines(m_log), "B"));
}

// No dated copy can be made: none is left half made, a dated copy of another
// process that the merge was appending to is cut back to what it was, and the
// day is given up as documented; the emptied file takes today's records.
TEST_F(FullDisk, DayRotationLeavesNoPartialCopy) {
    const std::string dated = m_log + ".20240131";
    const std::string other = "2024/01/31 23:00:00.000 another process";
    NTestSupport::writeEncodedLog(dated, {other});
    const std::vector<std::string> yesterday = daysLines("2024/01/31", "yesterday", 1536 * 1024);
    NTestSupport::writeEncodedLog(m_log, yesterday);
    ASSERT_TRUE(NTestSupport::setLastWriteDay(m_log, 2024, 1, 31));
    {
        CFiller filler(m_dir->path(), 256 * 1024);
        ASSERT_EQ(0u, m_writer.run(m_log + "(3DAY)", "A", 1, "--day 20240201"));
    }
    EXPECT_EQ(std::vector<std::string>{other}, NTestSupport::decodedLogLines(dated));
    EXPECT_FALSE(NTestSupport::fileExists(dated + ".000"));
    EXPECT_FALSE(NTestSupport::fileExists(CLogStream_file::temporaryCopyName(m_log)));
    const std::vector<std::string> messages = m_writer.messages();
    EXPECT_EQ(1u, countEndingWith(messages, "NMurLogger::CLogStream_file::copyFile: CopyFileA failed: " +
                                                std::to_string(kDiskFull)));
    EXPECT_EQ(1u, countContaining(messages, "NMurLogger::CLogStream_file::addFile: WriteFile"));
    EXPECT_EQ(1u, countEndingWith(messages, "NMurLogger::CLogStream_file::checkDaysAndRotate: Giving up copy file: " + dated));
    const std::vector<std::string> live = NTestSupport::decodedLogLines(m_log);
    EXPECT_EQ(std::vector<std::string>{"A T0 R0"}, writerRecords(live, "A"));
    EXPECT_FALSE(contains(live, yesterday.front()));
}

// A log file on a file system mounted read-only cannot be opened for
// writing: the stream is not made, and the reason names the file.
TEST(ReadOnly, FileOnAReadOnlyFileSystemIsRefused) {
    const std::string root = smallFileSystem("ORVELLO_READONLY_FS");
    if (root.empty()) GTEST_SKIP() << "needs the read-only file system that tests/smallfs.sh mounts";
    const std::string log = root + "\\app.log";
    ASSERT_TRUE(NTestSupport::fileExists(log));
    CWriter writer;
    EXPECT_EQ(3u, writer.run(log + "(1Mx2)", "A", 1));
    EXPECT_EQ(1u, countContaining(writer.messages(), "CLogStream_file open log file " + log + " failed.(0x"));
    EXPECT_EQ(0u, fileSize(log));
}

TEST(ReadOnly, FileWithTheReadOnlyAttributeIsRefused) {
    CTempDir dir;
    const std::string log = dir.file("app.log");
    NTestSupport::writeEncodedLog(log, {"kept"});
    ASSERT_TRUE(SetFileAttributesA(log.c_str(), FILE_ATTRIBUTE_READONLY));
    const CScopedHandle probe(CreateFileA(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                          OPEN_EXISTING, 0, NULL));
    if (probe.valid())
        GTEST_SKIP() << "this account may write read-only files here (an administrator under Wine); "
                        "ReadOnly.FileOnAReadOnlyFileSystemIsRefused covers the case";
    CWriter writer;
    EXPECT_EQ(3u, writer.run(log + "(1Mx2)", "A", 1));
    EXPECT_EQ(1u, countEndingWith(writer.messages(), "CLogStream_file open log file " + log + " failed.(0x00000005)"));
    EXPECT_EQ(std::vector<std::string>{"kept"}, NTestSupport::decodedLogLines(log));
}
