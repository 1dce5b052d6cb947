// Runs a program, presses OK on its message boxes and prints what they
// showed and the program's full exit code.
//
//   boxrun.exe [--cd DIR] [--env NAME=VALUE]... [--timeout MS]
//              [--expect-boxes N] [--expect-exit CODE]... -- COMMAND LINE
//
// The arguments after "--" make the child's command line (quoted where they
// hold blanks). The exit code of boxrun is 0 when the child ran to its end
// and showed what was expected of it: N message boxes, and one of the given
// exit codes (decimal or 0x hexadecimal); 1 when it did not start or end, 3
// when it ended otherwise than expected (with a line that says how).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/BoxRunner.h"

namespace {

bool meetsExpectations(const NE2E::CRunReport& report, long expectedBoxes,
                       const std::vector<DWORD>& expectedExitCodes) {
    bool met = true;
    if (expectedBoxes >= 0 && report.boxes.size() != static_cast<size_t>(expectedBoxes)) {
        fprintf(stderr, "boxrun: expected %ld message box(es), the program showed %u\n", expectedBoxes,
                static_cast<unsigned>(report.boxes.size()));
        met = false;
    }
    bool exitCodeExpected = expectedExitCodes.empty();
    for (DWORD code : expectedExitCodes) exitCodeExpected = exitCodeExpected || code == report.exitCode;
    if (!exitCodeExpected) {
        std::string wanted;
        char code[16];
        for (DWORD expected : expectedExitCodes) {
            snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(expected));
            wanted += (wanted.empty() ? "" : " or ") + std::string(code);
        }
        fprintf(stderr, "boxrun: expected exit code %s, the program ended with 0x%08lx\n", wanted.c_str(),
                static_cast<unsigned long>(report.exitCode));
        met = false;
    }
    return met;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> environment;
    std::string directory;
    DWORD timeoutMs = 30000;
    long expectedBoxes = -1;
    std::vector<DWORD> expectedExitCodes;
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) break;
        const std::string value = argv[++i];
        if (option == "--cd") {
            directory = value;
        } else if (option == "--timeout") {
            timeoutMs = strtoul(value.c_str(), NULL, 10);
        } else if (option == "--expect-boxes") {
            expectedBoxes = strtol(value.c_str(), NULL, 10);
        } else if (option == "--expect-exit") {
            expectedExitCodes.push_back(strtoul(value.c_str(), NULL, 0));
        } else if (option == "--env") {
            const size_t equals = value.find('=');
            if (equals != std::string::npos) environment[value.substr(0, equals)] = value.substr(equals + 1);
        }
    }
    if (i + 1 >= argc) {
        fprintf(stderr,
                "usage: boxrun [--cd DIR] [--env NAME=VALUE]... [--timeout MS] [--expect-boxes N] "
                "[--expect-exit CODE]... -- PROGRAM [ARGUMENT]...\n");
        return 2;
    }
    std::string commandLine;
    for (++i; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool quote = argument.empty() || argument.find_first_of(" \t") != std::string::npos;
        commandLine += (commandLine.empty() ? "" : " ") + (quote ? "\"" + argument + "\"" : argument);
    }
    std::wstring wideCommandLine(commandLine.size(), L'\0');
    wideCommandLine.resize(MultiByteToWideChar(CP_ACP, 0, commandLine.c_str(), static_cast<int>(commandLine.size()),
                                               &wideCommandLine[0], static_cast<int>(wideCommandLine.size())));
    const NE2E::CRunReport report = NE2E::runAnsweringBoxes(wideCommandLine, directory, environment, timeoutMs);
    if (!report.started) fprintf(stderr, "cannot start: error %lu\n", GetLastError());
    fputs(NE2E::describe(report).c_str(), stdout);
    fflush(stdout);
    if (!report.started || report.timedOut) {
        fprintf(stderr, "boxrun: the program %s\n", report.started ? "did not end in time" : "did not start");
        return 1;
    }
    return meetsExpectations(report, expectedBoxes, expectedExitCodes) ? 0 : 3;
}
