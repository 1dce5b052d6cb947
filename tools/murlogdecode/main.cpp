// murlogdecode: turns encoded log files back into text.
// Portable C++17: builds as a Windows program and natively on Linux.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#endif

#include "FileAccess.h"
#include "Follower.h"
#include "LogReader.h"
#include "Printer.h"
#include "RotationSet.h"

namespace {

using namespace NMurLogDecode;

const char kUsage[] =
    "usage: murlogdecode [options] [FILE...]\n"
    "Decodes encoded log files to text. Without FILE, or with \"-\", reads standard input.\n"
    "  -s, --set           treat each FILE as a live log file and decode its whole rotation\n"
    "                      set in time order: numbered backups (.NNN, oldest first), dated\n"
    "                      copies (.YYYYMMDD and their .NNN), then the live file\n"
    "  -f, --follow        after decoding FILE (one only), keep printing the lines that are\n"
    "                      added to it; across rotations, lines not printed yet are read\n"
    "                      from the rotated copies\n"
    "  -i, --interval MS   poll interval of --follow (default 500)\n"
    "  -H, --with-filename prefix every line with \"<file>:<line>: \"\n"
    "  -r, --raw           print decoded texts as they are; by default their control\n"
    "                      characters are shown as \\n, \\r, \\t and \\xNN\n"
    "  -o, --output FILE   write to FILE instead of standard output\n"
    "  -h, --help          this text\n"
    "Lines that do not decode are shown as \"<file>:<n>: undecodable line: ...\"; a\n"
    "record that follows such bytes on the same line (a \"!\" within it) is still decoded.\n"
    "Exit code: 0 all lines decoded, 1 some line did not decode, 2 usage error, a file\n"
    "that cannot be read, or output that cannot be written.\n";

const int kExitDecoded = 0;
const int kExitUndecodable = 1;
const int kExitFailure = 2;

struct CArgument {
    std::string text;  // for options and numbers
    fs::path path;     // for file names
};

struct COptions {
    bool set = false;
    bool follow = false;
    bool withFileName = false;
    bool raw = false;
    bool help = false;
    unsigned intervalMs = 500;
    fs::path output;
    std::vector<fs::path> files;
};

void message(const std::string& text) {
    const std::string line = "murlogdecode: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

bool parseInterval(const std::string& text, unsigned& value) {
    char* end = nullptr;
    const unsigned long number = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || text[0] == '-' || *end != '\0' || number == 0 || number > 3600000) return false;
    value = static_cast<unsigned>(number);
    return true;
}

// False with the reason when the command line is not usable.
bool parseArguments(const std::vector<CArgument>& arguments, COptions& options, std::string& problem) {
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i].text;
        const bool hasValue = i + 1 < arguments.size();
        if (arg == "-s" || arg == "--set") {
            options.set = true;
        } else if (arg == "-f" || arg == "--follow") {
            options.follow = true;
        } else if (arg == "-H" || arg == "--with-filename") {
            options.withFileName = true;
        } else if (arg == "-r" || arg == "--raw") {
            options.raw = true;
        } else if (arg == "-h" || arg == "--help") {
            options.help = true;
        } else if (arg == "-i" || arg == "--interval") {
            if (!hasValue || !parseInterval(arguments[++i].text, options.intervalMs)) {
                problem = arg + " needs a number of milliseconds from 1 to 3600000";
                return false;
            }
        } else if (arg == "-o" || arg == "--output") {
            if (!hasValue || arguments[i + 1].text.empty()) {
                problem = arg + " needs a file name";
                return false;
            }
            options.output = arguments[++i].path;
        } else if (arg.size() > 1 && arg[0] == '-') {
            problem = "unknown option " + arg;
            return false;
        } else if (arg.empty()) {
            problem = "an empty file name";
            return false;
        } else {
            options.files.push_back(arguments[i].path);
        }
    }
    if (options.follow && (options.files.size() != 1 || options.files[0] == "-")) {
        problem = "--follow takes one FILE, not standard input";
        return false;
    }
    return true;
}

// Decodes an open file from its start; its first bytes and length go to
// `state` when given. False on a read error.
bool decodeOpenFile(CInputFile& file, const fs::path& name, CLineSink& sink, CCopyState* state) {
    CLogReader reader(sink);
    reader.setSource(shownName(name));
    uint64_t read = 0;
    const bool ok = readToEnd(file, 0, [&](const char* data, size_t size) { reader.feed(data, size); }, read);
    reader.finish();
    if (!ok) message("cannot read " + shownName(name) + ": " + file.error());
    if (state) *state = {file.head(kHeadBytes), read};
    return ok;
}

bool decodeFile(const fs::path& name, CLineSink& sink) {
    CInputFile file;
    if (!file.open(name)) {
        message("cannot open " + shownName(name) + ": " + file.error());
        return false;
    }
    return decodeOpenFile(file, name, sink, nullptr);
}

// Every file of the set is opened first, so that a rotation while the set is
// decoded neither hides a file nor shows one twice.
bool decodeSet(const std::vector<fs::path>& names, CLineSink& sink, std::vector<CCopyState>& printed) {
    bool ok = true;
    std::vector<std::unique_ptr<CInputFile>> files;
    for (const fs::path& name : names) {
        files.emplace_back(new CInputFile);
        if (files.back()->open(name)) continue;
        message("cannot open " + shownName(name) + ": " + files.back()->error());
        files.back().reset();
        ok = false;
    }
    for (size_t i = 0; i < names.size(); ++i) {
        if (!files[i]) continue;
        CCopyState state;
        ok = decodeOpenFile(*files[i], names[i], sink, &state) && ok;
        printed.push_back(state);
    }
    return ok;
}

void decodeStdin(CLineSink& sink) {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    CLogReader reader(sink);
    reader.setSource("<stdin>");
    std::vector<char> buffer(65536);
    size_t got;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), stdin)) > 0) reader.feed(buffer.data(), got);
    reader.finish();
}

int run(const std::vector<CArgument>& arguments) {
    COptions options;
    std::string problem;
    if (!parseArguments(arguments, options, problem)) {
        message(problem);
        std::fputs(kUsage, stderr);
        return kExitFailure;
    }
    if (options.help) {
        std::fputs(kUsage, stdout);
        return kExitDecoded;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> output(nullptr, std::fclose);
    std::FILE* out = stdout;
    if (!options.output.empty()) {
        std::string error;
        output.reset(openOutput(options.output, error));
        if (!output) {
            message("cannot write " + shownName(options.output) + ": " + error);
            return kExitFailure;
        }
        out = output.get();
    } else {
#ifdef _WIN32
        _setmode(_fileno(stdout), _O_BINARY);
#endif
    }
    CPrinter printer(out, options.withFileName, options.raw);
    bool filesOk = true;
    std::vector<CCopyState> printed;
    if (options.files.empty()) options.files.push_back("-");
    for (const fs::path& file : options.files) {
        if (file == "-") {
            decodeStdin(printer);
        } else if (options.set) {
            std::vector<fs::path> names = rotationSetPaths(file);
            if (options.follow) names.pop_back();  // the live file is followed below
            filesOk = decodeSet(names, printer, printed) && filesOk;
        } else if (!options.follow) {
            filesOk = decodeFile(file, printer) && filesOk;
        }
    }
    if (options.follow) {
        CFollower follower(options.files[0], printer, message);
        follower.start(options.set ? &printed : nullptr);
        for (;;) {
            follower.poll();
            if (!printer.flush()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(options.intervalMs));
        }
    }
    if (!printer.flush() || (output && std::fclose(output.release()) != 0)) {
        message("cannot write " + (options.output.empty() ? std::string("the output") : shownName(options.output)));
        return kExitFailure;
    }
    if (!filesOk) return kExitFailure;
    return printer.failures() ? kExitUndecodable : kExitDecoded;
}

}  // namespace

#ifdef _WIN32
// The command line in UTF-16, so that a file name may hold any character.
int wmain(int argc, wchar_t** argv) {
    std::vector<CArgument> arguments;
    for (int i = 1; i < argc; ++i) {
        const fs::path path(argv[i]);
        const std::wstring& wide = path.native();
        std::string text;
        const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), NULL, 0,
                                               NULL, NULL);
        if (length > 0) {
            text.resize(static_cast<size_t>(length));
            WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &text[0], length, NULL, NULL);
        }
        arguments.push_back({text, path});
    }
    return run(arguments);
}
#else
int main(int argc, char** argv) {
    std::vector<CArgument> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back({argv[i], fs::path(argv[i])});
    return run(arguments);
}
#endif
