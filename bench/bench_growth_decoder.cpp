// Growth of the decoder tool against the size of the log: murlogdecode run as
// a child as users run it (output to the null device, so that only the input
// takes disk space), on encoded logs of 1, 10, 100 and 1024 MiB. Each log is
// written, measured and removed before the next (at most 1 GiB on disk).
// Every point's runs take turns with a run on an empty log, the decoder's
// start and end alone; the rate is also given without that cost.
// Rounds: 5, 5, 3 and 3 (the best run of each kind); about 20 s natively
// and 40 s under Wine at load average 5 to 7, most of it writing the logs.
// Peak memory of the child: natively its peak resident set, read when it
// stops at its exit (traced); under Windows its peak private bytes and
// working set, sampled every 5 ms while it runs (Wine reads the counters of
// an ended process as zero).
// Portable: built by the cross build and natively
// (tools/murlogdecode/build-native.sh builds it beside the decoder).
//
//   bench_growth_decoder [DECODER]
//
// DECODER defaults to the decoder of the build (..\tools\murlogdecode.exe
// beside this program on Windows, ./murlogdecode elsewhere).
#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "bench/DecoderBench.h"
#include "bench/GrowthTable.h"

using NBench::CGrowthTable;

namespace {

const double kMiB = 1024.0 * 1024.0;

struct CPoint {
    unsigned mib;
    int rounds;
};
const CPoint kPoints[] = {{1, 5}, {10, 5}, {100, 3}, {1024, 3}};

// The Windows build runs under Wine here.
#ifdef _WIN32
const char* const kPlatform = "wine";
#else
const char* const kPlatform = "native";
#endif

// One run of the decoder: wall seconds and the child's peak memory.
struct CRun {
    bool ok;
    double seconds;
    double peakMiB;         // natively the resident set; on Windows the private bytes
    double peakWorkingMiB;  // Windows only
};

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

#ifdef _WIN32

// Owns a handle of this program (the framework's headers are not portable).
class CHandle {
public:
    explicit CHandle(HANDLE handle) : m_handle(handle) {}
    ~CHandle() {
        if (m_handle && m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
    }
    CHandle(const CHandle&) = delete;
    CHandle& operator=(const CHandle&) = delete;
    HANDLE get() const { return m_handle; }

private:
    HANDLE m_handle;
};

CRun runDecoder(const std::string& decoder, const std::string& input) {
    CRun run = {false, 0, 0, 0};
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    const CHandle null(CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, NULL));
    if (null.get() == INVALID_HANDLE_VALUE) return run;
    std::string command = "\"" + decoder + "\" \"" + input + "\"";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = null.get();
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info = {};
    const auto start = std::chrono::steady_clock::now();
    if (!CreateProcessA(NULL, &command[0], NULL, NULL, TRUE, 0, NULL, NULL, &startup, &info)) return run;
    const CHandle process(info.hProcess), thread(info.hThread);
    PROCESS_MEMORY_COUNTERS memory = {};
    memory.cb = sizeof memory;
    bool sampled = false;
    while (WaitForSingleObject(process.get(), 5) == WAIT_TIMEOUT) {
        if (!GetProcessMemoryInfo(process.get(), &memory, sizeof memory)) continue;
        sampled = true;
        run.peakMiB = std::max(run.peakMiB, memory.PeakPagefileUsage / kMiB);
        run.peakWorkingMiB = std::max(run.peakWorkingMiB, memory.PeakWorkingSetSize / kMiB);
    }
    run.seconds = secondsSince(start);
    DWORD exitCode = ~0u;
    GetExitCodeProcess(process.get(), &exitCode);
    run.ok = exitCode == 0;
    if (!sampled) run.peakMiB = run.peakWorkingMiB = NAN;
    return run;
}

#else

// The peak resident set of a traced child stopped at its exit, in KiB; 0
// when not readable.
long peakResidentKiB(pid_t child) {
    std::FILE* status = std::fopen(("/proc/" + std::to_string(child) + "/status").c_str(), "r");
    if (!status) return 0;
    char line[256];
    long kib = 0;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    std::fclose(status);
    return kib;
}

// The child's own peak is read at its exit stop: wait4's ru_maxrss is at
// least the resident set of the process that forked it (Linux carries the
// forked copy's high-water mark over the exec), which is this program's.
CRun runDecoder(const std::string& decoder, const std::string& input) {
    CRun run = {false, 0, 0, NAN};
    std::vector<char*> arguments = {const_cast<char*>(decoder.c_str()), const_cast<char*>(input.c_str()), nullptr};
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0) return run;
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, STDOUT_FILENO);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execv(decoder.c_str(), arguments.data());
        _exit(127);
    }
    long peakKiB = 0;
    int status = 0;
    struct rusage usage = {};
    while (wait4(child, &status, 0, &usage) == child && WIFSTOPPED(status)) {
        int signal = WSTOPSIG(status);
        if (signal == SIGTRAP && status >> 16 == 0) {  // the stop after exec
            ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
            signal = 0;
        } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            peakKiB = peakResidentKiB(child);
            signal = 0;
        }
        ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(signal)));
    }
    run.seconds = secondsSince(start);
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // Untraced (ptrace refused): the upper bound is all there is.
    run.peakMiB = (peakKiB > 0 ? peakKiB : usage.ru_maxrss) / 1024.0;
    return run;
}

#endif

// The best of `rounds` runs on the log, each beside a run on the empty log.
struct CMeasured {
    bool ok;
    CRun log;
    CRun empty;
};

CMeasured measure(const std::string& decoder, const std::string& log, const std::string& empty, int rounds) {
    CMeasured best = {true, {true, 1e300, 0, 0}, {true, 1e300, 0, 0}};
    for (int round = 0; round < rounds; ++round) {
        const CRun start = runDecoder(decoder, empty);
        const CRun whole = runDecoder(decoder, log);
        if (!start.ok || !whole.ok) return CMeasured{false, whole, start};
        best.empty.seconds = std::min(best.empty.seconds, start.seconds);
        best.log.seconds = std::min(best.log.seconds, whole.seconds);
        best.empty.peakMiB = std::max(best.empty.peakMiB, start.peakMiB);
        best.log.peakMiB = std::max(best.log.peakMiB, whole.peakMiB);
        best.empty.peakWorkingMiB = std::max(best.empty.peakWorkingMiB, start.peakWorkingMiB);
        best.log.peakWorkingMiB = std::max(best.log.peakWorkingMiB, whole.peakWorkingMiB);
    }
    return best;
}

uint64_t sizeOf(const std::string& path) {
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<uint64_t>(size);
}

struct CResult {
    double mib;
    double wallRate;
    double netRate;  // without the start and end of the process
    double peakMiB, peakWorkingMiB, emptyPeakMiB;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string decoder = argc > 1 ? argv[1] : NBench::defaultDecoder(argv[0]);
    std::error_code error;
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path(error) / ("bench_growth_decoder_" + std::to_string(
#ifdef _WIN32
                                                                                      GetCurrentProcessId()
#else
                                                                                      getpid()
#endif
                                                                                          ));
    std::filesystem::create_directories(folder, error);
    const std::string empty = (folder / "empty.log").string(), log = (folder / "growth.log").string();
    if (!NBench::writeEncodedLog(empty, 0)) {
        std::printf("cannot write %s\n", empty.c_str());
        return 1;
    }
    std::printf("murlogdecode (%s) against the size of the log, output to the null device; each point the best of\n"
                "its rounds, each round beside a run on an empty log (the process's start and end)\n",
                decoder.c_str());
    std::vector<CResult> results;
    for (const CPoint& point : kPoints) {
        if (!NBench::writeEncodedLog(log, static_cast<uint64_t>(point.mib) * (1 << 20))) {
            std::printf("cannot write %u MiB to %s\n", point.mib, log.c_str());
            break;
        }
        const double mib = sizeOf(log) / kMiB;
        const CMeasured figures = measure(decoder, log, empty, point.rounds);
        std::remove(log.c_str());
        if (!figures.ok) {
            std::printf("the decoder failed on the log of %u MiB\n", point.mib);
            break;
        }
        const double net = figures.log.seconds - figures.empty.seconds;
        results.push_back({static_cast<double>(point.mib), mib / figures.log.seconds, net > 0 ? mib / net : NAN,
                           figures.log.peakMiB, figures.log.peakWorkingMiB, figures.empty.peakMiB});
        std::printf("%5u MiB: %.3f s, empty log %.3f s\n", point.mib, figures.log.seconds, figures.empty.seconds);
    }
    std::filesystem::remove_all(folder, error);
    if (results.size() != sizeof kPoints / sizeof kPoints[0]) return 1;

    const std::string platform = kPlatform;
    {
        CGrowthTable rate("decoder_rate_" + platform, "murlogdecode MiB/s against log size (" + platform + ")",
                          "log size (MiB)", "MiB/s", {"MiB", "wall", "without_start"}, CGrowthTable::kLogX);
        for (const CResult& result : results) rate.row(result.mib, {result.wallRate, result.netRate});
        // Time per MiB, start left out. Below 100 MiB the decode is within a
        // few times the start's noise (tens of ms under Wine), so the
        // difference says little.
        const CResult &reference = results[2], &largest = results.back();
        rate.note(NBench::flatnessNote("seconds per MiB", reference.mib, 1 / reference.netRate, largest.mib,
                                       1 / largest.netRate));
    }
    {
#ifdef _WIN32
        const std::vector<std::string> columns = {"MiB", "peak_private", "peak_working_set", "empty_log_private"};
#else
        const std::vector<std::string> columns = {"MiB", "peak_resident", "empty_log_resident"};
#endif
        CGrowthTable memory("decoder_memory_" + platform, "murlogdecode peak memory against log size (" + platform + ")",
                            "log size (MiB)", "peak memory (MiB)", columns, CGrowthTable::kLogX);
        for (const CResult& result : results) {
#ifdef _WIN32
            memory.row(result.mib, {result.peakMiB, result.peakWorkingMiB, result.emptyPeakMiB});
#else
            memory.row(result.mib, {result.peakMiB, result.emptyPeakMiB});
#endif
        }
        memory.note(NBench::flatnessNote("peak memory", results.front().mib, results.front().peakMiB,
                                         results.back().mib, results.back().peakMiB));
    }
    return 0;
}
