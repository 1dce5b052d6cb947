// The framework's system helpers: mutex creation, bounded path helpers, the
// executable's own path, and the string splitter.
#include <windows.h>

#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "murlog/MurLog.h"
#include "murlog/ScopedHandle.h"
#include "murlog/_sysutil.h"
#include "tests/support/TestSupport.h"

using namespace NMurLogger;
using namespace NMurLogger::NMurSysUtil_;
using NTestSupport::CRecordingStream;

namespace {

// Captures what the "MurLog._sysutil" logger writes during one test.
class SysUtilLog : public ::testing::Test {
protected:
    // Each test gets a new stream, so records() returns only what was logged since this point.
    void SetUp() override {
        m_stream = boost::make_shared<CRecordingStream>();
        m_logger = NTestSupport::attachTestGroup(
            getFacilityLogger("MurLog._sysutil", "", "test_sysutil", 1, "", "", ""), m_stream,
            LOG_DEBUG);
    }
    // Pairs with attachTestGroup in SetUp. The logger is obtained by name and the fixture never
    // deletes it.
    void TearDown() override { m_logger->reset(); }
    std::vector<NTestSupport::CRecord> records() { return m_stream->records(); }

    boost::shared_ptr<CRecordingStream> m_stream;
    CLoggerImpl* m_logger;
};

// Fetches the system text in US English (0x409), so the expectation does not follow the machine's
// display language. The zeroed buffer makes a failed lookup come back as an empty string.
std::string englishSystemText(DWORD code) {
    char buffer[1024] = {0};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, code, 0x409,
                   buffer, sizeof buffer - 1, NULL);
    std::string text(buffer);
    // System messages end in a line break, which is cut here with any other trailing space or
    // control character. The cast keeps bytes above 127 from turning negative and being cut as
    // well.
    while (!text.empty() && static_cast<unsigned char>(text[text.size() - 1]) <= 32)
        text.erase(text.size() - 1);
    return text;
}

}  // namespace

TEST_F(SysUtilLog, MutexNameTakenByAnotherKindFailsWithFatalLineAndKeepsTheError) {
    char name[64];
    // The process id keeps runs side by side from sharing the object. At most 13 + 10 characters
    // are written, so the 64 byte buffer keeps its terminator.
    _snprintf(name, sizeof name, "SysUtilEvent_%lu", GetCurrentProcessId());
    // Events and mutexes share one namespace, so holding this event makes a mutex of the same name
    // impossible.
    CScopedHandle event(CreateEventA(NULL, TRUE, FALSE, name));
    ASSERT_TRUE(event.valid());

    SetLastError(0);
    CScopedHandle mutex(CMMutex::createOrOpen(name, false, NULL));
    // Read before any check runs, since a later call could overwrite it. The fatal line is written
    // inside createOrOpen, which must still hand the error on.
    const DWORD error = GetLastError();
    EXPECT_FALSE(mutex.valid());
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), error);

    const std::vector<NTestSupport::CRecord> lines = records();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(LOG_FATAL, lines[0].level);
    EXPECT_EQ("NMurLogger::NMurSysUtil_::CMMutex::createOrOpen", lines[0].function);
    EXPECT_EQ("_sysutil", lines[0].file);
    const std::string systemText = englishSystemText(error);
    // An empty text would let the message comparison below pass on a bare "()".
    EXPECT_FALSE(systemText.empty());
    EXPECT_EQ(std::string("CreateMutex ") + name + " failed. (" + systemText + ")", lines[0].message);
}

TEST_F(SysUtilLog, MutexIsCreatedThenOpenedByName) {
    char name[64];
    _snprintf(name, sizeof name, "SysUtilMutex_%lu", GetCurrentProcessId());
    CScopedHandle first(CMMutex::createOrOpen(name, true, NULL));
    ASSERT_TRUE(first.valid());
    CScopedHandle second(CMMutex::createOrOpen(name, false, NULL));
    ASSERT_TRUE(second.valid());
    // Opening an existing mutex succeeds, and this code is how a caller tells it from creating
    // one. Nothing that changes the last error may come between the call and this check.
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
    // A mutex is owned by a thread, so the release must happen here on the creating thread;
    // closing the handles would not release it.
    ReleaseMutex(first.get());
    EXPECT_TRUE(records().empty());
}

TEST_F(SysUtilLog, PathAppendBoundsAndWarnings) {
    // 3 + 256 = 259 characters, the longest path that fits MAX_PATH (260) together with its
    // terminator.
    const std::string dir259 = "C:\\" + std::string(256, 'd');
    const std::string dir260 = dir259 + "e";
    ASSERT_EQ(259u, dir259.size());

    EXPECT_EQ("", pathAppend(dir260, "a.txt"));
    // This directory passes the length check, but the joined path would need 259 + 1 + 5 = 265
    // characters, so the append itself fails and leaves a different warning than the call before.
    EXPECT_EQ("", pathAppend(dir259, "a.txt"));
    EXPECT_EQ("C:\\Logs\\a.txt", pathAppend("C:\\Logs", "a.txt"));
    EXPECT_EQ("C:\\Logs\\a.txt", pathAppend("C:\\Logs\\", "a.txt"));

    const std::vector<NTestSupport::CRecord> lines = records();
    // Four calls but two lines: the successful joins log nothing.
    ASSERT_EQ(2u, lines.size());
    const std::string function = "NMurLogger::NMurSysUtil_::pathAppend";
    EXPECT_EQ(LOG_WARN, lines[0].level);
    EXPECT_EQ(function + " : Path too long : [" + dir260 + "]", lines[0].message);
    EXPECT_EQ(function + " : ::PathAppend() failed : [" + dir259 + "] [a.txt]", lines[1].message);
    EXPECT_EQ(function, lines[1].function);
}

TEST_F(SysUtilLog, InPlacePathHelpers) {
    // Only the last extension goes, and in the next case the dot belongs to a directory, so
    // nothing is removed.
    EXPECT_EQ("C:\\a\\b.tar", pathRemoveExtension("C:\\a\\b.tar.gz"));
    EXPECT_EQ("C:\\a.d\\b", pathRemoveExtension("C:\\a.d\\b"));
    EXPECT_EQ("C:\\a b", pathUnquoteSpaces("\"C:\\a b\""));
    // Without a closing quote the text stays as it was.
    EXPECT_EQ("\"C:\\a b", pathUnquoteSpaces("\"C:\\a b"));
    EXPECT_TRUE(records().empty());

    // At 260 characters there is no room for a terminator; both helpers answer empty and warn.
    const std::string long260(260, 'x');
    EXPECT_EQ("", pathRemoveExtension(long260));
    EXPECT_EQ("", pathUnquoteSpaces(long260));
    const std::vector<NTestSupport::CRecord> lines = records();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("NMurLogger::NMurSysUtil_::pathRemoveExtension : Path too long : [" + long260 + "]",
              lines[0].message);
    EXPECT_EQ("NMurLogger::NMurSysUtil_::pathUnquoteSpaces : Path too long : [" + long260 + "]",
              lines[1].message);
}

TEST(SysUtil, DirectoryAndFileNameParts) {
    // The split is at the last separator of either kind. Without one, both parts are "./", the
    // file name included; a trailing separator gives an empty file name.
    const struct {
        const char* path;
        const char* directory;
        const char* fileName;
    } cases[] = {
        {"C:\\Logs\\a.txt", "C:\\Logs", "a.txt"},
        {"C:\\a", "C:", "a"},
        {"a.txt", "./", "./"},
        {"C:\\x/y\\z/w.log", "C:\\x/y\\z", "w.log"},
        {"C:/x\\y/z\\w.log", "C:/x\\y/z", "w.log"},
        {"C:\\dir\\", "C:\\dir", ""},
        {"", "./", "./"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.directory, pathDirectory(c.path)) << c.path;
        EXPECT_EQ(c.fileName, pathFileName(c.path)) << c.path;
    }
}

TEST(SysUtil, ExistsAndRelative) {
    EXPECT_TRUE(pathFileExists(NTestSupport::selfPath()));
    EXPECT_FALSE(pathFileExists(NTestSupport::selfPath() + ".missing"));
    EXPECT_TRUE(pathIsRelative("a\\b"));
    EXPECT_FALSE(pathIsRelative("C:\\a"));
}

TEST(SysUtil, ModulePathParts) {
    char expected[MAX_PATH] = {0};
    GetModuleFileNameA(NULL, expected, sizeof expected);
    EXPECT_EQ(expected, getModuleFileName());
    const std::string directory = getModuleDirectory();
    const std::string name = getModuleName();
    // Rejoining with one backslash must give the full path, so the split loses nothing but that
    // separator.
    EXPECT_EQ(getModuleFileName(), directory + "\\" + name);
    EXPECT_EQ("test_sysutil.exe", name);
    ASSERT_FALSE(directory.empty());
    EXPECT_NE('\\', directory[directory.size() - 1]);
}

TEST(SysUtil, ComputerNameAndClock) {
    const std::string name = getComputerName();
    EXPECT_FALSE(name.empty());
    // NetBIOS computer names have at most 15 characters.
    EXPECT_LE(name.size(), 15u);

    FILETIME before;
    GetSystemTimeAsFileTime(&before);
    const uint64_t now = getSystemTimeAsFileTime();
    const uint64_t earlier = (static_cast<uint64_t>(before.dwHighDateTime) << 32) | before.dwLowDateTime;
    EXPECT_GE(now, earlier);
    // FILETIME counts in 100 ns steps, so 10000000 is one second. The subtraction is unsigned: a
    // clock set back in between would wrap to a huge value and fail here.
    EXPECT_LT(now - earlier, 10000000ull);  // within a second

    SYSTEMTIME time = {};
    SYSTEMTIME& same = getLocalTime(time);
    EXPECT_EQ(&time, &same);
    EXPECT_GE(time.wYear, 2000);
}

TEST(SysUtil, SplitString) {
    // Each separator ends a piece, and the rest after the last one counts only if it is not empty:
    // "a.." gives "a" and "", "." gives one empty piece, "" gives none.
    const struct {
        const char* text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a.b", {"a", "b"}},   {"a..b", {"a", "", "b"}}, {".a", {"", "a"}},
        {"a.", {"a"}},         {"a..", {"a", ""}},       {"", {}},
        {".", {""}},           {"abc", {"abc"}},
    };
    for (const auto& c : cases) {
        // Old content shows that splitString replaces the vector's elements and does not append.
        // The NULL case below must clear it too.
        std::vector<std::string> pieces(3, "stale");
        splitString(pieces, c.text, '.');
        EXPECT_EQ(c.pieces, pieces) << c.text;
    }
    std::vector<std::string> pieces(1, "stale");
    splitString(pieces, NULL, '.');
    EXPECT_TRUE(pieces.empty());
}
