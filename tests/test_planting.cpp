// Libraries planted where a program that may run elevated must not take them
// from: the debugging library and layout plug-ins beside the program, in the
// current folder and on PATH; plug-in names with folders; the checker on a
// folder with a plug-in. A marker library records every load of itself.
#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "murlog/LogStream_file.h"
#include "murlog/SafeFile.h"
#include "tests/support/DecodedLog.h"
#include "tests/support/PlantingSupport.h"
#include "tests/support/TestClock.h"
#include "tests/support/TestSupport.h"

using NTestSupport::CTempDir;

namespace {

const char kMarker[] = "marker_library.dll";

// A program copied into a folder of its own, started from another folder
// (the current folder) with a third one in front of PATH. The marks file
// lists every load of the marker library.
class CPlantedRun {
public:
    explicit CPlantedRun(const std::string& program) : m_program(m_programFolder.file("program.exe")) {
        NTestSupport::copyFile(NTestSupport::windowsPath(program), m_program);
    }
    const CTempDir& programFolder() const { return m_programFolder; }
    const CTempDir& currentFolder() const { return m_currentFolder; }
    const CTempDir& pathFolder() const { return m_pathFolder; }
    std::string marks() const { return m_currentFolder.file("marks.txt"); }

    // The marker as `name` in the current folder and on PATH, and beside the
    // program when `beside`.
    bool plant(const std::string& name, bool beside) const {
        const std::string marker = NTestSupport::windowsPath(MARKER_DLL);
        return NTestSupport::copyFile(marker, m_currentFolder.file(name)) &&
               NTestSupport::copyFile(marker, m_pathFolder.file(name)) &&
               (!beside || NTestSupport::copyFile(marker, m_programFolder.file(name)));
    }

    NTestSupport::CProcessResult run(const std::string& arguments,
                                     std::map<std::string, std::string> environment = {}) const {
        environment["ORVELLO_MARKER_RECORD"] = marks();
        environment["PATH"] = m_pathFolder.path() + ";" + NTestSupport::environment("PATH");
        return NTestSupport::runProcess("\"" + m_program + "\" " + arguments, m_currentFolder.path(), environment,
                                        300000);
    }

private:
    CTempDir m_programFolder, m_currentFolder, m_pathFolder;
    std::string m_program;
};

// A failure in protected work loads the debugging library for its call
// stack: from the system folder, never a planted copy.
TEST(PlantedLibrary, DebuggingLibraryOnlyFromTheSystemFolder) {
    const CPlantedRun probe(DUMP_PROBE_EXE);
    ASSERT_TRUE(probe.plant("DbgHelp.dll", true));
    const std::string messages = probe.currentFolder().file("messages.txt");
    const NTestSupport::CProcessResult result = probe.run("\"" + messages + "\"");
    ASSERT_TRUE(result.started && !result.timedOut);
    EXPECT_EQ(0u, result.exitCode);
    EXPECT_FALSE(NTestSupport::fileExists(probe.marks())) << NTestSupport::readFile(probe.marks());
    EXPECT_NE(std::string::npos, NTestSupport::readFile(messages).find("CallStack[")) << "no call stack was written";
}

std::vector<std::string> diagnosticLines(const std::string& folder) {
    const std::string log = folder + "\\logger.log";
    return NTestSupport::fileExists(log) ? NTestSupport::decodedLogLines(log) : std::vector<std::string>();
}

bool anyLineHolds(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// A plug-in comes from the program's folder only, by its full name; a name
// with a folder, a UNC or device prefix is refused with a diagnostic line.
TEST(PlantedLibrary, PluginOnlyFromTheProgramsFolder) {
    const std::string plugin = std::string("DLL:") + kMarker + ":MakeLayout:x";
    {
        SCOPED_TRACE("planted in the current folder and on PATH only");
        const CPlantedRun probe(CONFIG_PROBE_EXE);
        ASSERT_TRUE(probe.plant(kMarker, false));
        NTestSupport::writeFile(probe.programFolder().file("MurLog.conf"), "** CONSOLE " + plugin + "\n");
        const NTestSupport::CProcessResult result =
            probe.run("\"" + probe.currentFolder().file("report.txt") + "\"", {{"MURLOG_LOGGER_LOG", "1"}});
        EXPECT_EQ(0u, result.exitCode);
        EXPECT_FALSE(NTestSupport::fileExists(probe.marks())) << NTestSupport::readFile(probe.marks());
        EXPECT_TRUE(anyLineHolds(diagnosticLines(probe.programFolder().path()),
                                 "LoadLibraly(marker_library.dll) Failure."));
    }
    {
        SCOPED_TRACE("beside the program");
        const CPlantedRun probe(CONFIG_PROBE_EXE);
        ASSERT_TRUE(probe.plant(kMarker, true));
        NTestSupport::writeFile(probe.programFolder().file("MurLog.conf"), "** CONSOLE " + plugin + "\n");
        EXPECT_EQ(0u, probe.run("\"" + probe.currentFolder().file("report.txt") + "\"").exitCode);
        const std::string beside = probe.programFolder().file(kMarker);
        const std::string marks = NTestSupport::readFile(probe.marks());
        EXPECT_EQ(0u, marks.find("loaded " + beside + "\n")) << marks;
        EXPECT_NE(std::string::npos, marks.find("factory " + beside + "\n")) << marks;
    }
    const char* const refused[] = {"plug\\marker_library.dll", "..\\marker_library.dll", "./marker_library.dll",
                                   "\\\\.\\pipe\\x", "\\\\localhost\\share\\marker_library.dll"};
    for (const std::string library : refused) {
        SCOPED_TRACE(library);
        const CPlantedRun probe(CONFIG_PROBE_EXE);
        ASSERT_TRUE(probe.plant(kMarker, true));
        CreateDirectoryA(probe.programFolder().file("plug").c_str(), NULL);
        NTestSupport::copyFile(NTestSupport::windowsPath(MARKER_DLL), probe.programFolder().file("plug\\marker_library.dll"));
        const std::string description = "DLL:" + library + ":MakeLayout:x";
        NTestSupport::writeFile(probe.programFolder().file("MurLog.conf"), "** CONSOLE " + description + "\n");
        EXPECT_EQ(0u, probe.run("\"" + probe.currentFolder().file("report.txt") + "\"", {{"MURLOG_LOGGER_LOG", "1"}})
                          .exitCode);
        EXPECT_FALSE(NTestSupport::fileExists(probe.marks())) << NTestSupport::readFile(probe.marks());
        EXPECT_TRUE(anyLineHolds(diagnosticLines(probe.programFolder().path()),
                                 "setting : " + description + " : error message : plug-in " + library +
                                     " refused: only a file name beside the program is taken."));
    }
}

// The checker reads a plug-in's export table: it never runs the code of the
// folder it was asked to check, wherever the plug-in lies.
TEST(PlantedLibrary, CheckerNeverRunsAPlugin) {
    const CPlantedRun checker(MURLOGCHECK_EXE);
    ASSERT_TRUE(checker.plant(kMarker, true));
    const CTempDir checked;
    ASSERT_TRUE(NTestSupport::copyFile(NTestSupport::windowsPath(MARKER_DLL), checked.file(kMarker)));
    NTestSupport::writeFile(checked.file("MurLog.conf"),
                            std::string("Orvello.Orvello#INFO CONSOLE DLL:") + kMarker + ":MakeLayout:x\n"
                            "Orvello.VirtualMachine#INFO CONSOLE DLL:" + kMarker + ":NoSuchFactory:x\n");
    const std::string report = checker.currentFolder().file("report.txt");
    const NTestSupport::CProcessResult result =
        checker.run("--output \"" + report + "\" \"" + checked.path() + "\" Orvello.exe");
    ASSERT_TRUE(result.started && !result.timedOut);
    EXPECT_FALSE(NTestSupport::fileExists(checker.marks())) << NTestSupport::readFile(checker.marks());
    const std::string text = NTestSupport::readFile(report);
    EXPECT_NE(std::string::npos, text.find("    group INFO, plug-in layout")) << text;
    EXPECT_NE(std::string::npos, text.find("GetProcAddress(NoSuchFactory) Failure.")) << text;
    EXPECT_EQ(1u, result.exitCode) << text;
}

// ---------------------------------------------------------------- planted links

typedef char*(CDECL* CUnixFileName)(LPCWSTR);

// The host's name of a Windows path (under Wine); empty elsewhere.
std::string unixName(const std::string& path) {
    const CUnixFileName convert = reinterpret_cast<CUnixFileName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    if (!convert) return std::string();
    const std::wstring wide(path.begin(), path.end());
    char* name = convert(wide.c_str());
    if (!name) return std::string();
    const std::string result = name;
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}

// A symbolic link of the host file system at `link`, pointing to `target`:
// Wine follows it without showing it as a reparse point.
bool hostSymlink(const std::string& link, const std::string& target) {
    const std::string from = unixName(target), to = unixName(link);
    if (from.empty() || to.empty()) return false;
    NTestSupport::runProcess("Z:\\bin\\ln -s \"" + from + "\" \"" + to + "\"", ".", {}, 30000);
    // Wine starts a host program without waiting for its end.
    for (int i = 0; i < 100 && !NTestSupport::fileExists(link); ++i) Sleep(50);
    return NTestSupport::fileExists(link);
}

const char kSecret[] = "someone else's file\n";

// A log file that is a link or has a second name is refused: no stream, and
// the file it leads to keeps its content.
TEST(PlantedLink, LogFileThatIsALinkIsRefused) {
    const CTempDir logs, elsewhere;
    const std::string target = elsewhere.file("target.txt");
    NTestSupport::writeFile(target, kSecret);
    if (!hostSymlink(logs.file("app.log"), target)) GTEST_SKIP() << "no host symbolic links here";
    ASSERT_TRUE(CreateHardLinkA(logs.file("hard.log").c_str(), target.c_str(), NULL));
    for (const char* name : {"app.log(4Mx4)", "hard.log(4Mx4)"}) {
        SCOPED_TRACE(name);
        bool refused = false;
        try {
            NMurLogger::CLogStream_file stream(logs.file(name), true, "", "", 0);
        } catch (const std::string& reason) {
            refused = true;
            EXPECT_EQ("File Open failure", reason);
        }
        EXPECT_TRUE(refused);
        EXPECT_EQ(kSecret, NTestSupport::readFile(target));
    }
}

// A plain file is never taken for a link, whatever the case of the name it
// is asked for by, and with names beyond ASCII (the comparison of the file's
// own final path with its folder's and its name).
TEST(PlantedLink, PlainFileUnderAnyNameIsOpened) {
    const CTempDir logs;
    NTestSupport::writeFile(logs.file("Mixed.log"), "");
    NTestSupport::writeFile(logs.file("\xC4rger.log"), "");  // "Ärger" in code page 1252
    for (const char* name : {"Mixed.log", "MIXED.LOG", "mixed.log", "\xC4rger.log", "\xE4RGER.LOG", "new.log"}) {
        SCOPED_TRACE(name);
        DWORD error = 0;
        const HANDLE file = NMurLogger::NMurSysUtil_::openUnlinkedFile(
            logs.file(name), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS, error);
        EXPECT_NE(INVALID_HANDLE_VALUE, file) << "error " << error;
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
}

bool writeRecord(NMurLogger::CLogStream& stream, const char* text) {
    SYSTEMTIME now;
    NMurLogger::NMurSysUtil_::getLocalTime(now);
    return stream.write(std::string(text) + "\r\n", now, "Test", GetCurrentProcessId(), GetCurrentThreadId(), "t",
                        "test_planting", 1, NMurLogger::LOG_INFO, text, NMurLogger::CRecordOptions());
}

// A dated copy that exists as a link is not merged into: the day's content
// goes to the next numbered copy, and the link's target keeps its content.
TEST(PlantedLink, DatedCopyThatIsALinkIsNotAppendedTo) {
    const CTempDir logs, elsewhere;
    const std::string target = elsewhere.file("target.txt");
    NTestSupport::writeFile(target, kSecret);
    const std::string log = logs.file("app.log");
    if (!hostSymlink(log + ".20240131", target)) GTEST_SKIP() << "no host symbolic links here";
    NTestSupport::CFixedDay clock(2024, 1, 31);
    NMurLogger::CLogStream_file stream(log + "(3DAY)", true, "", "", 0);
    ASSERT_TRUE(writeRecord(stream, "before"));
    ASSERT_TRUE(NTestSupport::setLastWriteDay(log, 2024, 1, 31));
    clock.moveTo(2024, 2, 1);
    ASSERT_TRUE(writeRecord(stream, "after"));
    EXPECT_EQ(kSecret, NTestSupport::readFile(target));
    const std::vector<std::string> numbered = NTestSupport::decodedLogLines(log + ".20240131.000");
    ASSERT_EQ(1u, numbered.size());
    EXPECT_NE(std::string::npos, numbered[0].find("before")) << numbered[0];
}

// The oldest backup that is a link is neither deleted nor written through
// (Wine would delete what a deleted link leads to): the rotation waits.
TEST(PlantedLink, BackupThatIsALinkIsNotDeleted) {
    const CTempDir logs, elsewhere;
    const std::string target = elsewhere.file("target.txt");
    NTestSupport::writeFile(target, kSecret);
    const std::string log = logs.file("app.log");
    if (!hostSymlink(log + ".000", target)) GTEST_SKIP() << "no host symbolic links here";
    NMurLogger::CLogStream_file stream(log + "(1Mx1)", true, "", "", 0);
    const std::string text(64 * 1024, 'x');
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(writeRecord(stream, text.c_str()));
    EXPECT_EQ(kSecret, NTestSupport::readFile(target));
    EXPECT_GT(NTestSupport::fileSize(log), 1024u * 1024u) << "the live file was rotated through the link";
}

// A link under the dump's name is neither written through nor deleted (Wine
// would delete what it leads to): the dump is refused with a line saying why.
TEST(PlantedLink, DumpFileLinkIsNotWrittenThrough) {
    const CTempDir folder, elsewhere;
    ASSERT_TRUE(NTestSupport::copyFile(NTestSupport::windowsPath(DUMP_PROBE_EXE), folder.file("dump_probe.exe")));
    NTestSupport::writeFile(folder.file("MurLog.defs"), "EnableMiniDump 1\nMiniDumpType 0\nMiniDumpRotation 0\n");
    const std::string target = elsewhere.file("target.txt");
    NTestSupport::writeFile(target, kSecret);
    const std::string dump = folder.file("dump_probe_MurLog.dmp");
    if (!hostSymlink(dump, target)) GTEST_SKIP() << "no host symbolic links here";
    const NTestSupport::CProcessResult result = NTestSupport::runProcess(
        "\"" + folder.file("dump_probe.exe") + "\" \"" + folder.file("messages.txt") + "\"", folder.path(), {}, 300000);
    ASSERT_TRUE(result.started && !result.timedOut);
    EXPECT_EQ(0u, result.exitCode);
    EXPECT_EQ(kSecret, NTestSupport::readFile(target));
    const std::string messages = NTestSupport::readFile(folder.file("messages.txt"));
    EXPECT_NE(std::string::npos,
              messages.find("Mini-dump file refused: " + dump + " is a link, or a file with more than one name.\n"
                            "MiniDumpWriteDump() failed : [" + dump + "]"))
        << messages;
}

}  // namespace
