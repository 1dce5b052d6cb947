// Runs a program, presses OK on its message boxes and prints what they
// showed and the program's full exit code.
//
//   boxrun.exe [--cd DIR] [--env NAME=VALUE]... [--timeout MS] -- COMMAND LINE
//
// The arguments after "--" make the child's command line (quoted where they
// hold blanks). The exit
// code of boxrun is 0 when the child ran to its end, 1 otherwise.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "tests/e2e/BoxRunner.h"

int main(int argc, char** argv) {
    std::map<std::string, std::string> environment;
    std::string directory;
    DWORD timeoutMs = 30000;
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) break;
        const std::string value = argv[++i];
        if (option == "--cd") {
            directory = value;
        } else if (option == "--timeout") {
            timeoutMs = strtoul(value.c_str(), NULL, 10);
        } else if (option == "--env") {
            const size_t equals = value.find('=');
            if (equals != std::string::npos) environment[value.substr(0, equals)] = value.substr(equals + 1);
        }
    }
    if (i + 1 >= argc) {
        fprintf(stderr, "usage: boxrun [--cd DIR] [--env NAME=VALUE]... [--timeout MS] -- PROGRAM [ARGUMENT]...\n");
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
    return report.started && !report.timedOut ? 0 : 1;
}
