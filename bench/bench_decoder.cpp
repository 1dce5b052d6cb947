// Figures of the decoder tool (murlogdecode.exe, run as a child as users run
// it): seconds, MB/s of input and the child's peak memory, for encoded logs
// of two sizes, for a file of more than 4 GiB (mostly a hole, which takes no
// disk space), and for one record of 64 MiB. A plain read of the larger log
// gives the floor that reading the file sets.
#include <windows.h>
#include <psapi.h>
#include <winioctl.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "murlog/ScopedHandle.h"
#include "tools/murlogdecode/LogLineCodec.h"

using namespace NBench;
using NMurLogger::CScopedHandle;

namespace {

const double kMiB = 1024.0 * 1024.0;

// What one run of the child gave. `ok` speaks only of the memory figures: it is set once a sample
// succeeds, and the peaks mean nothing without it. An `exitCode` still at ~0u marks a child that
// was not started.
struct CFigures {
    bool ok;
    DWORD exitCode;
    double seconds;
    double peakPrivateMiB;
    double peakWorkingSetMiB;
};

// Built from this program's own location, so the current directory does not matter:
// C:\out\bench\x.exe gives C:\out\bench\..\tools\murlogdecode.exe.
std::string decoderPath() {
    char self[MAX_PATH];
    GetModuleFileNameA(NULL, self, MAX_PATH);
    std::string path = self;
    return path.substr(0, path.find_last_of('\\')) + "\\..\\tools\\murlogdecode.exe";
}

CFigures runDecoder(const std::string& input, const std::string& output) {
    CFigures figures = {false, ~0u, 0, 0, 0};
    // The quotes keep a path with spaces, common in temporary folders, as one argument.
    std::string command = "\"" + decoderPath() + "\" -o \"" + output + "\" \"" + input + "\"";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    // Started before CreateProcess, so the time includes starting the child.
    CStopwatch watch;
    if (!CreateProcessA(NULL, &command[0], NULL, NULL, FALSE, 0, NULL, NULL, &startup, &info)) return figures;
    const CScopedHandle process(info.hProcess), thread(info.hThread);
    // Sampled while it runs: the counters of an ended process read as zero under Wine.
    PROCESS_MEMORY_COUNTERS memory = {};
    memory.cb = sizeof memory;
    // The wait is both the sampling interval and the test for the end. It returns as soon as the
    // child exits, so the time is not rounded up to 10 ms. A child that ends within the first wait
    // is never sampled and leaves `ok` false.
    while (WaitForSingleObject(process.get(), 10) == WAIT_TIMEOUT) {
        if (!GetProcessMemoryInfo(process.get(), &memory, sizeof memory)) continue;
        figures.ok = true;
        // The counters are peaks already; taking the maximum keeps an earlier reading when a later
        // one comes back lower, as it can around the child's exit.
        figures.peakPrivateMiB = std::max(figures.peakPrivateMiB, memory.PeakPagefileUsage / kMiB);
        figures.peakWorkingSetMiB = std::max(figures.peakWorkingSetMiB, memory.PeakWorkingSetSize / kMiB);
    }
    figures.seconds = watch.elapsed();
    GetExitCodeProcess(process.get(), &figures.exitCode);
    return figures;
}

// The logical size, holes included, or 0 when the attributes cannot be read. The high half is
// widened before the shift because a 32-bit value cannot be shifted by 32: halves 1 and 4096 give
// 4 GiB + 4096.
uint64_t fileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Records as the file stream writes them, about 100 bytes of text each.
void writeRecords(const std::string& path, uint64_t bytes) {
    const CScopedHandle file(CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL));
    std::string block;
    uint64_t written = 0;
    // `written` grows only when a block goes out and is emptied, so the loop cannot end with
    // records left in `block`. The file therefore ends on a whole line and runs somewhat past
    // `bytes`.
    for (unsigned n = 0; written < bytes; ++n) {
        char text[160];
        // The time advances one millisecond per record: n = 61234 gives 09:05:01.234. The minute
        // is fixed, so the times start over after 60,000 records.
        _snprintf(text, sizeof text, "2024/01/31 09:05:%02u.%03u 1234/5678 INFO  App.Module: record %u of the bench %s",
                  n / 1000 % 60, n % 1000, n, recordText().substr(0, 40).c_str());
        // _snprintf leaves the text without a terminator when it fills the buffer.
        text[sizeof text - 1] = '\0';
        block += NMurLogDecode::encodeLine(text, static_cast<uint8_t>(n)) + "\r\n";
        // Gathers about 1 MiB per WriteFile, so that making the input does not take one system
        // call per record.
        if (block.size() < (1 << 20)) continue;
        DWORD done = 0;
        WriteFile(file.get(), block.data(), static_cast<DWORD>(block.size()), &done, NULL);
        written += block.size();
        block.clear();
    }
}

// A line, a hole of zeros up to past 4 GiB, then lines.
void writeSparse(const std::string& path) {
    const CScopedHandle file(CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL));
    DWORD done = 0;
    // Has to come before the write beyond the end: in a file not yet marked sparse, the gap would
    // be given real disk space.
    DeviceIoControl(file.get(), FSCTL_SET_SPARSE, NULL, 0, NULL, 0, &done, NULL);
    const std::string head = NMurLogDecode::encodeLine("first", 1) + "\r\n";
    // The leading line break ends the run of zeros, so "last" starts on a line of its own instead
    // of being joined to the hole.
    const std::string tail = "\r\n" + NMurLogDecode::encodeLine("last", 2) + "\r\n";
    WriteFile(file.get(), head.data(), static_cast<DWORD>(head.size()), &done, NULL);
    LARGE_INTEGER position;
    // The ll suffix makes the shift 64-bit; 4 << 30 does not fit an int. The position,
    // 4,294,971,392, lies beyond what 32 bits can hold.
    position.QuadPart = (4ll << 30) + 4096;
    // Moving the pointer does not change the file's size; the write that follows extends it and
    // leaves the hole behind.
    SetFilePointerEx(file.get(), position, NULL, FILE_BEGIN);
    WriteFile(file.get(), tail.data(), static_cast<DWORD>(tail.size()), &done, NULL);
}

// The whole line is encoded in memory and goes out in one WriteFile, so its encoded length has to
// fit a DWORD.
void writeLongRecord(const std::string& path, size_t textBytes) {
    const std::string line = NMurLogDecode::encodeLine(std::string(textBytes, 'x'), 3) + "\r\n";
    const CScopedHandle file(CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL));
    DWORD done = 0;
    WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &done, NULL);
}

double secondsToRead(const std::string& path) {
    const CScopedHandle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, NULL));
    std::vector<char> buffer(1 << 20);
    DWORD got = 0;
    CStopwatch watch;
    // At the end of the file ReadFile succeeds with 0 bytes, so both conditions are needed: one
    // stops on an error, the other at the end. The data is dropped, and opening the file is not
    // timed.
    while (ReadFile(file.get(), &buffer[0], static_cast<DWORD>(buffer.size()), &got, NULL) && got > 0) {
    }
    return watch.elapsed();
}

void report(const char* what, const std::string& input, const std::string& output) {
    const CFigures figures = runDecoder(input, output);
    // The rate is based on the input's size, not the output's: 256 MiB in 2 s is 128 MiB/s. For
    // the sparse file the hole counts in full.
    const double mib = fileSize(input) / kMiB;
    if (figures.exitCode == ~0u) {
        std::printf("%-34s failed to run\n", what);
        return;
    }
    std::printf("%-34s %9.0f MiB %7.2f s %8.1f MiB/s", what, mib, figures.seconds, mib / figures.seconds);
    if (figures.ok)
        std::printf("   peak private %6.1f MiB, working set %6.1f MiB", figures.peakPrivateMiB, figures.peakWorkingSetMiB);
    else
        std::printf("   peak memory not readable");
    std::printf(" (exit %lu)\n", static_cast<unsigned long>(figures.exitCode));
}

}  // namespace

int main() {
    const std::string folder = makeTempFolder("bench_decoder");
    // Each run writes to this same path. It lies directly in the folder, as the inputs do, because
    // removeFolder does not go into subfolders.
    const std::string output = folder + "\\decoded.txt";
    const std::string small = folder + "\\small.log", large = folder + "\\large.log";
    const std::string sparse = folder + "\\sparse.log", longRecord = folder + "\\long.log";
    // All inputs are complete and closed before the first child starts, so making them falls
    // outside the timings.
    writeRecords(small, 32 << 20);
    writeRecords(large, 256 << 20);
    writeSparse(sparse);
    writeLongRecord(longRecord, 64 << 20);

    std::printf("murlogdecode, one child process each, output to a file\n");
    report("records, 32 MiB", small, output);
    report("records, 256 MiB", large, output);
    report("4 GiB hole between two lines", sparse, output);
    report("one record of 64 MiB of text", longRecord, output);
    // Read after the decoder has gone through the same log, so the system's file cache may already
    // hold much of it.
    const double read = secondsToRead(large);
    std::printf("%-34s %9.0f MiB %7.2f s %8.1f MiB/s\n", "plain read of the 256 MiB log", fileSize(large) / kMiB, read,
                fileSize(large) / kMiB / read);
    removeFolder(folder);
    return 0;
}
