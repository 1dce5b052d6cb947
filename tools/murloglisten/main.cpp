// murloglisten: owns a mailslot and prints the log records that programs send to
// it; it can also forward them to a syslog receiver.
#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "murlog/ScopedHandle.h"
#include "tools/murloglisten/MailslotRecord.h"
#include "tools/murloglisten/SyslogForwarder.h"
#include "tools/murloglisten/SyslogMessage.h"

namespace {

// Parses the command line, creates the mailslot and loops over its messages, writing parsed
// records to stdout and, if asked, handing them to a syslog forwarder. Diagnostics go to stderr,
// so that they do not mix with the records. main fills the options, listen sets up the forwarder
// and then the mailslot, and receive runs until the count, the timeout or a read error ends it. At
// the end either listen or the console handler flushes the forwarder; an atomic exchange of
// s_forwarderAtExit decides which.
const char kDefaultMailslot[] = "\\\\.\\mailslot\\MurLog";
const DWORD kInitialBufferSize = 65536;
// Time that queued records get to reach the syslog receiver at the end.
const DWORD kForwardFinishMs = 5000;

enum EExitCode {
    EXIT_DONE = 0,
    EXIT_USAGE = 1,
    EXIT_NO_MAILSLOT = 2,
    EXIT_READ_FAILED = 3,
    EXIT_TIMED_OUT = 4,  // --count given and not reached
    EXIT_NO_SYSLOG = 5   // the syslog receiver's address cannot be used
};

// The initial values apply when an option is not given. They must be set before the options are
// registered, because the help text captures the default of queueLimit at that moment.
struct COptions {
    std::string mailslot = kDefaultMailslot;
    bool json = false;
    bool quiet = false;
    unsigned long count = 0;                   // 0: no limit
    unsigned long timeoutMs = MAILSLOT_WAIT_FOREVER;
    std::string syslog;
    unsigned long queueLimit = 10000;
};

// The console's control handler (Ctrl+C, Ctrl+Break, closing the window) runs
// on a thread of its own and is given no context: the forwarder that it must
// flush before the process ends is published here while the listener runs.
// Whoever takes it out (the handler or the end of listen) finishes it.
NMurLogListen::CSyslogForwarder* volatile s_forwarderAtExit = NULL;

// Swaps in NULL and returns the old pointer in one atomic step. If the handler and listen call it
// at the same time, one gets the forwarder and the other gets NULL, so finish is not run by both.
NMurLogListen::CSyslogForwarder* takeForwarderAtExit() {
    return static_cast<NMurLogListen::CSyslogForwarder*>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&s_forwarderAtExit), NULL));
}

// Finds NULL when listen has already taken the forwarder, and then has nothing to flush. The kind
// of control event makes no difference.
BOOL WINAPI flushAtConsoleExit(DWORD) {
    NMurLogListen::CSyslogForwarder* forwarder = takeForwarderAtExit();
    if (forwarder) forwarder->finish(kForwardFinishMs);
    return FALSE;  // the default handler then ends the process
}

std::string fullMailslotName(const std::string& name) {
    // "app/log" becomes "\\.\mailslot\app\log"; a name that already starts with two backslashes
    // gets no prefix.
    std::string result = name.compare(0, 2, "\\\\") == 0 ? name : "\\\\.\\mailslot\\" + name;
    for (size_t i = 0; i < result.size(); ++i)
        if (result[i] == '/') result[i] = '\\';
    return result;
}

// Given to the forwarder as its report function.
void reportLine(const std::string& line) {
    fprintf(stderr, "%s\n", line.c_str());
    fflush(stderr);
}

void handleMessage(const char* data, size_t size, const COptions& options,
                   NMurLogListen::CSyslogForwarder* forwarder) {
    NMurLogListen::CMailslotRecord record;
    const NMurLogListen::EParseResult result = NMurLogListen::parseRecordMessage(data, size, record);
    // A malformed message is neither printed nor forwarded, but it still counts towards --count
    // because receive counts reads.
    if (result != NMurLogListen::PARSE_OK) {
        fprintf(stderr, "murloglisten: skipped malformed message of %lu bytes (%s)\n",
                static_cast<unsigned long>(size), NMurLogListen::describeParseResult(result));
        fflush(stderr);
        return;
    }
    if (!options.quiet) {
        const std::string line = options.json ? NMurLogListen::formatRecordJson(record)
                                              : NMurLogListen::formatRecordLine(record);
        // Written by length, so a zero byte in the line would not cut it short.
        fwrite(line.data(), 1, line.size(), stdout);
        fputc('\n', stdout);
        // Without the flush a program reading through a pipe would see records late, in blocks.
        fflush(stdout);
    }
    if (forwarder) forwarder->forward(NMurLogListen::formatSyslogMessage(record));
}

// Reads one message, growing the buffer when the next message is larger.
// Returns 0 on success, else the error code.
DWORD readMessage(HANDLE mailslot, std::vector<char>& buffer, DWORD& size) {
    // A message that does not fit stays in the mailslot, so it can be read again after growing.
    // With a 65536-byte buffer and a 70000-byte message, the first read fails, the buffer grows to
    // 70000 and the second read succeeds. The buffer must not be empty on entry.
    for (;;) {
        if (ReadFile(mailslot, &buffer[0], static_cast<DWORD>(buffer.size()), &size, NULL)) return 0;
        // Saved at once, since GetMailslotInfo below can replace the thread's last error.
        const DWORD error = GetLastError();
        DWORD nextSize = 0;
        // Retry only if the reported size is really larger than the buffer; otherwise the same
        // read could fail forever. MAILSLOT_NO_MESSAGE is the largest DWORD and must not be used
        // as a size.
        if (error != ERROR_INSUFFICIENT_BUFFER ||
            !GetMailslotInfo(mailslot, NULL, &nextSize, NULL, NULL) ||
            nextSize == MAILSLOT_NO_MESSAGE || nextSize <= buffer.size())
            return error;
        buffer.resize(nextSize);
    }
}

int receive(HANDLE mailslot, const COptions& options, NMurLogListen::CSyslogForwarder* forwarder) {
    // Shared by all reads, so growth for one large message is kept for the following ones.
    std::vector<char> buffer(kInitialBufferSize);
    for (unsigned long received = 0; options.count == 0 || received < options.count; ++received) {
        DWORD size = 0;
        const DWORD error = readMessage(mailslot, buffer, size);
        // The quiet time ran out. Without --count this is a normal end; with it, messages are
        // missing.
        if (error == ERROR_SEM_TIMEOUT) return options.count ? EXIT_TIMED_OUT : EXIT_DONE;
        if (error) {
            fprintf(stderr, "murloglisten: read failed (error %lu)\n", static_cast<unsigned long>(error));
            return EXIT_READ_FAILED;
        }
        handleMessage(&buffer[0], size, options, forwarder);
    }
    return EXIT_DONE;
}

int listen(const COptions& options) {
    std::unique_ptr<NMurLogListen::CSyslogForwarder> forwarder;
    // The forwarder comes before the mailslot, so an unusable receiver address ends the program
    // before any sender can find the mailslot.
    if (!options.syslog.empty()) {
        NMurLogListen::CSyslogTarget target;
        std::string error;
        if (NMurLogListen::parseSyslogTarget(options.syslog, target, error))
            forwarder = NMurLogListen::makeSyslogForwarder(target, options.queueLimit, reportLine, error);
        // Reached with null both when parsing and when creation failed; `error` then holds the
        // reason from whichever step it was.
        if (!forwarder) {
            fprintf(stderr, "murloglisten: syslog %s: %s\n", options.syslog.c_str(), error.c_str());
            return EXIT_NO_SYSLOG;
        }
    }
    // The timeout applies to each read, so every message that arrives starts the wait anew.
    NMurLogger::CScopedHandle mailslot(
        CreateMailslotA(options.mailslot.c_str(), 0, static_cast<DWORD>(options.timeoutMs), NULL));
    if (!mailslot.valid()) {
        fprintf(stderr, "murloglisten: cannot create mailslot %s (error %lu)\n",
                options.mailslot.c_str(), static_cast<unsigned long>(GetLastError()));
        return EXIT_NO_MAILSLOT;
    }
    fprintf(stderr, "murloglisten: listening on %s%s%s\n", options.mailslot.c_str(),
            forwarder ? ", forwarding to " : "", options.syslog.c_str());
    fflush(stderr);
    if (forwarder) {
        // Published before the handler is registered; the other way round, an early Ctrl+C could
        // find NULL and end the process without a flush. Ownership stays with the unique_ptr.
        s_forwarderAtExit = forwarder.get();
        SetConsoleCtrlHandler(flushAtConsoleExit, TRUE);
    }
    const int result = receive(mailslot.get(), options, forwarder.get());
    if (forwarder) {
        // Returning here would destroy the forwarder while the handler's thread is still inside
        // finish.
        if (!takeForwarderAtExit()) {
            // The console handler is flushing it and then ends the process.
            for (;;) Sleep(INFINITE);
        }
        forwarder->finish(kForwardFinishMs);
    }
    return result;
}

// Numbers are decimal, as they always were: the library's own conversion
// would also read "010" as octal and "-1" as a huge count.
CLI::Validator decimal() {
    // In this library an empty string means the value is accepted; any other string is the error
    // text. A sign, a space or a letter is refused.
    return CLI::Validator(
        [](std::string& text) {
            return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos
                       ? std::string()
                       : "expected a decimal number: " + text;
        },
        "");
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("Creates a mailslot and prints the log records that mailslot streams send to it; "
                 "with --syslog it also forwards them to a syslog receiver.\n"
                 "Exit codes: 0 done, 1 usage error, 2 the mailslot cannot be created, 3 a read failed, "
                 "4 the quiet time passed before --count messages arrived, 5 the syslog receiver's "
                 "address cannot be used.",
                 "murloglisten");
    COptions options;
    std::string name;
    app.add_option("NAME", name,
                   "mailslot to create: a full name (\\\\.\\mailslot\\...) or the part after "
                   "\\\\.\\mailslot\\ (default MurLog)");
    app.add_flag("--json", options.json, "one JSON object per record and line");
    app.add_option("--count", options.count, "stop after N messages (malformed ones included)")
        ->type_name("N")
        ->check(decimal());
    // The range ends one below MAILSLOT_WAIT_FOREVER, so no typed number can mean an endless wait;
    // leaving the option out does. With 0 the program stops as soon as no message is waiting.
    app.add_option("--timeout", options.timeoutMs, "stop when no message arrived for MS milliseconds")
        ->type_name("MS")
        ->check(decimal())
        ->check(CLI::Range(0ul, static_cast<unsigned long>(MAILSLOT_WAIT_FOREVER) - 1).description(""));
    // Kept so that the two options below can require it.
    CLI::Option* syslog =
        app.add_option("--syslog", options.syslog,
                       "also forward every record to a syslog receiver (RFC 5424; octet-counted over TCP)")
            ->type_name("udp://HOST:PORT|tcp://HOST:PORT")
            ->check([](const std::string& url) {
                // Parsed here only to turn a bad URL into a usage error; the target is dropped,
                // and listen parses the text again.
                NMurLogListen::CSyslogTarget target;
                std::string error;
                return NMurLogListen::parseSyslogTarget(url, target, error) ? std::string() : error;
            });
    app.add_option("--syslog-queue", options.queueLimit,
                   "records kept while a TCP receiver is unreachable; more are dropped and counted")
        ->type_name("N")
        ->capture_default_str()
        ->check(decimal())
        ->check(CLI::Range(1ul, 10000000ul).description(""))
        ->needs(syslog);
    // Tied to --syslog because otherwise records would be read and go nowhere.
    app.add_flag("--quiet", options.quiet, "print no records (with --syslog)")->needs(syslog);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::ParseError& error) {
        // Prints the message; the library's own code is dropped, since it could collide with the
        // documented exit codes.
        app.exit(error);
        return EXIT_USAGE;
    }
    if (!name.empty()) options.mailslot = fullMailslotName(name);
    return listen(options);
}
