// murlogdecode: turns encoded log files back into text.
// Portable C++17: builds as a Windows program and natively on Linux.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "LogLineCodec.h"
#include "RotationSet.h"

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
const char kNewline[] = "\r\n";
#else
const char kNewline[] = "\n";
#endif

const size_t kShownBytesOfBadLine = 200;
const size_t kHeadBytes = 64;  // identifies one generation of a live file

const char kUsage[] =
    "usage: murlogdecode [options] [FILE...]\n"
    "Decodes encoded log files to text. Without FILE, or with \"-\", reads standard input.\n"
    "  -s, --set           treat each FILE as a live log file and decode its whole rotation\n"
    "                      set in time order: numbered backups (.NNN, oldest first), dated\n"
    "                      copies (.YYYYMMDD and their .NNN), then the live file\n"
    "  -f, --follow        after decoding FILE (one only), keep printing the lines that are\n"
    "                      added to it; survives the file being emptied by rotation\n"
    "  -i, --interval MS   poll interval of --follow (default 500)\n"
    "  -H, --with-filename prefix every line with \"<file>:<line>: \"\n"
    "  -o, --output FILE   write to FILE instead of standard output\n"
    "  -h, --help          this text\n"
    "Lines that do not decode are shown as \"<file>:<n>: undecodable line: ...\".\n"
    "Exit code: 0 all lines decoded, 1 some line did not decode, 2 usage or file error.\n";

struct COptions {
    bool set = false;
    bool follow = false;
    bool withFileName = false;
    unsigned intervalMs = 500;
    std::string output;
    std::vector<std::string> files;
};

std::string escapeBytes(const std::string& bytes) {
    std::string shown;
    const size_t n = std::min(bytes.size(), kShownBytesOfBadLine);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            shown += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            shown += hex;
        }
    }
    if (n < bytes.size()) shown += "... (" + std::to_string(bytes.size()) + " bytes)";
    return shown;
}

// Writes decoded lines and the reports of lines that did not decode.
class CPrinter {
public:
    explicit CPrinter(std::FILE* out, bool withFileName) : m_out(out), m_withFileName(withFileName) {}

    void line(const std::string& source, unsigned long number, const std::string& raw) {
        std::string text;
        if (NMurLogDecode::decodeLine(raw, text)) {
            if (m_withFileName) prefix(source, number);
            put(text);
        } else {
            ++m_failures;
            prefix(source, number);
            const bool crlf = !raw.empty() && raw[raw.size() - 1] == '\r';
            put("undecodable line: " + escapeBytes(crlf ? raw.substr(0, raw.size() - 1) : raw));
        }
        put(kNewline);
    }
    void flush() { std::fflush(m_out); }
    unsigned long failures() const { return m_failures; }

private:
    void prefix(const std::string& source, unsigned long number) {
        put(source + ":" + std::to_string(number) + ": ");
    }
    void put(const std::string& bytes) { std::fwrite(bytes.data(), 1, bytes.size(), m_out); }

    std::FILE* m_out;
    bool m_withFileName;
    unsigned long m_failures = 0;
};

// Splits buffered bytes into complete lines; keeps an unfinished tail.
class CLineSplitter {
public:
    // `number`: lines of the source already printed.
    CLineSplitter(CPrinter& printer, std::string source, unsigned long number = 0)
        : m_printer(printer), m_source(std::move(source)), m_number(number) {}

    void feed(const std::string& bytes) {
        m_pending += bytes;
        size_t start = 0;
        for (size_t end; (end = m_pending.find('\n', start)) != std::string::npos; start = end + 1)
            m_printer.line(m_source, ++m_number, m_pending.substr(start, end - start));
        m_pending.erase(0, start);
    }
    // At the end of a finished file, an unterminated last line is still a line.
    void finish() {
        if (!m_pending.empty()) m_printer.line(m_source, ++m_number, m_pending);
        m_pending.clear();
    }
    void restart(std::string source, unsigned long number = 0) {
        m_source = std::move(source);
        m_number = number;
        m_pending.clear();
    }
    unsigned long number() const { return m_number; }

private:
    CPrinter& m_printer;
    std::string m_source;
    std::string m_pending;
    unsigned long m_number = 0;
};

// Reads [offset, end of file) of a file; false when it cannot be opened.
bool readFrom(const std::string& name, uint64_t offset, std::string& bytes, uint64_t* size = nullptr) {
    bytes.clear();
    std::ifstream in(name, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const uint64_t total = static_cast<uint64_t>(in.tellg());
    if (size) *size = total;
    if (offset >= total) return true;
    in.seekg(static_cast<std::streamoff>(offset));
    bytes.resize(static_cast<size_t>(total - offset));
    in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return true;
}

std::string readHead(const std::string& name, size_t length) {
    std::ifstream in(name, std::ios::binary);
    std::string head(length, '\0');
    if (!in) return std::string();
    in.read(&head[0], static_cast<std::streamsize>(length));
    head.resize(static_cast<size_t>(in.gcount()));
    return head;
}

bool decodeFile(const std::string& name, CPrinter& printer) {
    std::string bytes;
    if (!readFrom(name, 0, bytes)) {
        std::fprintf(stderr, "murlogdecode: cannot open %s\n", name.c_str());
        return false;
    }
    CLineSplitter splitter(printer, name);
    splitter.feed(bytes);
    splitter.finish();
    return true;
}

void decodeStdin(CPrinter& printer) {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    CLineSplitter splitter(printer, "<stdin>");
    std::vector<char> buffer(65536);
    size_t got;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), stdin)) > 0)
        splitter.feed(std::string(buffer.data(), got));
    splitter.finish();
}

// Follows a live file: prints complete lines as they arrive. A rotation
// empties the file (or replaces its first bytes); the lines written before it
// and not yet printed are taken from the copy that now holds them.
void follow(const std::string& name, uint64_t offset, const std::string& head, unsigned long number,
            CPrinter& printer, unsigned intervalMs) {
    CLineSplitter splitter(printer, name, number);
    std::string known = head;
    for (;;) {
        std::string bytes;
        uint64_t size = 0;
        if (readFrom(name, offset, bytes, &size)) {
            const bool rotated = size < offset || readHead(name, known.size()) != known;
            if (rotated) {
                for (const std::string& copy : NMurLogDecode::rotationSet(name)) {
                    if (copy == name || readHead(copy, known.size()) != known) continue;
                    std::string rest;
                    if (readFrom(copy, offset, rest)) {
                        splitter.restart(copy, splitter.number());
                        splitter.feed(rest);
                        splitter.finish();
                    }
                    break;
                }
                std::fprintf(stderr, "murlogdecode: %s was rotated; following the new file\n", name.c_str());
                splitter.restart(name);
                offset = 0;
                known.clear();
                readFrom(name, 0, bytes, &size);
            }
            if (known.size() < kHeadBytes) {
                const size_t more = std::min(kHeadBytes - known.size(), bytes.size());
                known += bytes.substr(0, more);
            }
            offset += bytes.size();
            splitter.feed(bytes);
            printer.flush();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
    }
}

bool parseArguments(int argc, char** argv, COptions& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-s" || arg == "--set") {
            options.set = true;
        } else if (arg == "-f" || arg == "--follow") {
            options.follow = true;
        } else if (arg == "-H" || arg == "--with-filename") {
            options.withFileName = true;
        } else if ((arg == "-i" || arg == "--interval") && i + 1 < argc) {
            const long value = std::strtol(argv[++i], nullptr, 10);
            if (value <= 0) return false;
            options.intervalMs = static_cast<unsigned>(value);
        } else if ((arg == "-o" || arg == "--output") && i + 1 < argc) {
            options.output = argv[++i];
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (arg.size() > 1 && arg[0] == '-') {
            return false;
        } else {
            options.files.push_back(arg);
        }
    }
    if (options.follow && (options.files.size() != 1 || options.files[0] == "-")) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    COptions options;
    if (!parseArguments(argc, argv, options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::FILE* out = stdout;
    if (!options.output.empty()) {
        out = std::fopen(options.output.c_str(), "wb");
        if (!out) {
            std::fprintf(stderr, "murlogdecode: cannot write %s\n", options.output.c_str());
            return 2;
        }
    } else {
#ifdef _WIN32
        _setmode(_fileno(stdout), _O_BINARY);
#endif
    }
    CPrinter printer(out, options.withFileName);
    bool filesOk = true;
    if (options.files.empty()) options.files.push_back("-");
    for (const std::string& file : options.files) {
        if (file == "-") {
            decodeStdin(printer);
            continue;
        }
        std::vector<std::string> names;
        if (options.set) {
            names = NMurLogDecode::rotationSet(file);
            if (options.follow) names.pop_back();  // the live file is followed below
        } else if (!options.follow) {
            names.push_back(file);
        }
        for (const std::string& name : names) filesOk = decodeFile(name, printer) && filesOk;
    }
    if (options.follow) {
        // Start at the live file's last complete line, so nothing is printed twice.
        const std::string& name = options.files[0];
        std::string bytes;
        readFrom(name, 0, bytes);
        const size_t complete = bytes.rfind('\n') == std::string::npos ? 0 : bytes.rfind('\n') + 1;
        CLineSplitter splitter(printer, name);
        splitter.feed(bytes.substr(0, complete));
        printer.flush();
        follow(name, complete, bytes.substr(0, std::min(complete, kHeadBytes)), splitter.number(),
               printer, options.intervalMs);
    }
    printer.flush();
    if (out != stdout) std::fclose(out);
    if (!filesOk) return 2;
    return printer.failures() ? 1 : 0;
}
