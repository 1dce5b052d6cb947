// murlogcheck on fixture folders: problems with their lines, exit codes, and
// the table of the program's loggers.
#include <windows.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "murlog/LoggerManager.h"
#include "tests/support/TestSupport.h"

namespace {

// The output stays empty when the run left no report file, so a test that prints it on failure
// shows nothing more than the exit code.
struct CCheckRun {
    DWORD exitCode;
    std::string output;
};

// A null in any of the three leaves that file out of the fixture. The struct holds bare pointers,
// so text built at run time must outlive it.
struct CFiles {
    const char* conf;  // null: no such file
    const char* defs;
    const char* alias;
};

void writeFixture(const std::string& folder, const CFiles& files) {
    if (files.conf) NTestSupport::writeFile(folder + "\\MurLog.conf", files.conf);
    if (files.defs) NTestSupport::writeFile(folder + "\\MurLog.defs", files.defs);
    if (files.alias) NTestSupport::writeFile(folder + "\\MurLog.alias", files.alias);
}

void writeFixture(const NTestSupport::CTempDir& dir, const CFiles& files) { writeFixture(dir.path(), files); }

// Runs the real program and reads its report back. The report goes into a temporary folder of its
// own, so it never mixes with the fixture and is gone once this returns. The arguments are
// appended as they stand; the caller does the quoting.
CCheckRun runChecker(const std::string& arguments, const std::string& workingDirectory) {
    NTestSupport::CTempDir outputDir;
    const std::string output = outputDir.file("report.txt");
    const NTestSupport::CProcessResult result = NTestSupport::runProcess(
        "\"" + NTestSupport::windowsPath(MURLOGCHECK_EXE) + "\" --output \"" + output + "\" " + arguments,
        workingDirectory, {});
    // An EXPECT, because a fatal assertion cannot be used in a function that returns a value; the
    // caller still gets a result to compare.
    EXPECT_TRUE(result.started && !result.timedOut) << arguments;
    CCheckRun run = {result.exitCode, std::string()};
    if (NTestSupport::fileExists(output)) run.output = NTestSupport::readFile(output);
    return run;
}

// The folder is both the argument and the working directory, so this form does not show which of
// the two a relative name is resolved against.
CCheckRun checkFolder(const std::string& folder) { return runChecker("\"" + folder + "\" Orvello.exe", folder); }

CCheckRun checkFolder(const NTestSupport::CTempDir& dir) { return checkFolder(dir.path()); }

// A line end at the very end of the text adds no empty line, while one in the middle does:
// "a\n\nb\n" gives "a", "" and "b". problemLines relies on that empty line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) result.push_back(line);
    return result;
}

// The problem lines of a report: the lines before its first empty line, less
// the summary that ends them.
std::vector<std::string> problemLines(const std::string& report) {
    std::vector<std::string> result;
    for (const std::string& line : lines(report)) {
        // The logger table comes after the first empty line and must not be taken for problems.
        if (line.empty()) break;
        result.push_back(line);
    }
    // Drops the summary: two problems and their summary are three lines, of which two remain. The
    // check for empty is needed because pop_back on an empty vector is undefined.
    if (!result.empty()) result.pop_back();
    return result;
}

// One logger's block of the table: its line and the indented lines below it.
std::vector<std::string> loggerBlock(const std::string& report, const std::string& fullName) {
    std::vector<std::string> block;
    bool inside = false;
    for (const std::string& line : lines(report)) {
        // Exactly two spaces mark a logger's line, and only such a line switches the block on or
        // off; deeper lines belong to the logger above them. The colon is part of the comparison,
        // so a name that merely begins with the wanted one does not match. The first test also
        // guarantees the two characters that compare(2, ...) needs.
        if (line.compare(0, 2, "  ") == 0 && line.compare(0, 3, "   ") != 0)
            inside = line.compare(2, fullName.size() + 1, fullName + ":") == 0;
        if (inside) block.push_back(line);
    }
    return block;
}

}  // namespace

TEST(Checker, CleanConfigurationPassesAndOpensNothing) {
    NTestSupport::CTempDir dir;
    // The definitions name NOTRACE, not TRACE, so the records under !ELSE are the ones in force
    // and the CONSOLE record with its alias is skipped.
    writeFixture(dir, {"; all loggers at INFO, the WMI utility's only at ERROR\r\n"
                       "!IFDEF TRACE\r\n"
                       "Orvello.**#DEBUG CONSOLE;AL:LOGDIR_;app.log\r\n"
                       "!ELSE\r\n"
                       "Orvello.**#INFO;-Orvello.WMIUtil app.log(4Mx4) \"+Function\"\r\n"
                       "Orvello.WMIUtil#ERROR DEBUGGER;MAILSLOT:viewer;BREAK\r\n"
                       "!ENDIF\r\n",
                       "NOTRACE\r\n", "LOGDIR_ logs\\\r\n"});
    const CCheckRun run = checkFolder(dir);
    EXPECT_EQ(0u, run.exitCode) << run.output;
    EXPECT_EQ(std::vector<std::string>{}, problemLines(run.output));
    EXPECT_NE(std::string::npos, run.output.find("No problems found.")) << run.output;
    // A dry run: no log file, no folder made.
    EXPECT_FALSE(NTestSupport::fileExists(dir.file("app.log")));
    EXPECT_FALSE(NTestSupport::fileExists(dir.file("logger.log")));
}

// Each case compares the complete list of problems, so an additional message or a different order
// fails just as a missing one does.
TEST(Checker, EachKindOfProblemOnItsLine) {
    struct CCase {
        const char* name;
        CFiles files;
        std::vector<std::string> expected;  // "%D" stands for the fixture folder
        size_t folderLength;                // 0: a temporary folder; else one made this long
    };
    // This name has 55 characters. With a folder of 228 and the separator the path comes to 284,
    // past the 260 of MAX_PATH, while MurLog.conf (240) and the plug-in (254) still fit in the
    // same folder.
    const std::string longName = "application_trace_file_with_a_much_longer_name_here.log";
    // Kept in a variable of its own because the case table stores only its c_str().
    const std::string longNameConf = "Orvello.** CONSOLE\nOrvello.Orvello " + longName + "\n";
    const CCase cases[] = {
        {"missing configuration file", {nullptr, "TRACE\n", nullptr},
         {"%D\\MurLog.conf(0): Config File Open Error: %D\\MurLog.conf"}},
        {"nesting error at the unclosed condition",
         {"A CONSOLE\n!IFDEF X\n!IFNDEF Y\nB CONSOLE\n!ENDIF\nC CONSOLE\n", nullptr, nullptr},
         {"%D\\MurLog.conf(2): Perse error in \"%D\\MurLog.conf\": Define nesting error. !ENDIF not found."}},
        {"stream parameter not found, lines counted across skipped ones",
         {"; comment\r\n\r\nOrvello.** CONSOLE\r\n   \r\n\tlonely  \r\n", nullptr, nullptr},
         {"%D\\MurLog.conf(4): ERROR: Stream parameter not found: ",
          "%D\\MurLog.conf(5): ERROR: Stream parameter not found: lonely"}},
        {"bad level name", {"Orvello.**\nOrvello.**#INFO;-Orvello.WMIUtil#VERBOSE CONSOLE\n", nullptr, nullptr},
         {"%D\\MurLog.conf(1): ERROR: Stream parameter not found: Orvello.**",
          "%D\\MurLog.conf(2): ERROR: lookupLogLevelByString failure: Orvello.WMIUtilVERBOSE"}},
        {"plug-in library that cannot be loaded",
         {"Orvello.VirtualMachine CONSOLE\nOrvello.** CONSOLE DLL:nosuchlayout.dll:MakeLayout:x\n", nullptr,
          nullptr},
         {"%D\\MurLog.conf(2): Exception occurred while Loading LogLayoutManager : setting : "
          "DLL:nosuchlayout.dll:MakeLayout:x : error message : LoadLibraly(nosuchlayout.dll) Failure."}},
        {"plug-in function missing",
         {"Orvello.** CONSOLE DLL:checker_layout_plugin.dll:NoSuchFactory:x\n", nullptr, nullptr},
         {"%D\\MurLog.conf(1): Exception occurred while Loading LogLayoutManager : setting : "
          "DLL:checker_layout_plugin.dll:NoSuchFactory:x : error message : "
          "GetProcAddress(NoSuchFactory) Failure."}},
        {"file streams that would fail",
         {"Orvello.** CONSOLE\n\nOrvello.Orvello nosuchfolder\\app.log(4Mx4);good.log\n"
          "Orvello.WMIUtil (4Mx4)\nOrvello.VirtualMachine bad?name.log\n",
          nullptr, nullptr},
         {"%D\\MurLog.conf(3): CLogStream_file open log file %D\\nosuchfolder\\app.log failed.(0x00000003)",
          "%D\\MurLog.conf(3): ERROR: Create new stream instance: nosuchfolder\\app.log(4Mx4), File Open failure",
          "%D\\MurLog.conf(3): Stream: nosuchfolder\\app.log(4Mx4), Disabled",
          "%D\\MurLog.conf(4): CLogStream_file no filename.",
          "%D\\MurLog.conf(4): ERROR: Create new stream instance: (4Mx4), File Open failure",
          "%D\\MurLog.conf(4): Stream: (4Mx4), Disabled",
          "%D\\MurLog.conf(5): CLogStream_file open log file %D\\bad?name.log failed.(0x0000007b)",
          "%D\\MurLog.conf(5): ERROR: Create new stream instance: bad?name.log, File Open failure",
          "%D\\MurLog.conf(5): Stream: bad?name.log, Disabled"}},
        {"stream name that gives no stream", {"Orvello.** ASM:Viewer\n", nullptr, nullptr},
         {"%D\\MurLog.conf(1): Stream: ASM:Viewer, Disabled"}},
        {"alias fan-out past the bound", {"Orvello.** CONSOLE\nOrvello.** AL:F\n", nullptr, "F AL:F;AL:F;AL:F;AL:F;AL:F\n"},
         {"%D\\MurLog.conf(2): ERROR: Alias expansion exceeds 65536 characters: AL:F in line 2"}},
        {"file name that does not fit beside a program installed deep down",
         {longNameConf.c_str(), nullptr, nullptr},
         {"%D\\MurLog.conf(2): CLogStream_file no filename.",
          "%D\\MurLog.conf(2): ERROR: Create new stream instance: " + longName + ", File Open failure",
          "%D\\MurLog.conf(2): Stream: " + longName + ", Disabled"},
         228},
    };
    for (const CCase& c : cases) {
        NTestSupport::CTempDir dir;
        // The made folder lies below the temporary one, so dir has to live until the end of the
        // pass.
        const std::string folder = c.folderLength ? NTestSupport::makeFolderOfLength(dir.path(), c.folderLength) : dir.path();
        writeFixture(folder, c.files);
        // The plug-in is there in every case, so the one with the missing function gets past
        // loading and fails at the function lookup.
        NTestSupport::copyFile(NTestSupport::windowsPath(CHECKER_PLUGIN_DLL), folder + "\\checker_layout_plugin.dll");
        std::vector<std::string> expected;
        // Taken by value, since the place-holders are replaced in the copy and the table is const.
        for (std::string line : c.expected) {
            // Repeats until none is left, because one line can name the folder twice, as that of
            // the missing configuration file does.
            for (size_t at; (at = line.find("%D")) != std::string::npos;) line.replace(at, 2, folder);
            expected.push_back(line);
        }
        const CCheckRun run = checkFolder(folder);
        // Exit code 1 means that problems were found; 0 is a run without problems and 2 a usage
        // error.
        EXPECT_EQ(1u, run.exitCode) << c.name << "\n" << run.output;
        EXPECT_EQ(expected, problemLines(run.output)) << c.name;
    }
}

TEST(Checker, PluginBesideTheProgramIsFound) {
    NTestSupport::CTempDir dir;
    writeFixture(dir, {"Orvello.Orvello#INFO CONSOLE DLL:checker_layout_plugin.dll:MakeLayout:x\n", nullptr,
                       nullptr});
    // Asserted, because a failed copy would otherwise look like a checker that cannot find the
    // plug-in.
    ASSERT_TRUE(NTestSupport::copyFile(NTestSupport::windowsPath(CHECKER_PLUGIN_DLL), dir.file("checker_layout_plugin.dll")));
    const CCheckRun run = checkFolder(dir);
    EXPECT_EQ(0u, run.exitCode) << run.output;
    // A plug-in layout is listed without fields, unlike the built-in layout in the next test.
    EXPECT_EQ((std::vector<std::string>{"  Orvello.Orvello: INFO", "    group INFO, plug-in layout",
                                        "      console   CONSOLE"}),
              loggerBlock(run.output, "Orvello.Orvello"));
}

TEST(Checker, LoggerTableOfASmallConfiguration) {
    NTestSupport::CTempDir dir;
    // The first record covers every logger but WMIUtil and disables those under Orvello.MurLog;
    // the other two add their own levels and streams. AL:SLOT becomes a stream by itself, whereas
    // the value of AL:DIR_ is joined to the name after it, giving sub\day.log.
    writeFixture(dir, {"Orvello.**#INFO;-Orvello.WMIUtil;Orvello.MurLog.**#DISABLED app.log(4Mx4)\n"
                       "Orvello.VirtualMachine#DEBUG CONSOLE;app.log(4Mx4)\n"
                       "Orvello.WMIUtil#ERROR AL:SLOT;AL:DIR_;day.log(7DAY,2M)\n",
                       nullptr, "SLOT MAILSLOT://logsrv/apps/x\nDIR_ sub\\\n"});
    // The folder must exist beforehand: a log file in a missing folder counts as a problem, and
    // the exit code would be 1.
    CreateDirectoryA(dir.file("sub").c_str(), NULL);
    // Before a closing quote two backslashes stand for one, so the checker receives the folder
    // with a trailing backslash; a single one would escape the quote. The program is given with a
    // path of its own, yet the log files are expected under the fixture folder.
    const CCheckRun run = runChecker("\"" + dir.path() + "\\\\\" C:\\Program\\Orvello.exe", "");
    EXPECT_EQ(0u, run.exitCode) << run.output;
    // 4M is 4 * 1048576 = 4194304 bytes, and x4 gives the four backups.
    const std::string appLog = "      file      " + dir.path() +
                               "\\app.log (rotation: size, max 4194304 bytes (4 MiB), 4 backups)";
    // The file named by two records is written once, in the DEBUG group.
    EXPECT_EQ((std::vector<std::string>{
                  "  Orvello.VirtualMachine: DEBUG",
                  "    group DEBUG, built-in layout, fields: Date Time PID Facility Message",
                  "      console   CONSOLE", appLog}),
              loggerBlock(run.output, "Orvello.VirtualMachine"));
    // The first record excludes this logger, so app.log must not show up here. 2M is 2097152
    // bytes, and 7DAY keeps seven dated copies.
    EXPECT_EQ((std::vector<std::string>{
                  "  Orvello.WMIUtil: ERROR",
                  "    group ERROR, built-in layout, fields: Date Time PID Facility Message",
                  "      mailslot  MAILSLOT://logsrv/apps/x -> \\\\logsrv\\mailslot\\apps\\x (buffer 424 bytes)",
                  "      file      " + dir.path() +
                      "\\sub\\day.log (rotation: day, max 2097152 bytes (2 MiB), 7 dated copies kept)"}),
              loggerBlock(run.output, "Orvello.WMIUtil"));
    // No record names this logger, so it shows what the first record alone gives.
    EXPECT_EQ((std::vector<std::string>{
                  "  Orvello.Profiler: INFO",
                  "    group INFO, built-in layout, fields: Date Time PID Facility Message", appLog}),
              loggerBlock(run.output, "Orvello.Profiler"));
    // A disabled logger has its own line only, with no group or stream below it.
    EXPECT_EQ(std::vector<std::string>{"  Orvello.MurLog.MiniDump: DISABLED"},
              loggerBlock(run.output, "Orvello.MurLog.MiniDump"));
    // Every facility logger of the program appears once ("Profiler" is asked for twice).
    size_t loggers = 0;
    // The ten characters are the two spaces and "Orvello.", so the deeper lines of groups and
    // streams are not counted.
    for (const std::string& line : lines(run.output))
        if (line.compare(0, 10, "  Orvello.") == 0) ++loggers;
    EXPECT_EQ(20u, loggers);
}

// Three ways to misuse the program: no arguments, a folder without a program, and a folder that
// does not exist. runChecker passes --output each time, so the first case is not an entirely empty
// command line.
TEST(Checker, UsageErrors) {
    NTestSupport::CTempDir dir;
    EXPECT_EQ(2u, runChecker("", "").exitCode);
    EXPECT_EQ(2u, runChecker("\"" + dir.path() + "\"", "").exitCode);
    EXPECT_EQ(2u, runChecker("\"" + dir.file("nosuchfolder") + "\" Orvello.exe", "").exitCode);
}

// The check runs inside a live manager: what the live program logs with must
// stay as it was.
TEST(Checker, LiveConfigurationIsUntouched) {
    // This is the manager of the test process itself; the other tests start the checker as a
    // separate process and could not show a change in it.
    NMurLogger::CLoggerManager& manager = NMurLogger::CLoggerManager::instance();
    NTestSupport::CTempDir dir;
    // The fixture brings a definition, an alias, a valid record and two mistakes (the unclosed
    // !IFDEF and "lonely"), so there is something of each kind that could leak into the live
    // manager.
    writeFixture(dir, {"Orvello.**#INFO app.log;CONSOLE\n!IFDEF X\nlonely\n", "X\n", "A B\n"});
    // The state has to be taken before the check, as it is compared with the state afterwards. For
    // the registry only the number of loggers is compared.
    const size_t registered = manager.registrySnapshot().size();
    const NMurLogger::CLoggerManager::CRecords records = manager.recordsSnapshot();
    const auto cache = manager.streamCacheSnapshot();
    const auto names = manager.definedNames();
    const auto aliases = manager.aliases();

    NMurLogger::CConfigurationCheck check;
    const std::vector<NMurLogger::CCheckFacility> facilities = {{"Orvello", "Orvello", 24},
                                                                {"WMIUtil", "WMIUtil", 8}};
    // The results are delivered through check, which is what makes it possible to leave the
    // manager's own records alone.
    manager.checkConfiguration(dir.path(), "Orvello", facilities, check);

    EXPECT_EQ(2u, check.loggers.size());
    EXPECT_EQ(1u, check.records.size());
    EXPECT_EQ(std::vector<int32_t>{1}, check.recordLines);
    EXPECT_EQ(std::set<std::string>{"X"}, check.definedNames);
    EXPECT_EQ(registered, manager.registrySnapshot().size());
    EXPECT_EQ(records, manager.recordsSnapshot());
    EXPECT_EQ(cache, manager.streamCacheSnapshot());
    EXPECT_EQ(names, manager.definedNames());
    EXPECT_EQ(aliases, manager.aliases());
    // The valid record names app.log, so its absence shows that the check inside the process opens
    // no file either.
    EXPECT_FALSE(NTestSupport::fileExists(dir.file("app.log")));
}
