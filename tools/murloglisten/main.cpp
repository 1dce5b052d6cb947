// murloglisten: owns a mailslot and prints the log records that programs send to it.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "murlog/ScopedHandle.h"
#include "tools/murloglisten/MailslotRecord.h"

namespace {

const char kDefaultMailslot[] = "\\\\.\\mailslot\\MurLog";
const DWORD kInitialBufferSize = 65536;

enum EExitCode {
    EXIT_DONE = 0,
    EXIT_USAGE = 1,
    EXIT_NO_MAILSLOT = 2,
    EXIT_READ_FAILED = 3,
    EXIT_TIMED_OUT = 4  // --count given and not reached
};

struct COptions {
    std::string mailslot;
    bool json;
    unsigned long count;  // 0: no limit
    DWORD timeoutMs;      // MAILSLOT_WAIT_FOREVER: no limit
};

void printUsage() {
    fputs("usage: murloglisten [--json] [--count N] [--timeout MS] [NAME]\n"
          "  NAME       mailslot to create: a full name (\\\\.\\mailslot\\...) or the part after\n"
          "             \\\\.\\mailslot\\ (default MurLog)\n"
          "  --json     one JSON object per record and line\n"
          "  --count N  stop after N messages (malformed ones included)\n"
          "  --timeout MS  stop when no message arrived for MS milliseconds\n",
          stderr);
}

bool parseNumber(const char* text, unsigned long& value) {
    if (!text || !*text) return false;
    char* end = 0;
    value = strtoul(text, &end, 10);
    return *end == '\0' && text[0] != '-';
}

std::string fullMailslotName(const std::string& name) {
    std::string result = name.compare(0, 2, "\\\\") == 0 ? name : "\\\\.\\mailslot\\" + name;
    for (size_t i = 0; i < result.size(); ++i)
        if (result[i] == '/') result[i] = '\\';
    return result;
}

bool parseOptions(int argc, char** argv, COptions& options) {
    options.mailslot = kDefaultMailslot;
    options.json = false;
    options.count = 0;
    options.timeoutMs = MAILSLOT_WAIT_FOREVER;
    bool named = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument(argv[i]);
        unsigned long number;
        if (argument == "--json") {
            options.json = true;
        } else if (argument == "--count" && i + 1 < argc && parseNumber(argv[i + 1], number)) {
            options.count = number;
            ++i;
        } else if (argument == "--timeout" && i + 1 < argc && parseNumber(argv[i + 1], number) &&
                   number < MAILSLOT_WAIT_FOREVER) {
            options.timeoutMs = static_cast<DWORD>(number);
            ++i;
        } else if (!named && !argument.empty() && argument[0] != '-') {
            options.mailslot = fullMailslotName(argument);
            named = true;
        } else {
            return false;
        }
    }
    return true;
}

void printMessage(const char* data, size_t size, bool json) {
    NMurLogListen::CMailslotRecord record;
    const NMurLogListen::EParseResult result = NMurLogListen::parseRecordMessage(data, size, record);
    if (result != NMurLogListen::PARSE_OK) {
        fprintf(stderr, "murloglisten: skipped malformed message of %lu bytes (%s)\n",
                static_cast<unsigned long>(size), NMurLogListen::describeParseResult(result));
        fflush(stderr);
        return;
    }
    const std::string line =
        json ? NMurLogListen::formatRecordJson(record) : NMurLogListen::formatRecordLine(record);
    fwrite(line.data(), 1, line.size(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

// Reads one message, growing the buffer when the next message is larger.
// Returns 0 on success, else the error code.
DWORD readMessage(HANDLE mailslot, std::vector<char>& buffer, DWORD& size) {
    for (;;) {
        if (ReadFile(mailslot, &buffer[0], static_cast<DWORD>(buffer.size()), &size, NULL)) return 0;
        const DWORD error = GetLastError();
        DWORD nextSize = 0;
        if (error != ERROR_INSUFFICIENT_BUFFER ||
            !GetMailslotInfo(mailslot, NULL, &nextSize, NULL, NULL) ||
            nextSize == MAILSLOT_NO_MESSAGE || nextSize <= buffer.size())
            return error;
        buffer.resize(nextSize);
    }
}

int listen(const COptions& options) {
    NMurLogger::CScopedHandle mailslot(
        CreateMailslotA(options.mailslot.c_str(), 0, options.timeoutMs, NULL));
    if (!mailslot.valid()) {
        fprintf(stderr, "murloglisten: cannot create mailslot %s (error %lu)\n",
                options.mailslot.c_str(), static_cast<unsigned long>(GetLastError()));
        return EXIT_NO_MAILSLOT;
    }
    fprintf(stderr, "murloglisten: listening on %s\n", options.mailslot.c_str());
    fflush(stderr);
    std::vector<char> buffer(kInitialBufferSize);
    for (unsigned long received = 0; options.count == 0 || received < options.count; ++received) {
        DWORD size = 0;
        const DWORD error = readMessage(mailslot.get(), buffer, size);
        if (error == ERROR_SEM_TIMEOUT) return options.count ? EXIT_TIMED_OUT : EXIT_DONE;
        if (error) {
            fprintf(stderr, "murloglisten: read failed (error %lu)\n", static_cast<unsigned long>(error));
            return EXIT_READ_FAILED;
        }
        printMessage(&buffer[0], size, options.json);
    }
    return EXIT_DONE;
}

}  // namespace

int main(int argc, char** argv) {
    COptions options;
    if (!parseOptions(argc, argv, options)) {
        printUsage();
        return EXIT_USAGE;
    }
    return listen(options);
}
