// The configuration language, read from fixture files beside a probe program.
#include <windows.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>


#include "tests/support/DecodedLog.h"
#include "tests/support/PlantingSupport.h"
#include "tests/support/TestSupport.h"

namespace {

// A null `conf`, `defs` or `alias` leaves that file out of the folder. The texts are bare
// pointers, so a string built at run time must outlive the fixture. Tests that look at other
// output leave `expected` empty.
struct CFixture {
    const char* name;
    const char* conf;  // null: no MurLog.conf
    const char* defs;
    const char* alias;
    std::vector<std::string> expected;  // DEFINE/ALIAS/RECORD lines, in order
};

// Runs the probe as Orvello.exe beside the fixture files; returns the lines
// it wrote whose first word is one of `kinds`.
std::vector<std::string> probe(const CFixture& fixture, const std::vector<std::string>& kinds) {
    // Each call gets a folder of its own, so the files of one fixture cannot reach the next.
    NTestSupport::CTempDir dir;
    // The copy's name matters twice: the configuration is looked for beside the program, and the
    // process name becomes the first segment of its loggers' names, which the fixtures' patterns
    // start with.
    const std::string exe = dir.file("Orvello.exe");
    // The checks in this helper are EXPECT and not ASSERT, because a fatal assertion can only be
    // used in a function that returns void.
    EXPECT_TRUE(NTestSupport::copyProgram(NTestSupport::windowsPath(CONFIG_PROBE_EXE), exe));
    if (fixture.conf) NTestSupport::writeFile(dir.file("MurLog.conf"), fixture.conf);
    if (fixture.defs) NTestSupport::writeFile(dir.file("MurLog.defs"), fixture.defs);
    if (fixture.alias) NTestSupport::writeFile(dir.file("MurLog.alias"), fixture.alias);
    const std::string output = dir.file("probe.txt");
    // Both paths are quoted, since a temporary folder may have spaces in its name.
    const NTestSupport::CProcessResult result =
        NTestSupport::runProcess("\"" + exe + "\" \"" + output + "\"", dir.path(), {});
    EXPECT_TRUE(result.started && !result.timedOut);
    EXPECT_EQ(0u, result.exitCode) << fixture.name;
    std::vector<std::string> lines;
    std::istringstream text(NTestSupport::readFile(output));
    std::string line;
    while (std::getline(text, line)) {
        // For a line without a space, find gives npos and the whole line is taken as its first
        // word.
        const std::string kind = line.substr(0, line.find(' '));
        for (const std::string& wanted : kinds)
            if (kind == wanted) lines.push_back(line);
    }
    return lines;
}

}  // namespace

TEST(ConfigurationFiles, TableOfFixtures) {
    // The string is kept in a variable because the fixture stores only its c_str(). X is defined,
    // so all 5000 conditions are true, yet the fixture expects no RECORD: nesting this deep is
    // given up, the definitions are kept and the probe still ends with 0.
    const std::string deepNesting = [] {
        std::string text;
        for (int i = 0; i < 5000; ++i) text += "!IFDEF X\n";
        return text + "Orvello.** ASM:deep\n";
    }();
    // A record is printed as "RECORD streams|layout|patterns", each pattern with the number of its
    // level. "Orvello.**#INFO;-Orvello.WMIUtil app.log(4Mx4)" has no layout and becomes "RECORD
    // app.log(4Mx4)||Orvello.**#7,-Orvello.WMIUtil#8". An alias whose name ends in "_" is joined
    // to the next entry, so "AL:LOGDIR_;app.log" gives "C:\Logs\app.log;", while an unknown alias
    // leaves nothing behind.
    const CFixture fixtures[] = {
        {"example with TRACE",
         "; TRACE in MurLog.defs selects the first configuration\n!IFDEF TRACE\n"
         "Orvello.**#DEBUG CONSOLE;AL:LOGDIR_;trace.log\n!ELSE\n"
         "Orvello.**#INFO;-Orvello.WMIUtil app.log(4Mx4)\n!ENDIF\n",
         "TRACE\n", "LOGDIR_ C:\\Logs\\\n",
         {"DEFINE TRACE", "ALIAS LOGDIR_=C:\\Logs\\", "RECORD CONSOLE;C:\\Logs\\trace.log;||Orvello.**#8"}},
        {"example without TRACE",
         "!IFDEF TRACE\nOrvello.**#DEBUG CONSOLE\n!ELSE\nOrvello.**#INFO;-Orvello.WMIUtil app.log(4Mx4)\n!ENDIF\n",
         "OTHER\n", nullptr,
         {"DEFINE OTHER", "RECORD app.log(4Mx4)||Orvello.**#7,-Orvello.WMIUtil#8"}},
        {"nested conditions",
         "!IFDEF TRACE\nA#INFO s1\n!IFNDEF TRACE\nB s2\n!ENDIF\nC s3\n!ENDIF\nD s4\n", "TRACE\n", nullptr,
         {"DEFINE TRACE", "RECORD s1||A#7", "RECORD s3||C#8", "RECORD s4||D#8"}},
        {"directives are nested inside parts that do not count",
         "!IFDEF NO\n!IFNDEF NO\nA s1\n!ENDIF\nB s2\n!ENDIF\nC s3\n", "", nullptr, {"RECORD s3||C#8"}},
        {"unbalanced condition keeps what was read", "A s1\n!IFDEF X\n!IFDEF Y\nB s2\n", "X\nY\n", nullptr,
         {"DEFINE X", "DEFINE Y", "RECORD s1||A#8", "RECORD s2||B#8"}},
        {"stray ENDIF ends the file", "A s1\n!ENDIF\nB s2\n", nullptr, nullptr, {"RECORD s1||A#8"}},
        {"stray ELSE toggles the whole file", "A s1\n!ELSE\nB s2\n!ELSE\nC s3\n", nullptr, nullptr,
         {"RECORD s1||A#8", "RECORD s3||C#8"}},
        {"IFDEF without a name is false, IFNDEF without one true",
         "!IFDEF\nA s1\n!ENDIF\n!IFNDEF\nB s2\n!ENDIF\n", nullptr, nullptr, {"RECORD s2||B#8"}},
        {"blank, indented and CRLF lines", "   A   s1  \r\n\r\n  \t\n\tB\ts2\tL\r\nC s3", nullptr, nullptr,
         {"RECORD s1||A#8", "RECORD s2|L|B#8", "RECORD s3||C#8"}},
        {"quoted stream names keep their quotes", "A \"C:\\My Logs\\a.log\" \"+Date -PID\"\nB x\"y z\"w\n",
         nullptr, nullptr,
         {"RECORD \"C:\\My Logs\\a.log\"|\"+Date -PID\"|A#8", "RECORD x\"y z\"w||B#8"}},
        {"aliases with and without underscore",
         "A CONSOLE;AL:LOGDIR_;app.log\nB AL:LOG;CONSOLE\nC AL:MISSING;x\nD plain\n", nullptr,
         "LOGDIR_ C:\\Logs\\\nLOG   C:\\Logs\\app.log  ignored\nLOG C:\\Logs\\later.log\nJUSTNAME\n",
         {"ALIAS LOG=C:\\Logs\\later.log", "ALIAS LOGDIR_=C:\\Logs\\",
          "RECORD CONSOLE;C:\\Logs\\app.log;||A#8", "RECORD C:\\Logs\\later.log;CONSOLE;||B#8",
          "RECORD x;||C#8", "RECORD plain||D#8"}},
        {"self-referring alias stops", "A AL:SELF\n", nullptr, "SELF AL:SELF\n",
         {"ALIAS SELF=AL:SELF", "RECORD AL:SELF;||A#8"}},
        {"bad level names give DEBUG", "A#VERBOSE;-B#warn s\n", nullptr, nullptr,
         {"RECORD s||A#8,-B#8"}},
        {"comment marker after text is a layout", "Orvello.** ASM:x ; note\n; whole comment\n", nullptr,
         nullptr, {"RECORD ASM:x|;|Orvello.**#8"}},
        {"line with one token is ignored", "lonely\nA s\n", nullptr, nullptr, {"RECORD s||A#8"}},
        {"no configuration file", nullptr, "TRACE\n", nullptr, {"DEFINE TRACE"}},
        {"deep nesting cannot exhaust the stack", deepNesting.c_str(), "X\n", nullptr, {"DEFINE X"}},
    };
    for (const CFixture& fixture : fixtures) {
        // The kinds only select lines; the result keeps the order in which the probe wrote them,
        // and the comparison depends on that order.
        const std::vector<std::string> lines = probe(fixture, {"DEFINE", "ALIAS", "RECORD"});
        EXPECT_EQ(fixture.expected, lines) << fixture.name;
    }
}

TEST(ConfigurationFiles, MalformedPluginDescriptionLeavesTheLevelRaisedWithoutGroups) {
    // The layout description lacks a part, so no group can be built from the record.
    const CFixture fixture = {"plug-in", "Orvello.WMIUtil#INFO ASM:x DLL:only:three\n", nullptr, nullptr, {}};
    const std::vector<std::string> loggers = probe(fixture, {"LOGGER"});
    // A LOGGER line has the name, the level and then the groups. It ends after the 7 here: INFO
    // was taken over from the record although nothing will be written.
    EXPECT_EQ((std::vector<std::string>{"LOGGER Orvello.WMIUtil 7"}), loggers);
}

// ---------------------------------------------------------------- diagnostic log

namespace {

// Messages of the diagnostic log (the text after "LOGGER: ").
std::vector<std::string> diagnosticMessages(const CFixture& fixture, const char* switchValue) {
    // The set-up is that of probe, but the result is read from logger.log, the diagnostic log
    // beside the program, and not from the probe's own report.
    NTestSupport::CTempDir dir;
    const std::string exe = dir.file("Orvello.exe");
    NTestSupport::copyProgram(NTestSupport::windowsPath(CONFIG_PROBE_EXE), exe);
    if (fixture.conf) NTestSupport::writeFile(dir.file("MurLog.conf"), fixture.conf);
    if (fixture.defs) NTestSupport::writeFile(dir.file("MurLog.defs"), fixture.defs);
    // A null `switchValue` uses the plain variable name and any other value the "+" form, so that
    // a variable set to an empty value can be told from one that is not set. DiagnosticLogSwitch
    // expects the log in the first case and none in the second.
    const NTestSupport::CProcessResult result = NTestSupport::runProcess(
        "\"" + exe + "\" \"" + dir.file("probe.txt") + "\"", dir.path(),
        {{switchValue ? "+MURLOG_LOGGER_LOG" : "MURLOG_LOGGER_LOG", switchValue ? switchValue : ""}});
    EXPECT_EQ(0u, result.exitCode);
    std::vector<std::string> messages;
    for (const std::string& line : NTestSupport::decodedLogLinesMarked(dir.file("logger.log"))) {
        // The marker is 9 characters long with its two spaces, so at + 9 is where the message
        // starts. A line without it is kept whole, so that it shows up in a failed comparison.
        const size_t at = line.find(" LOGGER: ");
        messages.push_back(at == std::string::npos ? line : line.substr(at + 9));
    }
    return messages;
}

// Whole lines are compared here; containsText further down accepts a part of a line.
bool contains(const std::vector<std::string>& lines, const std::string& wanted) {
    for (const std::string& line : lines)
        if (line == wanted) return true;
    return false;
}

}  // namespace

TEST(ConfigurationFiles, ProblemsReachTheDiagnosticLog) {
    // X and Y are both defined, so the lines below the two open conditions count and each can
    // raise its own problem. The first plug-in names a library that does not exist; the second
    // names the program itself, which loads, but without such a factory.
    const CFixture fixture = {"problems",
                              "!IFDEF X\n!IFDEF Y\nlonely\n  \t\nOrvello.WMIUtil#VERBOSE ASM:x\n"
                              "Orvello.CPUINFO ASM:y DLL:nowhere.dll:Make:arg\n"
                              "Orvello.MBLK ASM:z DLL:Orvello.exe:NoSuchFactory:arg\n",
                              "X\nY\n", nullptr, {}};
    const std::vector<std::string> messages = diagnosticMessages(fixture, "1");
    // The messages are compared to the letter, with their spelling as the logger writes it. The
    // line of blanks gives the message with nothing after the colon, and the unknown level is
    // reported with pattern and level name run together.
    for (const std::string& expected : {
             std::string("ERROR: Stream parameter not found: lonely"),
             std::string("ERROR: Stream parameter not found: "),
             std::string("ERROR: lookupLogLevelByString failure: Orvello.WMIUtilVERBOSE"),
             std::string("Stream: ASM:x, Disabled"),
             std::string("Exception occurred while Loading LogLayoutManager : setting : "
                         "DLL:nowhere.dll:Make:arg : error message : LoadLibraly(nowhere.dll) Failure."),
             std::string("Exception occurred while Loading LogLayoutManager : setting : "
                         "DLL:Orvello.exe:NoSuchFactory:arg : error message : "
                         "GetProcAddress(NoSuchFactory) Failure."),
             std::string("Logger: Orvello.WMIUtil, DEBUG"),
             std::string("Logger: Orvello.SysUtil.FileUtil, DISABLED"),
         })
        EXPECT_TRUE(contains(messages, expected)) << expected;
    // The message is searched for as a part, since contains compares whole lines and does not
    // count.
    int nesting = 0;
    for (const std::string& message : messages)
        if (message.find("Define nesting error. !ENDIF not found.") != std::string::npos) ++nesting;
    EXPECT_EQ(2, nesting);  // once per open level
}

TEST(ConfigurationFiles, DiagnosticLogSwitch) {
    // Without MurLog.conf there is at least one thing to report, the file that could not be
    // opened, so a log that is switched on cannot be empty.
    const CFixture noConfig = {"no configuration", nullptr, nullptr, nullptr, {}};
    // Only the exact value "0" switches the log off; "00" leaves it on.
    for (const char* on : {"1", "00", ""}) {
        const std::vector<std::string> messages = diagnosticMessages(noConfig, on);
        // This has to be fatal, because the next lines read the first message.
        ASSERT_FALSE(messages.empty()) << "value \"" << on << "\"";
        EXPECT_EQ(0u, messages[0].find("Config File Open Error: ")) << messages[0];
        // The folder differs from run to run, so only the end of the path is looked for.
        EXPECT_NE(std::string::npos, messages[0].find("\\MurLog.conf")) << messages[0];
    }
    EXPECT_TRUE(diagnosticMessages(noConfig, "0").empty());
    EXPECT_TRUE(diagnosticMessages(noConfig, nullptr).empty());
}

// ---------------------------------------------------------------- the program's own lines

TEST(ConfigurationFiles, LauncherAndProbesLogWhereTheConfigurationSendsThem) {
    NTestSupport::CTempDir dir;
    const std::string exe = dir.file("Orvello.exe");
    ASSERT_TRUE(NTestSupport::copyProgram(NTestSupport::windowsPath(ORVELLO_EXE), exe));
    // The launcher gets the test's own runtime library in place of the installed one; the name and
    // value passed in the environment below point it there.
    const NTestSupport::CSystemRuntime runtime(NTestSupport::windowsPath(STANDIN_MSCOREE));
    ASSERT_TRUE(runtime.installed());
    // Two lines with the same pattern give two streams: what goes to run.log also goes to the
    // console.
    NTestSupport::writeFile(dir.file("MurLog.conf"),
                            "Orvello.**#DEBUG run.log\nOrvello.**#DEBUG CONSOLE\n");
    // The variables make the test runtime ask for the virtual machine verdict and return it as its
    // result, which the launcher passes on as the exit code.
    const NTestSupport::CProcessResult result = NTestSupport::runProcess(
        "\"" + exe + "\"", dir.path(),
        {{"ORVELLO_STANDIN_ASK_VM", "1"}, {"ORVELLO_STANDIN_RESULT", "vm"},
         {runtime.overrideName(), runtime.overrideValue()}});
    ASSERT_TRUE(result.started && !result.timedOut);
    EXPECT_EQ(0u, result.exitCode);  // no virtual machine found here

    // These are the ends of lines in the order they must appear; time, ids and level come before
    // them and other lines may stand between. The hypervisor flag is expected to be true and the
    // verdict still false.
    const std::vector<std::string> expectedInOrder = {
        "LOGGER: Log File opened.",
        "Orvello.Orvello: Starting Orvello.",
        "Orvello.Orvello: mscoree.dll loaded successfully.",
        "Orvello.Orvello: CLR runtime host started successfully.",
        "Orvello.CPUINFO: hypervisor flag [true]",
        "Orvello.VirtualMachine: [+] VMware \"get version\" command",
        "Orvello.VirtualMachine: Result  : Native OS",
        "Orvello.VirtualMachine: `anonymous-namespace'::Emulation::TestEmulation",
        "Orvello.VirtualMachine: Not emulate virtual machine",
        "Orvello.Orvello: IsRunningOnVM: Is running on VM: false",
        "Orvello.Orvello: Checker exit with result: 0",
        "LOGGER: Log File closed.",
    };
    const std::vector<std::string> lines = NTestSupport::decodedLogLinesMarked(dir.file("run.log"));
    // `next` is the expected line being looked for. It moves on only when a line ends with that
    // text, so one pass over the log checks both presence and order.
    size_t next = 0;
    for (const std::string& line : lines) {
        // An undecodable line is marked with this word, and a single one fails the test even if
        // the expected lines are there.
        ASSERT_EQ(std::string::npos, line.find("UNDECODABLE")) << line;
        // The sizes are compared first, because the subtraction below would wrap round for a line
        // shorter than the expected text.
        if (next < expectedInOrder.size() && line.size() >= expectedInOrder[next].size() &&
            line.compare(line.size() - expectedInOrder[next].size(), std::string::npos,
                         expectedInOrder[next]) == 0)
            ++next;
    }
    // When an expected line is absent, `next` stays on it, so the message can name the first one
    // missing.
    EXPECT_EQ(expectedInOrder.size(), next) << "missing in order: "
                                            << (next < expectedInOrder.size() ? expectedInOrder[next] : "");
}

TEST(ConfigurationFiles, SwitchFileMakesTheCheckerHearTrueOnBothThreads) {
    NTestSupport::CTempDir dir;
    const std::string exe = dir.file("Orvello.exe");
    ASSERT_TRUE(NTestSupport::copyProgram(NTestSupport::windowsPath(ORVELLO_EXE), exe));
    const NTestSupport::CSystemRuntime runtime(NTestSupport::windowsPath(STANDIN_MSCOREE));
    ASSERT_TRUE(runtime.installed());
    // Only the launcher's own logger is configured, at INFO, so run.log holds its answers without
    // the lines of the detection.
    NTestSupport::writeFile(dir.file("MurLog.conf"), "Orvello.Orvello#INFO run.log\n");
    // The presence of this file beside the program is what turns the answer to true; the launcher
    // test above runs without it and gets false.
    NTestSupport::writeFile(dir.file("EmulateVirtualMachine"), "");
    const NTestSupport::CProcessResult result = NTestSupport::runProcess(
        "\"" + exe + "\"", dir.path(),
        {{"ORVELLO_STANDIN_ASK_VM", "1"}, {"ORVELLO_STANDIN_RESULT", "vm"},
         {runtime.overrideName(), runtime.overrideValue()}});
    ASSERT_TRUE(result.started && !result.timedOut);
    EXPECT_EQ(1u, result.exitCode);  // the checker returned the verdict
    // The question is asked on two threads and each answer is logged, so a single line would mean
    // that one thread heard something else.
    int answers = 0;
    for (const std::string& line : NTestSupport::decodedLogLinesMarked(dir.file("run.log")))
        if (line.find("Orvello.Orvello: IsRunningOnVM: Is running on VM: true") != std::string::npos) ++answers;
    EXPECT_EQ(2, answers);
}

// ---------------------------------------------------------------- hostile installations

namespace {

// Gathers what can be seen of a probe run from outside, so that a test can check the report, the
// diagnostics and the console of the same run.
struct CProbeRun {
    DWORD exitCode;  // ~0u: did not end in time
    std::vector<std::string> report;
    std::vector<std::string> diagnostics;  // messages of the diagnostic log
    std::string console;  // standard error, where the console stream writes
};

// The probe as Orvello.exe in `folder` (made if missing) with the fixture's
// files beside it, the diagnostic log on and standard output captured.
CProbeRun runProbeIn(const std::string& folder, const CFixture& fixture, const std::string& mode) {
    const std::string exe = folder + "\\Orvello.exe";
    EXPECT_TRUE(NTestSupport::copyProgram(NTestSupport::windowsPath(CONFIG_PROBE_EXE), exe)) << exe;
    // MurLog.defs is not written here, so a fixture's `defs` has no effect in this helper.
    if (fixture.conf) NTestSupport::writeFile(folder + "\\MurLog.conf", fixture.conf);
    if (fixture.alias) NTestSupport::writeFile(folder + "\\MurLog.alias", fixture.alias);
    // The report goes to a separate folder, so its path stays short when `folder` is deep. That
    // folder is also the current one, so a log found beside the program was placed by the
    // program's location.
    NTestSupport::CTempDir outputDir;
    const std::string output = outputDir.file("probe.txt");
    // `mode` is the probe's second argument; with "reload" it configures a second time.
    NTestSupport::CCapturedProcess process("\"" + exe + "\" \"" + output + "\" " + mode, outputDir.path(),
                                           {{"MURLOG_LOGGER_LOG", "1"}});
    // The values in braces are evaluated from left to right, so wait has returned before standard
    // error is read. In another order the console text could be incomplete.
    CProbeRun run = {process.wait(60000), {}, {}, process.standardError()};
    std::istringstream report(NTestSupport::readFile(output));
    for (std::string line; std::getline(report, line);) run.report.push_back(line);
    // The diagnostic log lies beside the program, not in the current folder.
    for (const std::string& line : NTestSupport::decodedLogLinesMarked(folder + "\\logger.log")) {
        const size_t at = line.find(" LOGGER: ");
        run.diagnostics.push_back(at == std::string::npos ? line : line.substr(at + 9));
    }
    return run;
}

// Used for log lines whose time and ids differ in every run, so that only a part of them can be
// compared.
bool containsText(const std::vector<std::string>& lines, const std::string& wanted) {
    for (const std::string& line : lines)
        if (line.find(wanted) != std::string::npos) return true;
    return false;
}

}  // namespace

// A relative file name that does not fit beside a program installed deep
// down: the path helpers warn through a facility logger that static
// initialisation has not created yet. The stream is refused like any
// unusable name and the program runs on.
TEST(HostileInstallation, LongFileNameInADeepFolderIsRefused) {
    NTestSupport::CTempDir dir;
    // With 228 characters the program and its configuration still fit: 228 + 1 + 11 is 240. The
    // stream's name has 55 characters and brings the path to 284, past the limit of 260.
    const std::string folder = NTestSupport::makeFolderOfLength(dir.path(), 228);
    ASSERT_EQ(228u, folder.size());
    const std::string name = "application_trace_file_with_a_much_longer_name_here.log";
    const std::string conf = "Orvello.** CONSOLE;" + name + "\n";
    // The console stream of the same line has to survive the refusal of the file.
    const CProbeRun run = runProbeIn(folder, {"deep", conf.c_str(), nullptr, nullptr, {}}, "");
    ASSERT_EQ(0u, run.exitCode) << run.console;
    EXPECT_TRUE(contains(run.report, "LOGGER Orvello.Orvello 8 8:CONSOLE")) << run.report.size();
    EXPECT_TRUE(contains(run.diagnostics, "ERROR: Create new stream instance: " + name + ", File Open failure"));
    EXPECT_TRUE(contains(run.diagnostics, "Stream: " + name + ", Disabled"));
}

// The same warning during a reload, through the already configured logger of
// the path helpers: the reloading thread must not wait for the dispatch gate
// that it has closed itself.
TEST(HostileInstallation, ReloadWithATooLongNameDoesNotWaitForItself) {
    NTestSupport::CTempDir dir;
    // The first line sends the path helpers' logger to the console, where the warning can be seen.
    // The second has a name of 304 characters, too long in any folder.
    const std::string conf = "Orvello.MurLog._sysutil CONSOLE\nOrvello.VirtualMachine " + std::string(300, 'v') +
                             ".log\n";
    const CProbeRun run = runProbeIn(dir.path(), {"reload", conf.c_str(), nullptr, nullptr, {}}, "reload");
    // A reload that waits for itself never ends, so it shows as the ~0u of the timeout and not as
    // a wrong result.
    ASSERT_EQ(0u, run.exitCode) << "the reload did not return";
    EXPECT_NE(std::string::npos, run.console.find("NMurLogger::NMurSysUtil_::pathUnquoteSpaces : Path too long"))
        << run.console;
    EXPECT_TRUE(contains(run.report, "LOGGER Orvello.MurLog._sysutil 8 8:CONSOLE"));
}

// References that refer to each other again multiply with every pass: five
// per alias would give millions of stream names after ten passes.
TEST(HostileInstallation, AliasFanOutStopsAtTheBoundWithItsLine) {
    NTestSupport::CTempDir dir;
    const CFixture fixture = {"fan-out", "; five references, ten passes\nOrvello.** AL:F\n", nullptr,
                              "F AL:F;AL:F;AL:F;AL:F;AL:F\n", {}};
    const CProbeRun run = runProbeIn(dir.path(), fixture, "reload");
    ASSERT_EQ(0u, run.exitCode);
    // The text is compared whole and counted, so reporting it once for each pass would fail too.
    EXPECT_EQ(2, std::count_if(run.diagnostics.begin(), run.diagnostics.end(), [](const std::string& m) {
                  return m == "ERROR: Alias expansion exceeds 65536 characters: AL:F in line 2";
              }));  // at start and at the reload
    for (const std::string& line : run.report) {
        if (line.compare(0, 7, "RECORD ") == 0) {
            // The 64 leave room for the word RECORD, the separators and the pattern around the
            // stream names.
            EXPECT_LE(line.size(), 65536u + 64);
        }
    }
}

// Whatever fails inside the configuration (here a layout plug-in raising
// std::bad_alloc) is reported; the gate opens, the lock is released, and the
// other loggers and lines are configured as usual.
TEST(HostileInstallation, FailingConfigurationIsReportedAndLoggingGoesOn) {
    // The word becomes the argument of the throwing layout. With "reload" the logger is first
    // configured and then fails, with "always" it fails from the start.
    for (const char* when : {"always", "reload"}) {
        NTestSupport::CTempDir dir;
        const std::string conf = std::string("Orvello.WMIUtil CONSOLE DLL:Orvello.exe:throwingLayout:") + when +
                                 "\nOrvello.Orvello#INFO run.log\n";
        // The plug-in is loaded from the probe itself, which is why the description names
        // Orvello.exe, the name of the copy.
        const CProbeRun run = runProbeIn(dir.path(), {when, conf.c_str(), nullptr, nullptr, {}}, "reload");
        ASSERT_EQ(0u, run.exitCode) << when;
        EXPECT_TRUE(contains(run.diagnostics, "ERROR: Configure logger failed: Orvello.WMIUtil, std::bad_alloc"))
            << when;
        // The failing line comes before this logger's line, so its group shows that the
        // configuring went on after the exception.
        EXPECT_TRUE(contains(run.report, "LOGGER Orvello.Orvello 7 7:run.log")) << when;
        // The line is written after the reload, so it also proves that logging was not left
        // blocked.
        EXPECT_TRUE(containsText(NTestSupport::decodedLogLinesMarked(dir.file("run.log")),
                                 "Orvello.Orvello: after the reload"))
            << when;
    }
}
