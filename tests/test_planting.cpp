// Libraries planted where a program that may run elevated must not take them
// from: the debugging library and layout plug-ins beside the program, in the
// current folder and on PATH; plug-in names with folders; the checker on a
// folder with a plug-in. A marker library records every load of itself.
#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/DecodedLog.h"
#include "tests/support/PlantingSupport.h"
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

}  // namespace
