// murlogdecode: turns encoded log files back into text.
// Portable C++17: builds as a Windows program and natively on Linux.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#endif

#include "FileAccess.h"
#include "Follower.h"
#include "LogReader.h"
#include "Printer.h"
#include "RecordFilter.h"
#include "RecordOutput.h"
#include "RotationSet.h"

namespace {

using namespace NMurLogDecode;

const char kDescription[] =
    "Decodes encoded log files to text. Without FILE, or with \"-\", reads standard input.";
const char kFooter[] =
    "Filters may be combined; a line is shown when every filter given admits it, and\n"
    "they apply to --set and --follow too. Lines that do not decode are always shown,\n"
    "as \"<file>:<n>: undecodable line: ...\" (with --json as objects with an \"error\"\n"
    "field); a record that follows such bytes on the same line (a \"!\" within it) is\n"
    "still decoded.\n"
    "Exit code: 0 all lines decoded, 1 some line did not decode, 2 usage error, a file\n"
    "that cannot be read, or output that cannot be written.";

// A failure takes precedence over undecodable lines when both occur; run tests for it first.
const int kExitDecoded = 0;
const int kExitUndecodable = 1;
const int kExitFailure = 2;

// One argument in two forms: the parser works on the text, and pathOf finds the matching path
// again.
struct CArgument {
    std::string text;  // UTF-8, for options and numbers
    fs::path path;     // for file names
};

struct COptions {
    bool set = false;
    bool follow = false;
    bool withFileName = false;
    bool raw = false;
    bool json = false;
    bool stats = false;
    // The help text of --interval names this default too; keep both the same.
    unsigned intervalMs = 500;
    fs::path output;
    std::vector<fs::path> files;
    CRecordFilter filter;
};

// Messages go to stderr, apart from decoded lines on stdout. The line is built first and written
// in one call.
void message(const std::string& text) {
    const std::string line = "murlogdecode: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

bool parseInterval(const std::string& text, unsigned& value) {
    char* end = nullptr;
    const unsigned long number = std::strtoul(text.c_str(), &end, 10);
    // strtoul would accept a minus sign and wrap the number, hence the test for "-". An overflow
    // gives the largest value, which the upper limit refuses, and "500ms" fails at the rest after
    // the digits. `value` keeps its default on false.
    if (text.empty() || text[0] == '-' || *end != '\0' || number == 0 || number > 3600000) return false;
    value = static_cast<unsigned>(number);
    return true;
}

bool parseIds(const std::vector<std::string>& texts, const char* option, std::vector<uint32_t>& ids,
              std::string& problem) {
    for (const std::string& text : texts) {
        char* end = nullptr;
        // Read with at least 64 bits, so that 4294967296 is seen as too large and not cut down to
        // 0. Zero itself is accepted.
        const unsigned long long number = std::strtoull(text.c_str(), &end, 10);
        if (text.empty() || text[0] == '-' || *end != '\0' || number > 0xFFFFFFFFull) {
            problem = std::string(option) + " needs a number, not \"" + text + "\"";
            return false;
        }
        ids.push_back(static_cast<uint32_t>(number));
    }
    return true;
}

// The option as it was written (short or long), for messages.
std::string written(const std::vector<CArgument>& arguments, const std::string& shortName,
                    const std::string& longName) {
    // Searched from the end, so the spelling used last is the one shown. A form such as
    // "--output=x" equals neither name and is reported by the long one.
    for (size_t i = arguments.size(); i-- > 0;)
        if (arguments[i].text == shortName || arguments[i].text == longName) return arguments[i].text;
    return longName;
}

// The path of an argument by its UTF-8 text: exact even for names that do
// not survive a round trip through UTF-8.
fs::path pathOf(const std::vector<CArgument>& arguments, const std::string& text) {
    // A value that was not an argument of its own, such as "x.log" from "--output=x.log", is not
    // found here and is converted from UTF-8 below.
    for (const CArgument& argument : arguments)
        if (argument.text == text) return argument.path;
    return fs::u8path(text);
}

// The command line's meaning, or the reason it has none (`problem`, or
// `exitCode` when it has been answered already, as for --help).
bool parseArguments(const std::vector<CArgument>& arguments, COptions& options, std::string& problem,
                    int& exitCode) {
    CLI::App app(kDescription, "murlogdecode");
    app.footer(kFooter);
    // Values are taken as strings and checked after parsing, so that the messages can name the
    // option and quote the text.
    std::string interval, output, level, since, until;
    std::vector<std::string> files, facilities, pids, tids, greps;
    app.add_flag("-s,--set", options.set,
                 "treat each FILE as a live log file and decode its whole rotation set in time order: numbered "
                 "backups (.NNN, oldest first), dated copies (.YYYYMMDD and their .NNN), then the live file");
    app.add_flag("-f,--follow", options.follow,
                 "after decoding FILE (one only), keep printing the lines that are added to it; across rotations, "
                 "lines not printed yet are read from the rotated copies");
    app.add_option("-i,--interval", interval, "poll interval of --follow in milliseconds (default 500)")
        ->type_name("MS");
    app.add_flag("-H,--with-filename", options.withFileName, "prefix every line with \"<file>:<line>: \"");
    app.add_flag("-r,--raw", options.raw,
                 "print decoded texts as they are; by default their control characters are shown as \\n, \\r, "
                 "\\t and \\xNN");
    app.add_option("-o,--output", output, "write to FILE instead of standard output")->type_name("FILE");
    app.add_option("--level", level, "records of LEVEL and more severe: FATAL, ERROR, WARN, INFO, DEBUG, DUMP")
        ->type_name("LEVEL");
    // Without allow_extra_args(false) an option that fills a vector would also swallow the FILE
    // arguments after its value; each use takes one value.
    app.add_option("--facility", facilities,
                   "records whose full name (Process.Facility) the patterns admit, as in the configuration: "
                   "\"*\" one segment, \"**\" any number, \"-\" before a pattern excludes, \"#LEVEL\" after one "
                   "admits that level and more severe, \";\" separates; the last pattern that matches decides "
                   "(repeatable)")
        ->type_name("PATTERNS")
        ->allow_extra_args(false);
    app.add_option("--pid", pids, "records of this process id (repeatable)")->type_name("PID")->allow_extra_args(false);
    app.add_option("--tid", tids, "records of this thread id (repeatable)")->type_name("TID")->allow_extra_args(false);
    app.add_option("--since", since,
                   "records from this time on: \"YYYY/MM/DD[ HH[:MM[:SS[.mmm]]]]\" as in the lines")
        ->type_name("TIME");
    app.add_option("--until", until, "records up to this time, the whole of what it names included")
        ->type_name("TIME");
    app.add_option("--grep", greps, "lines whose text holds TEXT (repeatable: all of them)")
        ->type_name("TEXT")
        ->allow_extra_args(false);
    app.add_flag("--json", options.json,
                 "one JSON object per line, with the field names of murloglisten --json; lines that do not "
                 "decode are objects with an \"error\" field");
    app.add_flag("--stats", options.stats,
                 "a summary instead of the lines: records per level and per facility, first and last time, "
                 "undecodable lines, files read (with --json as one object)");
    app.add_option("FILE", files, "encoded log files")->type_name("");
    std::vector<std::string> texts;
    // The library's parse for a vector takes the arguments in reverse order, from the back.
    for (size_t i = arguments.size(); i-- > 0;) texts.push_back(arguments[i].text);
    // Help and extra arguments are caught before ParseError, which is their base class and would
    // take them as well.
    try {
        app.parse(texts);
    } catch (const CLI::CallForHelp& help) {
        // exit prints the help and returns its code; a value of 0 or more tells run that nothing
        // is left to report.
        exitCode = app.exit(help);
        return false;
    } catch (const CLI::ExtrasError&) {
        // Looks for the first argument that starts like an option but is not known, to name it in
        // the message. A lone "-" means standard input and is passed over.
        for (const CArgument& argument : arguments)
            if (argument.text.size() > 1 && argument.text[0] == '-' && !app.get_option_no_throw(argument.text)) {
                problem = "unknown option " + argument.text;
                return false;
            }
        problem = "unexpected arguments";
        return false;
    } catch (const CLI::ParseError& error) {
        // The library's text names the option at fault, which is how a missing value is matched to
        // a message of our own.
        if (std::string(error.what()).find("output") != std::string::npos)
            problem = written(arguments, "-o", "--output") + " needs a file name";
        else if (std::string(error.what()).find("interval") != std::string::npos)
            problem = written(arguments, "-i", "--interval") + " needs a number of milliseconds from 1 to 3600000";
        else
            problem = error.what();
        return false;
    }
    // The count tells an option that was given an empty value from one that was not given; only
    // the first is an error.
    if (app.count("--interval") && !parseInterval(interval, options.intervalMs)) {
        problem = written(arguments, "-i", "--interval") + " needs a number of milliseconds from 1 to 3600000";
        return false;
    }
    if (app.count("--output")) {
        // Must be refused here, because an empty path in the options means standard output from
        // now on.
        if (output.empty()) {
            problem = written(arguments, "-o", "--output") + " needs a file name";
            return false;
        }
        options.output = pathOf(arguments, output);
    }
    for (const std::string& file : files) {
        if (file.empty()) {
            problem = "an empty file name";
            return false;
        }
        options.files.push_back(pathOf(arguments, file));
    }
    CRecordFilter& filter = options.filter;
    if (app.count("--level") && !filter.setLevel(level, problem)) return false;
    // Repeated options add to one list, so the last matching pattern decides across all of them.
    for (const std::string& patterns : facilities)
        if (!filter.addFacilities(patterns, problem)) return false;
    std::vector<uint32_t> ids;
    if (!parseIds(pids, "--pid", ids, problem)) return false;
    for (uint32_t id : ids) filter.addPid(id);
    // Without this the process ids would be added as thread ids too.
    ids.clear();
    if (!parseIds(tids, "--tid", ids, problem)) return false;
    for (uint32_t id : ids) filter.addTid(id);
    if (app.count("--since") && !filter.setSince(since, problem)) return false;
    if (app.count("--until") && !filter.setUntil(until, problem)) return false;
    for (const std::string& text : greps) filter.addGrep(text);
    // An empty list means standard input as well, so anything but exactly one named file is
    // refused.
    if (options.follow && (options.files.size() != 1 || options.files[0] == "-")) {
        problem = "--follow takes one FILE, not standard input";
        return false;
    }
    // The summary is written when the input has ended, and following a file has no regular end.
    if (options.follow && options.stats) {
        problem = "--stats sums up files that end: not with --follow";
        return false;
    }
    return true;
}

// Decodes an open file from its start; its first bytes and length go to
// `state` when given. False on a read error.
bool decodeOpenFile(CInputFile& file, const fs::path& name, CLineSink& sink, CCopyState* state,
                    std::vector<std::string>& filesRead) {
    // Noted before reading, so the summary also lists a file whose reading fails later.
    filesRead.push_back(shownName(name));
    CLogReader reader(sink);
    reader.setSource(shownName(name));
    uint64_t read = 0;
    const bool ok = readToEnd(file, 0, [&](const char* data, size_t size) { reader.feed(data, size); }, read);
    // Reached after a read error too, so the lines fed before it are still closed off.
    reader.finish();
    if (!ok) message("cannot read " + shownName(name) + ": " + file.error());
    // With --set and --follow these states are handed to the follower, which continues after the
    // copies printed here.
    if (state) *state = {file.head(kHeadBytes), read};
    return ok;
}

bool decodeFile(const fs::path& name, CLineSink& sink, std::vector<std::string>& filesRead) {
    CInputFile file;
    if (!file.open(name)) {
        message("cannot open " + shownName(name) + ": " + file.error());
        return false;
    }
    return decodeOpenFile(file, name, sink, nullptr, filesRead);
}

// Every file of the set is opened first, so that a rotation while the set is
// decoded neither hides a file nor shows one twice.
bool decodeSet(const std::vector<fs::path>& names, CLineSink& sink, std::vector<CCopyState>& printed,
               std::vector<std::string>& filesRead) {
    bool ok = true;
    std::vector<std::unique_ptr<CInputFile>> files;
    for (const fs::path& name : names) {
        // Each name gets an entry, null when it cannot be opened, so that the index below fits
        // both lists.
        files.emplace_back(new CInputFile);
        if (files.back()->open(name)) continue;
        message("cannot open " + shownName(name) + ": " + files.back()->error());
        // One file that cannot be opened does not stop the others; it only makes the result false.
        files.back().reset();
        ok = false;
    }
    for (size_t i = 0; i < names.size(); ++i) {
        if (!files[i]) continue;
        CCopyState state;
        // The call stands left of "&&", so that an earlier failure does not keep this file from
        // being decoded.
        ok = decodeOpenFile(*files[i], names[i], sink, &state, filesRead) && ok;
        printed.push_back(state);
    }
    return ok;
}

void decodeStdin(CLineSink& sink, std::vector<std::string>& filesRead) {
    filesRead.push_back("<stdin>");
#ifdef _WIN32
    // Text mode would change line ends and take a Ctrl-Z byte for the end of the input.
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    CLogReader reader(sink);
    reader.setSource("<stdin>");
    std::vector<char> buffer(65536);
    size_t got;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), stdin)) > 0) reader.feed(buffer.data(), got);
    reader.finish();
}

// Opening the output empties it, and a file that grows with what is read from
// it is never read to its end: the output must not be one of the files read.
bool outputIsRead(const COptions& options) {
    std::error_code error;
    // An output that does not exist yet cannot be one of the inputs.
    if (options.output.empty() || !fs::exists(options.output, error)) return false;
    for (const fs::path& file : options.files) {
        if (file == "-") continue;
        // With --set the rotated copies are read too, so each of them is compared, not only the
        // live name.
        const std::vector<fs::path> names = options.set ? rotationSetPaths(file) : std::vector<fs::path>{file};
        // equivalent compares the files themselves, so another spelling or a link is recognised.
        // With the error argument a missing name gives false instead of an exception.
        for (const fs::path& name : names)
            if (fs::equivalent(options.output, name, error)) return true;
    }
    return false;
}

int run(const std::vector<CArgument>& arguments) {
    COptions options;
    std::string problem;
    // Stays -1 unless parsing has already answered the user, as for --help.
    int exitCode = -1;
    if (!parseArguments(arguments, options, problem, exitCode)) {
        if (exitCode >= 0) return exitCode;
        message(problem);
        message("run murlogdecode --help for its options");
        return kExitFailure;
    }
    // Closes the file on the early returns; the regular end releases it and closes it by hand to
    // see the result.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> output(nullptr, std::fclose);
    std::FILE* out = stdout;
    // Has to come before openOutput, which empties the file.
    if (outputIsRead(options)) {
        message("cannot write " + shownName(options.output) + ": it is one of the files read");
        return kExitFailure;
    }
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
        // Keeps the runtime from rewriting line ends on their way out.
        _setmode(_fileno(stdout), _O_BINARY);
#endif
    }
    std::unique_ptr<COutput> shown;
    // Borrowed from `shown`, which owns it; needed because files are added through the derived
    // type.
    CStatistics* stats = nullptr;
    if (options.stats) {
        stats = new CStatistics(out, options.json);
        shown.reset(stats);
    } else if (options.json) {
        shown.reset(new CJsonPrinter(out));
    } else {
        shown.reset(new CPrinter(out, options.withFileName, options.raw));
    }
    // Without filters the lines go straight out, also those too long to hold.
    CRecordSelector selector(*shown, options.filter);
    // The selector collects each line whole before judging it, so it is put in between only when
    // there is a filter to apply.
    COutput& sink = options.filter.active() ? static_cast<COutput&>(selector) : *shown;
    bool filesOk = true;
    std::vector<CCopyState> printed;
    std::vector<std::string> filesRead;
    // Added after the options were checked, so the loop below has a single path for standard
    // input.
    if (options.files.empty()) options.files.push_back("-");
    for (const fs::path& file : options.files) {
        if (file == "-") {
            decodeStdin(sink, filesRead);
        } else if (options.set) {
            std::vector<fs::path> names = rotationSetPaths(file);
            // rotationSetPaths puts the live file last, even when it is missing, so this removes
            // exactly that one.
            if (options.follow) names.pop_back();  // the live file is followed below
            // The decoding stands left of "&&" here and below, so one bad file does not skip the
            // ones after it.
            filesOk = decodeSet(names, sink, printed, filesRead) && filesOk;
        } else if (!options.follow) {
            filesOk = decodeFile(file, sink, filesRead) && filesOk;
        }
    }
    if (options.follow) {
        CFollower follower(options.files[0], sink, message);
        // Without --set there are no printed copies, which null tells the follower.
        follower.start(options.set ? &printed : nullptr);
        for (;;) {
            follower.poll();
            // The only way out of the loop: output that can no longer be written. It then ends
            // with the same message and exit code as any other failed write.
            if (!sink.flush()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(options.intervalMs));
        }
    }
    // Before finish, because that writes the summary with this list.
    if (stats)
        for (const std::string& name : filesRead) stats->addFile(name);
    sink.finish();
    // Closing can still fail on the last buffered bytes, so its result counts as well. release
    // hands the file over, or it would be closed a second time on return; if the flush fails, the
    // close is left to `output`.
    if (!sink.flush() || (output && std::fclose(output.release()) != 0)) {
        message("cannot write " + (options.output.empty() ? std::string("the output") : shownName(options.output)));
        return kExitFailure;
    }
    // Comes before the count of undecodable lines: a file that could not be read weighs more than
    // a line that did not decode.
    if (!filesOk) return kExitFailure;
    return sink.failures() ? kExitUndecodable : kExitDecoded;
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
        // The first call measures, the second converts. For an empty argument the length is 0 and
        // the text stays empty, which later checks report.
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
    // Here the bytes of an argument serve as text and as path without conversion.
    for (int i = 1; i < argc; ++i) arguments.push_back({argv[i], fs::path(argv[i])});
    return run(arguments);
}
#endif
