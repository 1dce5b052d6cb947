// Figures: nanoseconds per general-line layout of a 100-byte message (and per
// fixed layout), and records per second through a console stream whose
// standard error is a file, against the bare protocol loop (measured in a
// child process started with that redirection).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/BenchSupport.h"
#include "murlog/LogLayoutManager.h"
#include "murlog/LogStream_console.h"
#include "murlog/ScopedHandle.h"

using namespace NMurLogger;
using NBench::seconds;

namespace {

// Times the layouts in this process, then starts a second copy of the same executable with
// standard error redirected to a temporary file and lets that copy time the console stream. main
// picks the role from the arguments: the switch plus a record count selects the child's work,
// anything else the parent's. The child is given the parent's standard output, so the figures of
// both end up in one place. The parent waits for the child before it deletes the file.
const char kChildSwitch[] = "--console-child";

// The loop's own overhead is part of the figure, and count must be above zero because it divides.
// With 200000 calls taking 0.1 s the result is 0.1 * 1e9 / 200000 = 500 ns.
template <typename Work>
double nanosecondsPerCall(int count, Work work) {
    LARGE_INTEGER start, end;
    QueryPerformanceCounter(&start);
    for (int i = 0; i < count; ++i) work();
    QueryPerformanceCounter(&end);
    return seconds(start, end) * 1e9 / count;
}

void benchLayouts() {
    const std::string message(100, 'm');
    // One time stamp serves every call, so reading the clock is not part of the measured work.
    SYSTEMTIME now;
    GetLocalTime(&now);
    const CRecordOptions options;
    CLogLayoutManagerImpl layout;
    layout.applyPreset(0);
    std::string line;
    size_t total = 0;
    const int count = 200000;
    const double general = nanosecondsPerCall(count, [&] {
        total += layout.format(line, now, "Orvello.VirtualMachine", 1234, 5678, "NS::Function",
                               "VirtualMachine", 120, LOG_INFO, message.c_str(), options);
    });
    const double fixed = nanosecondsPerCall(count, [&] {
        total += formatFixedLineWithDate(line, now, "Orvello.VirtualMachine", 1234, 5678, LOG_INFO,
                                         message.c_str());
    });
    printf("general line, 100-byte message: %.0f ns per layout\n", general);
    printf("fixed line with date, 100-byte message: %.0f ns per layout\n", fixed);
    // Using total after both loops keeps the summed return values observable, so the optimiser
    // cannot drop the layout calls as dead code.
    if (total == 0) printf("(no output)\n");
}

// The console stream's protocol without the stream: wait for a named mutex,
// one WriteFile to standard error, flush, release.
double bareConsoleSeconds(const std::string& line, HANDLE mutex, int count) {
    // Fetched once before the clock starts, so only the four protocol steps are timed.
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    LARGE_INTEGER start, end;
    QueryPerformanceCounter(&start);
    for (int i = 0; i < count; ++i) {
        WaitForSingleObject(mutex, INFINITE);
        DWORD written = 0;
        // A failed write skips the flush but still reaches ReleaseMutex, so each wait is paired
        // with one release.
        if (WriteFile(error, line.data(), static_cast<DWORD>(line.size()), &written, NULL))
            FlushFileBuffers(error);
        ReleaseMutex(mutex);
    }
    QueryPerformanceCounter(&end);
    return seconds(start, end);
}

// Stream and bare loop take turns, so that a noisy spell of the machine falls
// on both.
int runConsoleChild(int count) {
    const std::string message(100, 'm');
    const CRecordOptions options;
    CLogLayoutManagerImpl layout;
    layout.applyPreset(1);
    CLogStream_console stream("bench", "bench_layout", 1);
    SYSTEMTIME now;
    GetLocalTime(&now);
    std::string line;
    // The line is laid out once, before any timing. Both sides are handed this same text, so the
    // comparison is about writing it, not about building it.
    layout.format(line, now, "Orvello.VirtualMachine", 1234, 5678, "", "", 0, LOG_INFO,
                  message.c_str(), options);
    char mutexName[64];
    // _snprintf leaves the buffer unterminated when the text does not fit, hence the size less one
    // here and the explicit zero after it. The process id keeps runs side by side from sharing a
    // mutex.
    _snprintf(mutexName, sizeof mutexName - 1, "bench_console_%lu", GetCurrentProcessId());
    mutexName[sizeof mutexName - 1] = 0;
    CScopedHandle mutex(CreateMutexA(NULL, FALSE, mutexName));
    const int kRounds = 4;
    // Integer division drops a remainder: 3000 gives 4 rounds of 750, and 3001 gives the same. The
    // total is therefore recomputed from perRound below instead of using count.
    const int perRound = count / kRounds;
    double streamSeconds = 0, bareSeconds = 0;
    for (int round = 0; round < kRounds; ++round) {
        LARGE_INTEGER start, end;
        QueryPerformanceCounter(&start);
        for (int i = 0; i < perRound; ++i)
            stream.write(line, now, "Orvello.VirtualMachine", 1234, 5678, "bench", "bench_layout", 1,
                         LOG_INFO, message.c_str(), options);
        QueryPerformanceCounter(&end);
        streamSeconds += seconds(start, end);
        bareSeconds += bareConsoleSeconds(line, mutex.get(), perRound);
    }
    const int total = perRound * kRounds;
    printf("console stream to a file: %.0f records/s (%d records of %u bytes)\n", total / streamSeconds,
           total, static_cast<unsigned>(line.size()));
    printf("bare protocol (named-mutex wait, WriteFile, flush, release): %.0f records/s, "
           "stream = %.2f x bare time\n",
           total / bareSeconds, streamSeconds / bareSeconds);
    fflush(stdout);
    return 0;
}

void benchConsoleStream() {
    char tempDirectory[MAX_PATH], target[MAX_PATH], self[MAX_PATH];
    GetTempPathA(sizeof tempDirectory, tempDirectory);
    // With 0 as the unique number the system picks a free name and creates the file; CREATE_ALWAYS
    // below then truncates that existing file.
    GetTempFileNameA(tempDirectory, "blc", 0, target);
    GetModuleFileNameA(NULL, self, sizeof self);
    {
        // TRUE makes the file handle inheritable. Together with the TRUE for handle inheritance in
        // CreateProcessA it lets the child use the handle as its standard error.
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
        CScopedHandle errorFile(CreateFileA(target, GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL));
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = errorFile.get();
        // The quotes keep a path with blanks together as one argument. The child sees three
        // arguments in all, which is what main tests for.
        std::string command = std::string("\"") + self + "\" " + kChildSwitch + " 3000";
        PROCESS_INFORMATION process = {};
        if (errorFile.valid() && CreateProcessA(NULL, &command[0], NULL, NULL, TRUE, 0, NULL, NULL,
                                                &startup, &process)) {
            CScopedHandle child(process.hProcess);
            CScopedHandle thread(process.hThread);
            WaitForSingleObject(child.get(), INFINITE);
        } else {
            printf("console stream: child not started\n");
        }
    }
    // The inner block has closed errorFile by now. That handle was opened without delete sharing,
    // so deleting the file while it was open would fail.
    DeleteFileA(target);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], kChildSwitch) == 0) return runConsoleChild(atoi(argv[2]));
    benchLayouts();
    // Empties this process's buffer before the child writes to the same output; otherwise the
    // layout figures could appear after the child's when output goes to a file or pipe.
    fflush(stdout);
    benchConsoleStream();
    return 0;
}
