// Rate of the decoder tool beside a plain copy of the same file, in one run:
// `cat` as a child process natively; under Windows (Wine's `type` is far
// slower than a copy) this program copies it as `cat` would. The decoder is
// a child process writing to a file, as users run it.
// Portable: built by the cross build and natively
// (tools/murlogdecode/build-native.sh builds it beside the decoder).
//
//   bench_decoder_rate [DECODER [MIB]]
//
// DECODER defaults to the decoder of the build (..\tools\murlogdecode.exe
// beside this program on Windows, ./murlogdecode elsewhere); MIB (default 64)
// is the size of the encoded log. Each figure is the best of five runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/DecoderBench.h"

namespace {

const double kMiB = 1024.0 * 1024.0;
const int kRuns = 5;

#ifdef _WIN32
const char kSeparator = '\\';
#else
const char kSeparator = '/';
#endif

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

uint64_t fileSize(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return 0;
    std::fseek(file, 0, SEEK_END);
    const long size = std::ftell(file);
    std::fclose(file);
    return size < 0 ? 0 : static_cast<uint64_t>(size);
}

#ifdef _WIN32
// The file copied in blocks of 1 MiB through the C library, as `cat` does.
bool copyFile(const std::string& from, const std::string& to) {
    std::FILE* in = std::fopen(from.c_str(), "rb");
    std::FILE* out = std::fopen(to.c_str(), "wb");
    bool ok = in && out;
    std::vector<char> buffer(1 << 20);
    size_t got;
    while (ok && (got = std::fread(buffer.data(), 1, buffer.size(), in)) > 0)
        ok = std::fwrite(buffer.data(), 1, got, out) == got;
    if (in) std::fclose(in);
    if (out && std::fclose(out) != 0) ok = false;
    return ok;
}

double bestCopySeconds(const std::string& from, const std::string& to) {
    double best = -1;
    for (int run = 0; run < kRuns; ++run) {
        const auto start = std::chrono::steady_clock::now();
        if (!copyFile(from, to)) return -1;
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (best < 0 || took.count() < best) best = took.count();
    }
    return best;
}
#endif

int runCommand(const std::string& command) {
#ifdef _WIN32
    // cmd.exe drops the outer quotes of a command that begins with one.
    return std::system(("\"" + command + "\"").c_str());
#else
    return std::system(command.c_str());
#endif
}

// Best wall time of the command, or a negative number when it failed.
double bestSeconds(const std::string& command, bool anyExit) {
    double best = -1;
    for (int run = 0; run < kRuns; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const int status = runCommand(command);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (status != 0 && !anyExit) return -1;
        if (best < 0 || took.count() < best) best = took.count();
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string decoder = argc > 1 ? argv[1] : NBench::defaultDecoder(argv[0]);
    const double mib = argc > 2 ? std::atof(argv[2]) : 64;
    const std::string folder = NBench::folderOf(argv[0]);
    const std::string input = folder + kSeparator + "bench_decoder_rate.log";
    const std::string output = folder + kSeparator + "bench_decoder_rate.out";
    if (!NBench::writeEncodedLog(input, static_cast<uint64_t>(mib * kMiB))) {
        std::printf("cannot write %s\n", input.c_str());
        return 1;
    }
    const double size = fileSize(input) / kMiB;
    struct CCase {
        const char* what;
        std::string options;
    };
    const std::vector<CCase> cases = {
        {"decode", ""},
        {"--level DUMP (admits every line)", "--level DUMP"},
        {"--level WARN", "--level WARN"},
        {"--facility App.Net.**", "--facility App.Net.**"},
        {"--grep \"number 1\"", "--grep \"number 1\""},
        {"--pid 1001 --since/--until", "--pid 1001 --since \"2024/01/31 00:00:10\" --until \"2024/01/31 00:50\""},
        {"all filters together", "--level INFO --facility \"App.**;-App.Store\" --pid 1001 --grep record "
                                 "--since 2024/01/31"},
        {"--json", "--json"},
        {"--stats", "--stats"},
    };
    std::printf("%.0f MiB of encoded lines, best of %d runs, output to a file\n", size, kRuns);
#ifdef _WIN32
    const char* copyName = "cat (copied in this process)";
    const double copySeconds = bestCopySeconds(input, output);
#else
    const char* copyName = "cat";
    const double copySeconds = bestSeconds("cat " + quoted(input) + " > " + quoted(output), false);
#endif
    std::printf("%-34s %7.3f s %8.1f MiB/s\n", copyName, copySeconds, size / copySeconds);
    double plain = 0;
    // A first run fills the caches (and starts the Wine server's work) for all that follow.
    runCommand(quoted(decoder) + " -o " + quoted(output) + " " + quoted(input));
    for (const CCase& entry : cases) {
        const std::string command = quoted(decoder) + " " + entry.options + " -o " + quoted(output) + " " + quoted(input);
        // Exit code 1 (some line undecodable) cannot happen here; 0 is required.
        const double seconds = bestSeconds(command, false);
        if (seconds < 0) {
            std::printf("%-34s failed: %s\n", entry.what, command.c_str());
            continue;
        }
        if (plain == 0) plain = seconds;
        std::printf("%-34s %7.3f s %8.1f MiB/s  %+5.0f%% time of decode\n", entry.what, seconds, size / seconds,
                    (seconds / plain - 1) * 100);
    }
    std::remove(input.c_str());
    std::remove(output.c_str());
    return 0;
}
