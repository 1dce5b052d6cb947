// Orvello.exe end to end: the real launcher started as a child with a
// stand-in runtime library in the system folder; its exit code, its message box as the
// screen shows it, and what the runtime host went through.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/BoxRunner.h"
#include "tests/support/DecodedLog.h"
#include "tests/support/PlantingSupport.h"
#include "tests/support/TestSupport.h"

using NE2E::CBoxReport;
using NE2E::CRunReport;
using NTestSupport::CTempDir;

namespace {

const LANGID kJapanese = 0x0411;
const UINT kJapaneseCodePage = 932;

// ---------------------------------------------------------------- texts

struct CTexts {
    int id;
    const wchar_t* english;
    const wchar_t* japanese;
};

const wchar_t kRequired[] = L".NET Framework 3.5 or later is required to run this tool.";
const wchar_t kRequiredJa[] = L"本ツールを使用するためには、.NET Framework 3.5以降が必要です。";

const CTexts kTexts[] = {
    {102, L"Failed to call CoInitializeEx.", L"CoInitializeExの呼び出しに失敗しました。"},
    {103, kRequired, kRequiredJa},
    {104, L"Prerequisite Checker", L"必要条件の確認"},
    {105, kRequired, kRequiredJa},
    {106, kRequired, kRequiredJa},
    {107, kRequired,
     L"CLR ランタイムホストの起動に失敗しました。本ツールを使用するためには、.NET Framework 3.5以降が必要です。"},
    {108, kRequired, kRequiredJa},
    {109, L"Failed to call CoInitializeSecurity.", L"CoInitializeSecurityの呼び出しに失敗しました。"},
};

// The child inherits this process's locale, so it speaks our language.
bool japaneseUserInterface() { return GetUserDefaultUILanguage() == kJapanese; }

std::wstring expectedText(int id) {
    for (const CTexts& texts : kTexts)
        if (texts.id == id) return japaneseUserInterface() ? texts.japanese : texts.english;
    return std::wstring();
}

std::string narrow(const std::wstring& text, UINT codePage) {
    if (text.empty()) return std::string();
    const int size = WideCharToMultiByte(codePage, 0, text.c_str(), static_cast<int>(text.size()), NULL, 0,
                                         NULL, NULL);
    std::string result(size, '\0');
    WideCharToMultiByte(codePage, 0, text.c_str(), static_cast<int>(text.size()), &result[0], size, NULL,
                        NULL);
    return result;
}

std::wstring widen(const std::string& text, UINT codePage) {
    if (text.empty()) return std::wstring();
    const int size = MultiByteToWideChar(codePage, 0, text.c_str(), static_cast<int>(text.size()), NULL, 0);
    std::wstring result(size, L'\0');
    MultiByteToWideChar(codePage, 0, text.c_str(), static_cast<int>(text.size()), &result[0], size);
    return result;
}

// How the box text must read in this process's ANSI code page: the Japanese
// texts as code page 932 bytes.
std::string expectedAnsi(int id) {
    return narrow(expectedText(id), japaneseUserInterface() ? kJapaneseCodePage : CP_ACP);
}

std::string hexUnits(const std::wstring& text) {
    std::string result;
    char unit[8];
    for (wchar_t c : text) {
        snprintf(unit, sizeof unit, "%04x", static_cast<unsigned>(c));
        result += unit;
    }
    return result;
}

// ---------------------------------------------------------------- the program under test

std::string buildPath(const char* relative) {
    std::string path = NTestSupport::selfDirectory() + "\\" + relative;
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

// kReportLauncher: the launcher with the evidence report's code linked in.
enum EProgram { kLauncher, kSeamLauncher, kReportLauncher };

// Every installation's loggers write their ERROR lines (and worse) here.
const char kLogName[] = "errors.log(NOLIMIT)";

// Runtime library in the system folder (a stand-in, selected by the library
// override), or the platform's own.
enum ELibrary { kNoLibrary, kStandIn, kStandInWithoutBinding, kStandInRefusingLoad };

// A folder with a copy of the program and the chosen library.
class CInstallation {
public:
    CInstallation(EProgram program, ELibrary library) {
        m_program = m_folder.file(program == kSeamLauncher ? "Orvello_seams.exe" : "Orvello.exe");
        const char* programs[] = {ORVELLO_E2E_LAUNCHER, ORVELLO_E2E_SEAM_LAUNCHER, ORVELLO_E2E_REPORT_LAUNCHER};
        m_copied = NTestSupport::copyProgram(buildPath(programs[program]), m_program);
        const char* standIns[] = {NULL, ORVELLO_E2E_STANDIN, ORVELLO_E2E_STANDIN_NOBIND,
                                  ORVELLO_E2E_STANDIN_REFUSE};
        if (standIns[library]) m_standIn = buildPath(standIns[library]);
        NTestSupport::writeFile(m_folder.file("MurLog.conf"), std::string("**#ERROR ") + kLogName + "\n");
    }
    bool ready() const { return m_copied; }
    const std::string& program() const { return m_program; }
    const std::string& folder() const { return m_folder.path(); }
    std::string recordFile(const std::string& name) const { return m_folder.file("record-" + name + ".txt"); }
    std::string logFile() const { return m_folder.file("errors.log"); }
    std::string file(const std::string& name) const { return m_folder.file(name); }
    // Empty: the platform's own runtime library.
    const std::string& standIn() const { return m_standIn; }

private:
    CTempDir m_folder;
    std::string m_program;
    std::string m_standIn;
    bool m_copied;
};

// One installation per program and library, made on first use.
const CInstallation& installation(EProgram program, ELibrary library) {
    static std::map<std::pair<int, int>, std::unique_ptr<CInstallation>> installations;
    std::unique_ptr<CInstallation>& slot = installations[std::make_pair(program, library)];
    if (!slot) slot.reset(new CInstallation(program, library));
    return *slot;
}

struct CRun {
    CRunReport report;
    std::vector<std::string> record;  // the stand-in's lines
    std::vector<std::string> errors;  // the program's ERROR lines, as "ERROR <function>: <text>"
};

std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream stream(NTestSupport::fileExists(path) ? NTestSupport::readFile(path) : std::string());
    std::string line;
    while (std::getline(stream, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The ERROR lines of a decoded log ("<date> <time> <ids> ERROR <logger>: <text>").
std::vector<std::string> errorLines(const std::string& logFile) {
    std::vector<std::string> errors;
    if (!NTestSupport::fileExists(logFile)) return errors;
    for (const std::string& line : NTestSupport::decodedLogLines(logFile)) {
        const size_t level = line.find(" ERROR ");
        if (level != std::string::npos) errors.push_back(line.substr(level + 1));
    }
    return errors;
}

// Runs `commandLine` in `folder`, where the stand-in writes its record and the
// program its log; with `standIn` (empty: the platform's library) in the
// system folder.
CRun runCommandLine(const std::wstring& commandLine, const std::string& folder, const std::string& record,
                    const std::string& logFile, std::map<std::string, std::string> environment,
                    const std::string& standIn) {
    DeleteFileA(record.c_str());
    DeleteFileA(logFile.c_str());
    environment["ORVELLO_STANDIN_RECORD"] = record;
    CRun run;
    const NTestSupport::CSystemRuntime runtime(standIn);
    EXPECT_TRUE(runtime.installed()) << standIn;
    if (!standIn.empty()) environment[runtime.overrideName()] = runtime.overrideValue();
    run.report = NE2E::runAnsweringBoxes(commandLine, folder, environment, NTestSupport::timeLimit(30000));
    run.record = readLines(record);
    run.errors = errorLines(logFile);
    return run;
}

// Runs the installed program with `arguments` after its quoted path.
CRun runProgram(const CInstallation& installed, const std::string& name, const std::wstring& arguments,
                const std::map<std::string, std::string>& environment) {
    const std::wstring commandLine = L"\"" + widen(installed.program(), CP_ACP) + L"\"" + arguments;
    return runCommandLine(commandLine, installed.folder(), installed.recordFile(name), installed.logFile(),
                          environment, installed.standIn());
}

// The calls the host and the library saw, in order ("execute" and "bind"
// without their details).
std::vector<std::string> events(const std::vector<std::string>& record) {
    std::vector<std::string> result;
    for (const std::string& line : record) {
        const std::string word = line.substr(0, line.find(' '));
        const bool keepWhole = word == "release" || word == "detach" || word == "attach";
        result.push_back(keepWhole ? line : word);
    }
    return result;
}

std::string recordLine(const std::vector<std::string>& record, const std::string& prefix) {
    for (const std::string& line : record)
        if (line.compare(0, prefix.size(), prefix) == 0) return line;
    return std::string();
}

// The error box: the loaded texts, the stop-sign icon, one OK button, no owner.
void expectErrorBox(const CRunReport& report, int textId) {
    ASSERT_EQ(1u, report.boxes.size()) << NE2E::describe(report);
    const CBoxReport& box = report.boxes[0];
    EXPECT_EQ(expectedText(104), box.caption);
    EXPECT_EQ(expectedText(textId), box.text);
    EXPECT_EQ(expectedAnsi(104), box.captionAnsi);
    EXPECT_EQ(expectedAnsi(textId), box.textAnsi);
    EXPECT_TRUE(box.okButton);
    EXPECT_TRUE(box.otherButtonIds.empty()) << NE2E::describe(report);
    EXPECT_TRUE(box.iconControl);
    EXPECT_EQ("hand", box.iconKind);
    EXPECT_FALSE(box.owned);
    EXPECT_TRUE(box.childAlive) << "the program went on before the box was closed";
    EXPECT_TRUE(box.closed);
}

const char kBindLine[] =
    "bind version=(null) flavor=(null) flags=0 clsid={90F1A06E-7712-4762-86B5-7A5EBA6BDB02} "
    "iid={90F1A06C-7712-4762-86B5-7A5EBA6BDB02} out=1";
const char kExecutePrefix[] =
    "execute assembly=Tools\\OrvelloDialog.exe type=OrvelloDialog.App method=MainEntryPoint argument=";

// ---------------------------------------------------------------- the ends

struct CEnd {
    const char* name;
    EProgram program;
    ELibrary library;
    std::map<std::string, std::string> environment;
    DWORD exitCode;
    int textId;  // 0: no box
    std::vector<std::string> events;
    const char* error;  // the one ERROR line's text; null: none
};

const std::vector<std::string> kHostSequence = {"attach", "bind", "start", "execute", "stop", "release refs=0",
                                                "detach free"};

std::vector<CEnd> ends() {
    return {
        {"ComInitialisationFails", kSeamLauncher, kStandIn, {{"ORVELLO_SEAM_COINITIALIZEEX", "8000FFFF"}},
         0x8000FFFF, 102, {}, "CoInitializeEx failed: 0x8000ffff"},
        {"ComSecurityFails", kSeamLauncher, kStandIn, {{"ORVELLO_SEAM_COINITIALIZESECURITY", "80010119"}},
         0x80010119, 109, {}, "CoInitializeSecurity failed: 0x80010119"},
        {"LibraryDoesNotLoad", kLauncher, kStandInRefusingLoad, {}, 1, 103, {"attach refused"},
         "Can't load mscoree.dll."},
        {"BindingFunctionMissing", kLauncher, kStandInWithoutBinding, {}, 2, 105, {"attach", "detach free"},
         "CorBindToRuntimeEx function not found."},
        {"BindingFails", kLauncher, kStandIn, {{"ORVELLO_STANDIN_BIND", "8007000E"}}, 0x8007000E, 106,
         {"attach", "bind", "detach free"}, "CorBindToRuntimeEx function failed: 0x8007000e"},
        {"BindingSucceedsWithoutHost", kLauncher, kStandIn, {{"ORVELLO_STANDIN_NULL_HOST", "1"}}, 0x80004003,
         106, {"attach", "bind", "detach free"}, "CorBindToRuntimeEx function failed: 0x80004003"},
        {"HostStartFails", kLauncher, kStandIn, {{"ORVELLO_STANDIN_START", "80004005"}}, 0x80004005, 107,
         {"attach", "bind", "start", "stop", "release refs=0", "detach free"}, "Failed to start CLR runtime host."},
        {"CheckerMissing", kLauncher, kStandIn, {{"ORVELLO_STANDIN_EXECUTE", "80070002"}}, 0x80070002, 108,
         kHostSequence, "Failed to execute .NET assembly: 0x80070002"},
        {"CheckerReturnsZero", kLauncher, kStandIn, {{"ORVELLO_STANDIN_RESULT", "0"}}, 0, 0, kHostSequence, NULL},
        {"CheckerReturnsOne", kLauncher, kStandIn, {{"ORVELLO_STANDIN_RESULT", "1"}}, 1, 0, kHostSequence, NULL},
        {"CheckerReturnsNegative", kLauncher, kStandIn, {{"ORVELLO_STANDIN_RESULT", "-5"}}, 0xFFFFFFFB, 0,
         kHostSequence, NULL},
        {"CheckerReturnsMinimum", kLauncher, kStandIn, {{"ORVELLO_STANDIN_RESULT", "-2147483648"}}, 0x80000000,
         0, kHostSequence, NULL},
        // The platform's own runtime library, without a runtime installed.
        {"PlatformRuntimeMissing", kLauncher, kNoLibrary, {}, 0x80131700, 106, {},
         "CorBindToRuntimeEx function failed: 0x80131700"},
    };
}

class LauncherEnd : public testing::TestWithParam<CEnd> {};

TEST_P(LauncherEnd, ExitCodeBoxAndRelease) {
    const CEnd& end = GetParam();
    const CInstallation& installed = installation(end.program, end.library);
    ASSERT_TRUE(installed.ready());
    const CRun run = runProgram(installed, end.name, L"", end.environment);
    ASSERT_TRUE(run.report.started);
    ASSERT_FALSE(run.report.timedOut) << NE2E::describe(run.report);
    EXPECT_EQ(end.exitCode, run.report.exitCode) << std::hex << run.report.exitCode;
    if (end.textId)
        expectErrorBox(run.report, end.textId);
    else
        EXPECT_TRUE(run.report.boxes.empty()) << NE2E::describe(run.report);
    EXPECT_EQ(end.events, events(run.record));
    const std::string logger = end.program == kLauncher ? "Orvello.Orvello" : "Orvello_seams.Orvello";
    EXPECT_EQ(end.error ? std::vector<std::string>{"ERROR " + logger + ": " + end.error}
                        : std::vector<std::string>(),
              run.errors);
    if (!recordLine(run.record, "bind").empty()) {
        EXPECT_EQ(kBindLine, recordLine(run.record, "bind"));
    }
    if (!recordLine(run.record, "execute").empty()) {
        EXPECT_EQ(std::string(kExecutePrefix) + " out=1", recordLine(run.record, "execute"));
    }
}

INSTANTIATE_TEST_SUITE_P(Launcher, LauncherEnd, testing::ValuesIn(ends()),
                         [](const testing::TestParamInfo<CEnd>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the checker's argument

// What the checker must receive for `text` typed by the user: the text
// through this run's ANSI code page (characters outside it as the code page
// maps them).
std::wstring throughCodePage(const std::wstring& text) { return widen(narrow(text, CP_ACP), CP_ACP); }

std::string executeLine(const std::wstring& argument) {
    return std::string(kExecutePrefix) + hexUnits(throughCodePage(argument)) + " out=1";
}

// The command line after the program's name and its blanks, through the
// ANSI code page, reaches the checker as UTF-16. Bytes above 0x7F are no
// blanks: the rows with accented and Japanese letters first, inside and last
// hold in code page 1252 and, in the Japanese run, in code page 932.
TEST(CheckerArgument, CommandLineTail) {
    const struct {
        std::wstring arguments;  // after the quoted program path
        std::wstring expected;
    } cases[] = {
        {L"", L""},
        {L"   ", L""},
        {L" alpha", L"alpha"},
        {L"  alpha \"beta gamma\"  delta ", L"alpha \"beta gamma\"  delta "},
        {L" /x=caf\u00e9 \u00e4\u00f6", L"/x=caf\u00e9 \u00e4\u00f6"},
        {L" \u00e9a x", L"\u00e9a x"},
        {L" a\u00e9 \u00e4b x\u00f6", L"a\u00e9 \u00e4b x\u00f6"},
        {L"\t\u00e4\u00f6\u00fc", L"\u00e4\u00f6\u00fc"},
        {L" \u65e5\u672c x", L"\u65e5\u672c x"},
        {L" x \u65e5\u672c\u8a9e y", L"x \u65e5\u672c\u8a9e y"},
        {L" x \u30c1\u30a7\u30c3\u30af", L"x \u30c1\u30a7\u30c3\u30af"},
        // Outside the ANSI code page: what the code page makes of it.
        {L" \u03a9\u4e2d\u20ac", L"\u03a9\u4e2d\u20ac"},
    };
    const CInstallation& installed = installation(kLauncher, kStandIn);
    ASSERT_TRUE(installed.ready());
    int index = 0;
    for (const auto& c : cases) {
        const CRun run = runProgram(installed, "argument" + std::to_string(index++), c.arguments,
                                    {{"ORVELLO_STANDIN_RESULT", "0"}});
        EXPECT_EQ(0u, run.report.exitCode) << hexUnits(c.arguments);
        EXPECT_EQ(executeLine(c.expected), recordLine(run.record, "execute")) << "arguments " << hexUnits(c.arguments);
    }
}

// An unquoted program path through folders whose names are not ASCII: the
// program's name ends at the first blank, not at the first byte above 0x7F.
TEST(CheckerArgument, UnquotedNonAsciiProgramPath) {
    const std::wstring folderName = GetACP() == kJapaneseCodePage ? L"\u691c\u67fb\u7528" : L"Pr\u00fcfung\u00e9";
    ASSERT_EQ(folderName, throughCodePage(folderName)) << "the folder name must exist in the ANSI code page";
    const CTempDir root;
    const std::string folder = root.file(narrow(folderName, CP_ACP));
    ASSERT_EQ(std::string::npos, folder.find_first_of(" \t")) << "an unquoted path cannot hold blanks: " << folder;
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), NULL));
    const std::string program = folder + "\\Orvello.exe";
    ASSERT_TRUE(NTestSupport::copyProgram(buildPath(ORVELLO_E2E_LAUNCHER), program));
    const CRun run = runCommandLine(widen(program, CP_ACP) + L" \u00e9 arg", folder, folder + "\\record.txt",
                                    folder + "\\errors.log", {{"ORVELLO_STANDIN_RESULT", "0"}},
                                    buildPath(ORVELLO_E2E_STANDIN));
    ASSERT_FALSE(run.report.timedOut) << NE2E::describe(run.report);
    EXPECT_EQ(0u, run.report.exitCode) << std::hex << run.report.exitCode;
    EXPECT_EQ(executeLine(L"\u00e9 arg"), recordLine(run.record, "execute"));
}

// ---------------------------------------------------------------- the verdict

// The checker asks the program's export from two threads at once; both get
// the same verdict, and the checker's answer becomes the exit code.
TEST(CheckerCallback, IsRunningOnVMFromTwoThreads) {
    const CInstallation& installed = installation(kLauncher, kStandIn);
    ASSERT_TRUE(installed.ready());
    const CRun run = runProgram(installed, "verdict", L"",
                                {{"ORVELLO_STANDIN_ASK_VM", "1"}, {"ORVELLO_STANDIN_RESULT", "vm"}});
    ASSERT_FALSE(run.report.timedOut);
    std::vector<std::string> verdicts;
    for (const std::string& line : run.record)
        if (line.compare(0, 3, "vm ") == 0) verdicts.push_back(line.substr(line.find("found=")));
    ASSERT_EQ(2u, verdicts.size()) << testing::PrintToString(run.record);
    EXPECT_EQ(verdicts[0], verdicts[1]);
    EXPECT_EQ(0u, verdicts[0].find("found=1 verdict="));
    EXPECT_EQ(verdicts[0] == "found=1 verdict=1" ? 1u : 0u, run.report.exitCode);
    EXPECT_TRUE(run.report.boxes.empty());
}

// Every line the road logs, from "LEVEL" on, with the installation's folder
// written "<folder>": what must not depend on the code linked in.
std::vector<std::string> roadLines(EProgram program) {
    CInstallation installed(program, kStandIn);
    EXPECT_TRUE(installed.ready());
    NTestSupport::writeFile(installed.file("MurLog.conf"), "**#DEBUG all.log(NOLIMIT)\n");
    const CRun run = runCommandLine(L"\"" + widen(installed.program(), CP_ACP) + L"\"", installed.folder(),
                                    installed.recordFile("road"), installed.file("all.log"),
                                    {{"ORVELLO_STANDIN_ASK_VM", "1"}}, installed.standIn());
    EXPECT_FALSE(run.report.timedOut);
    std::vector<std::string> lines;
    for (std::string line : NTestSupport::decodedLogLines(installed.file("all.log"))) {
        for (const char* level : {" FATAL ", " ERROR ", " WARN ", " INFO ", " DEBUG "}) {
            const size_t at = line.find(level);
            if (at == std::string::npos) continue;
            line = line.substr(at + 1);
            break;
        }
        for (size_t at = line.find(installed.folder()); at != std::string::npos; at = line.find(installed.folder()))
            line.replace(at, installed.folder().size(), "<folder>");
        lines.push_back(line);
    }
    return lines;
}

// The evidence report's code linked into the program changes no line of the
// road: the recorder the probes tell is unset there.
TEST(CheckerCallback, ReportCodeLinkedChangesNoLine) {
    const std::vector<std::string> plain = roadLines(kLauncher);
    const std::vector<std::string> withReport = roadLines(kReportLauncher);
    ASSERT_FALSE(plain.empty());
    bool verdictLogged = false;
    for (const std::string& line : plain) verdictLogged |= line.find("IsRunningOnVM: Is running on VM:") != std::string::npos;
    EXPECT_TRUE(verdictLogged);
    EXPECT_EQ(plain, withReport);
}

// ---------------------------------------------------------------- user interface

// The locale the test runs in is what the ends above compare against: with
// ORVELLO_E2E_UI=ja (set by the Japanese run) it must be a Japanese user
// interface with code page 932, otherwise a non-Japanese one (English texts).
TEST(UserInterface, LanguageOfThisRun) {
    char wanted[16] = {0};
    GetEnvironmentVariableA("ORVELLO_E2E_UI", wanted, sizeof wanted);
    if (std::string(wanted) == "ja") {
        EXPECT_EQ(kJapanese, GetUserDefaultUILanguage()) << "run with LC_ALL=ja_JP.UTF-8 (locale generated?)";
        EXPECT_EQ(kJapaneseCodePage, GetACP());
        char codePage[8] = {0};
        GetLocaleInfoA(GetThreadLocale(), LOCALE_IDEFAULTANSICODEPAGE, codePage, sizeof codePage);
        EXPECT_STREQ("932", codePage);
    } else {
        EXPECT_NE(kJapanese, GetUserDefaultUILanguage()) << "the English texts are checked on other languages";
        EXPECT_EQ(std::wstring(kRequired), expectedText(103));
    }
}

}  // namespace

// ---------------------------------------------------------------- planted libraries

// A mscoree.dll planted beside the program, in the current folder and on PATH
// never loads: the runtime comes from the system folder only.
TEST(PlantedLibrary, RuntimeOnlyFromTheSystemFolder) {
    const CTempDir program, current, onPath;
    const std::string exe = program.file("Orvello.exe");
    ASSERT_TRUE(NTestSupport::copyFile(buildPath(ORVELLO_E2E_LAUNCHER), exe));
    for (const CTempDir* folder : {&program, &current, &onPath})
        ASSERT_TRUE(NTestSupport::copyFile(buildPath(ORVELLO_E2E_MARKER), folder->file("mscoree.dll")));
    const std::string marks = current.file("marks.txt");
    const CRun run = runCommandLine(L"\"" + widen(exe, CP_ACP) + L"\"", current.path(), current.file("record.txt"),
                                    current.file("errors.log"),
                                    {{"ORVELLO_STANDIN_RESULT", "0"},
                                     {"ORVELLO_MARKER_RECORD", marks},
                                     {"PATH", onPath.path() + ";" + NTestSupport::environment("PATH")}},
                                    buildPath(ORVELLO_E2E_STANDIN));
    ASSERT_FALSE(run.report.timedOut) << NE2E::describe(run.report);
    EXPECT_FALSE(NTestSupport::fileExists(marks)) << NTestSupport::readFile(marks);
    EXPECT_EQ(0u, run.report.exitCode) << std::hex << run.report.exitCode;
    EXPECT_EQ(kHostSequence, events(run.record));
}
