// murlogcheck: checks the logging configuration of a program folder with the
// program's own configuration code, without opening a single stream.
//
//   murlogcheck [--output FILE] FOLDER EXENAME
//
// FOLDER holds MurLog.conf, MurLog.defs and MurLog.alias; EXENAME is the
// program's executable name (its name without extension is the process name
// of every logger). Exit code: 0 no problem, 1 problems, 2 usage error.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "CheckReport.h"
#include "Facilities.h"
#include "murlog/LoggerManager.h"
#include "murlog/_sysutil.h"

using namespace NMurLogger;

namespace {

const int kExitClean = 0;
const int kExitProblems = 1;
// Also returned when the folder does not exist or the report cannot be written, so 2 means that no
// verdict was delivered.
const int kExitUsage = 2;

struct COptions {
    // Stays empty without --output, which sends the report to stdout.
    std::string output;
    std::string folder;
    std::string executable;
};

// Returns the exit code, so that main can print the reason and leave in one statement; a null
// reason prints the usage line alone.
int usage(const char* reason) {
    if (reason) fprintf(stderr, "murlogcheck: %s\n", reason);
    fprintf(stderr, "usage: murlogcheck [--output FILE] FOLDER EXENAME\n");
    return kExitUsage;
}

// --output may stand before, between or after the two names, and the last one wins. Any other
// argument counts as a name, so a misspelt option makes three names and is refused.
bool parseArguments(int argc, char** argv, COptions& options) {
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--output") == 0) {
            // Steps onto the option's value, so the loop does not take it for a name; --output as
            // the last argument has no value and fails.
            if (++i >= argc) return false;
            options.output = argv[i];
        } else {
            positional.push_back(argv[i]);
        }
    }
    if (positional.size() != 2) return false;
    options.folder = positional[0];
    options.executable = positional[1];
    return !options.folder.empty() && !options.executable.empty();
}

// Absolute, without trailing separators, as the program holds its own folder.
std::string absoluteFolder(const std::string& folder) {
    char buffer[MAX_PATH] = {0};
    const DWORD length = GetFullPathNameA(folder.c_str(), sizeof buffer, buffer, NULL);
    // On success the length leaves out the terminator; when the buffer is too small it is the size
    // needed. A length of MAX_PATH or more therefore means that the buffer holds no usable name.
    if (length == 0 || length >= sizeof buffer) return std::string();
    std::string full(buffer, length);
    while (full.size() > 1 && (full[full.size() - 1] == '\\' || full[full.size() - 1] == '/'))
        full.erase(full.size() - 1);
    return full;
}

bool isFolder(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit too, so it must be ruled out
    // first.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Drops the folder part before the extension: bin\app.exe becomes app.exe, then app.
std::string processNameOf(const std::string& executable) {
    const size_t separator = executable.find_last_of("\\/");
    const std::string fileName =
        separator == std::string::npos ? executable : executable.substr(separator + 1);
    return NMurSysUtil_::pathRemoveExtension(fileName);
}

bool writeReport(const std::string& report, const std::string& output) {
    if (output.empty()) {
        fputs(report.c_str(), stdout);
        // The text may still be buffered; flushing here lets a failed write reach the exit code.
        return fflush(stdout) == 0;
    }
    FILE* file = fopen(output.c_str(), "wb");
    if (!file) return false;
    const bool written = fwrite(report.data(), 1, report.size(), file) == report.size();
    // fclose comes first so that the file is closed even after a short write. It also writes out
    // what is still buffered, so its own result counts.
    return fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
    COptions options;
    if (!parseArguments(argc, argv, options)) return usage(0);
    const std::string folder = absoluteFolder(options.folder);
    if (folder.empty() || !isFolder(folder)) return usage(("not a folder: " + options.folder).c_str());
    const std::string processName = processNameOf(options.executable);
    if (processName.empty()) return usage(("no process name in: " + options.executable).c_str());

    CConfigurationCheck check;
    CLoggerManager::instance().checkConfiguration(folder, processName,
                                                  NMurLogCheck::programFacilities(), check);
    const std::string report = NMurLogCheck::formatProblems(check) + "\n" +
                               NMurLogCheck::formatLoggerTable(check, processName);
    if (!writeReport(report, options.output))
        return usage(("cannot write the report to: " + options.output).c_str());
    // Reached only once the report is out: a failed write gives 2 even when problems were found.
    return NMurLogCheck::problemCount(check) == 0 ? kExitClean : kExitProblems;
}
