// Figures that compare the framework with what lies outside it, in one run:
//   - the file stream against a widely used logging library's thread-safe
//     file sink flushed after every record, and a plain WriteFile loop;
//   - the mailslot stream against its bare protocol loop (lock, fill the
//     record message, one WriteFile) to a local mailslot;
//   - the start of a process with every module of the program and its
//     configuration read, up to its entry point, against an empty program.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if defined(ORVELLO_BENCH_SPDLOG)
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

#include "bench/BenchSupport.h"
#include "murlog/LogStream_file.h"
#include "murlog/LogStream_mailslot.h"
#include "murlog/ScopedHandle.h"

using namespace NMurLogger;
using namespace NBench;

namespace {

// Works through three independent measurements in main and prints each figure beside its baseline.
// The record loops go through microsPerRecord, with the files, streams and slots they write to
// opened before the clock starts. The mailslot part also needs a second thread that empties the
// slot while the loops fill it. The start-up part instead launches copied programs and takes
// medians. Strings thrown in the file and mailslot parts are caught there, so the later parts
// still run.
const int kFileRecords = 5000;
// Split evenly over the four rounds in main, 5000 records each; a count not divisible by the
// rounds would make the printed total too high.
const int kMailslotRecords = 20000;
const int kStarts = 20;

// Returns the folder without its trailing separator, so callers add their own:
// C:\b\bench_suite.exe gives C:\b.
std::string selfDirectory() {
    char path[MAX_PATH];
    GetModuleFileNameA(NULL, path, MAX_PATH);
    std::string text = path;
    return text.substr(0, text.find_last_of("\\/"));
}

// Microseconds per record of `loop` (which writes `count` records).
template <class Loop>
double microsPerRecord(int count, Loop loop) {
    // Only loop() lies between the start of the watch and its reading, so callers do their set-up
    // before calling. 5000 records in 0.05 s give 0.05 * 1e6 / 5000 = 10 us.
    CStopwatch watch;
    loop();
    return watch.elapsed() * 1e6 / count;
}

// ---------------------------------------------------------------- file stream

double fileStream(const std::string& name) {
    CLogStream_file stream(name + "(NOLIMIT)", true, "bench", "bench_suite", 1);
    SYSTEMTIME now;
    GetLocalTime(&now);
    const std::string line = recordText() + "\r\n";
    // The time stamp and the line are made once outside the loop, while the process and thread ids
    // and the record text are fetched again for each record and so count towards the figure.
    return microsPerRecord(kFileRecords, [&] {
        for (int i = 0; i < kFileRecords; ++i)
            stream.write(line, now, "Bench.File", GetCurrentProcessId(), GetCurrentThreadId(), "bench", "bench_suite", 1,
                         LOG_INFO, recordText().c_str(), CRecordOptions());
    });
}

double plainWriteFile(const std::string& name) {
    CScopedHandle file(CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, NULL));
    // Encoded once with the stream's own static encoder, before timing, so the loop measures
    // WriteFile calls alone.
    const std::string bytes = CLogStream_file::encodeLine(recordText() + "\r\n");
    return microsPerRecord(kFileRecords, [&] {
        for (int i = 0; i < kFileRecords; ++i) {
            // WriteFile requires this pointer when no OVERLAPPED is passed, even though the count
            // is not used.
            DWORD written;
            WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, NULL);
        }
    });
}

#if defined(ORVELLO_BENCH_SPDLOG)
// The library's multi-threaded file sink, plain message pattern, flushed after
// every record (as the stream's unbuffered write is).
double librarySink(const std::string& name) {
    // The final true truncates an existing file. The factory also registers the logger under its
    // name in a global registry, and a second logger of that name would be refused while the first
    // is registered.
    std::shared_ptr<spdlog::logger> logger = spdlog::basic_logger_mt("bench", name, true);
    logger->set_pattern("%v");
    logger->flush_on(spdlog::level::trace);
    const double micros = microsPerRecord(kFileRecords, [&] {
        for (int i = 0; i < kFileRecords; ++i) logger->info(recordText());
    });
    // Removes the registry's reference; the local pointer then drops the last one on return, which
    // closes the file before main removes the folder.
    spdlog::drop_all();
    return micros;
}
#endif

// ---------------------------------------------------------------- mailslot

struct CDrain {
    // Borrowed: main wraps the same handle in a CScopedHandle, which closes it.
    HANDLE slot;
    // Set to 1 by main and read by the drain thread before each read.
    volatile LONG stop;
};

// Reads and discards messages until told to stop. The flag is looked at only between reads, so the
// thread notices it after a message arrives or the slot's read timeout expires. Read results are
// ignored because a timeout just leads to another look at the flag.
DWORD WINAPI drainMailslot(void* parameter) {
    CDrain& drain = *static_cast<CDrain*>(parameter);
    // A mailslot read fails if the buffer is smaller than the next message, so this one is larger
    // than the 20480 bytes bareMailslot can send.
    std::vector<char> buffer(65536);
    while (!drain.stop) {
        DWORD read = 0;
        ReadFile(drain.slot, &buffer[0], static_cast<DWORD>(buffer.size()), &read, NULL);
    }
    return 0;
}

// Advances the caller's pointer past the value. memcpy is used because the position may be
// unaligned after a text of odd length. There is no bounds check, so the caller's buffer must have
// room.
void putUint32(char*& at, uint32_t value) {
    memcpy(at, &value, 4);
    at += 4;
}

// Writes the length first and no terminator: "bench" takes 4 + 5 = 9 bytes, an empty text just 4.
void putText(char*& at, const std::string& text) {
    putUint32(at, static_cast<uint32_t>(text.size()));
    memcpy(at, text.data(), text.size());
    at += text.size();
}

// The stream's protocol without the framework: a critical section, the record
// message filled field by field, one WriteFile.
double bareMailslot(const std::string& mailslotName, int count) {
    CScopedHandle slot(CreateFileA(mailslotName.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL));
    CCriticalSection section;
    // Must hold a whole record, as the put functions do not check. The numbers, the short texts
    // and all length fields come to 101 bytes here, to which the bytes of recordText() are added.
    std::vector<char> buffer(20480);
    const std::string computer = "COMPUTER", process = "bench_suite", facility = "Bench.Mailslot";
    const std::string function = "bench", file = "bench_suite";
    return microsPerRecord(count, [&] {
        for (int i = 0; i < count; ++i) {
            SYSTEMTIME now;
            GetLocalTime(&now);
            FILETIME time;
            SystemTimeToFileTime(&now, &time);
            // Held to the end of the iteration, so filling the shared buffer and sending it form
            // one step. The clock is read before the lock is taken.
            CCriticalSectionLock lock(section);
            char* at = &buffer[0];
            putUint32(at, 0x00010000);
            putUint32(at, time.dwLowDateTime);
            putUint32(at, time.dwHighDateTime);
            putText(at, computer);
            putText(at, process);
            putText(at, facility);
            putText(at, function);
            putText(at, file);
            putUint32(at, 1);
            putUint32(at, GetCurrentProcessId());
            putUint32(at, GetCurrentThreadId());
            putUint32(at, LOG_INFO);
            putText(at, recordText());
            DWORD written;
            // The distance at has moved is the message length. One WriteFile makes one mailslot
            // message, so the record must go out in a single call.
            WriteFile(slot.get(), &buffer[0], static_cast<DWORD>(at - &buffer[0]), &written, NULL);
        }
    });
}

double mailslotStream(const std::string& streamName, int count) {
    CLogStream_mailslot stream(streamName.c_str(), "bench", "bench_suite", 1);
    return microsPerRecord(count, [&] {
        for (int i = 0; i < count; ++i) {
            // Read for each record, as bareMailslot does, so the clock's cost falls on both sides
            // of the comparison.
            SYSTEMTIME now;
            GetLocalTime(&now);
            stream.write(std::string(), now, "Bench.Mailslot", GetCurrentProcessId(), GetCurrentThreadId(), "bench",
                         "bench_suite", 1, LOG_INFO, recordText().c_str(), CRecordOptions());
        }
    });
}

// ---------------------------------------------------------------- process start

// Milliseconds from CreateProcess until each program's entry point signals
// the event: the median of kStarts starts each, the two programs taking turns
// so that a noisy spell of the machine falls on both. Each runs to its end.
struct CStartTimes {
    // Median in milliseconds; both fields are -1 if any start failed.
    double program;
    double empty;
};

CStartTimes startTimes(const std::string& program, const std::string& empty, const std::string& folder) {
    std::vector<double> times[2];
    const std::string* programs[2] = {&program, &empty};
    for (int i = 0; i < kStarts; ++i) {
        for (int which = 0; which < 2; ++which) {
            // Each start gets an event name of its own: the process id, then 2 * i + which, so i =
            // 3 uses 6 for the program and 7 for the empty one. A late signal from one start
            // cannot be taken for another's.
            const double ms = NBench::startToEntry(*programs[which], folder,
                                                   "bench_suite_entry_" + std::to_string(GetCurrentProcessId()) +
                                                       "_" + std::to_string(2 * i + which));
            // One failed start abandons the whole measurement, so a median never rests on fewer
            // than kStarts values.
            if (ms < 0) return CStartTimes{-1, -1};
            times[which].push_back(ms);
        }
    }
    for (std::vector<double>& list : times) std::sort(list.begin(), list.end());
    // With 20 starts this is index 10 of the sorted list, the upper of the two middle values, not
    // their average.
    return CStartTimes{times[0][kStarts / 2], times[1][kStarts / 2]};
}

// Replaces the file with the text's bytes as they are, without the terminating zero. The handle
// allows no sharing, but it is closed on return, before a started program needs to read the file.
void writeText(const std::string& path, const char* text) {
    CScopedHandle file(CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL));
    DWORD written;
    WriteFile(file.get(), text, static_cast<DWORD>(strlen(text)), &written, NULL);
}

}  // namespace

int main() {
    const std::string folder = makeTempFolder("bench_suite_files");
    printf("benchmark suite: comparisons with the outside (median or mean per record)\n");
    try {
        const double stream = fileStream(folder + "\\stream.log");
        const double plain = plainWriteFile(folder + "\\plain.log");
        printf("file, %d records of %u bytes, 1 thread\n", kFileRecords, static_cast<unsigned>(recordText().size()));
        printf("  file stream (named mutex, move to end, write)   %8.2f us/record\n", stream);
#if defined(ORVELLO_BENCH_SPDLOG)
        const double library = librarySink(folder + "\\library.log");
        printf("  library file sink, _mt, flush per record        %8.2f us/record  stream = %.2f x library\n",
               library, stream / library);
#else
        printf("  library file sink                               not built (headers missing at configure time)\n");
#endif
        printf("  plain WriteFile loop                            %8.2f us/record  stream = %.2f x plain\n", plain,
               stream / plain);
    } catch (const std::string& reason) {
        printf("  file stream could not be opened: %s\n", reason.c_str());
    }
    // The functions above have returned or thrown by now, so their local streams and handles are
    // already destroyed when the folder goes.
    removeFolder(folder);

    const std::string slotLeaf = "bench_suite_" + std::to_string(GetCurrentProcessId());
    // 0 allows messages of any size. The 50 ms read timeout is what lets the drain thread come
    // back to its stop flag when the slot is empty.
    CDrain drain = {CreateMailslotA(("\\\\.\\mailslot\\" + slotLeaf).c_str(), 0, 50, NULL), 0};
    if (drain.slot != INVALID_HANDLE_VALUE) {
        CScopedHandle slot(drain.slot);
        // Started before the loops so that messages do not pile up in the slot. The thread uses
        // drain on main's stack, which stays alive until main returns.
        CScopedHandle reader(CreateThread(NULL, 0, drainMailslot, &drain, 0, NULL));
        try {
            // Stream and bare loop take turns, so that a noisy spell falls on both.
            const int kRounds = 4;
            double stream = 0, bare = 0;
            for (int round = 0; round < kRounds; ++round) {
                // Adding each round's mean divided by kRounds yields the overall mean: rounds of
                // 2, 4, 3 and 3 us add up to 12 / 4 = 3 us.
                stream += mailslotStream("MAILSLOT:" + slotLeaf, kMailslotRecords / kRounds) / kRounds;
                bare += bareMailslot("\\\\.\\mailslot\\" + slotLeaf, kMailslotRecords / kRounds) / kRounds;
            }
            printf("mailslot, %d records with a %u-byte message, local mailslot drained by a thread\n",
                   kMailslotRecords, static_cast<unsigned>(recordText().size()));
            printf("  mailslot stream                                 %8.2f us/record\n", stream);
            printf("  bare protocol loop                              %8.2f us/record  stream = %.2f x bare\n", bare,
                   stream / bare);
        } catch (const std::string& reason) {
            printf("  mailslot stream could not be opened: %s\n", reason.c_str());
        }
        // Placed after the catch, so the thread is told to stop even when opening the stream
        // failed. Stopping comes before the scoped handles close the slot.
        InterlockedExchange(&drain.stop, 1);
        WaitForSingleObject(reader.get(), 1000);  // a ReadFile without timeout may still wait; the process ends it
    } else {
        printf("mailslot could not be created\n");
    }

    const std::string startFolder = makeTempFolder("bench_suite_start");
    const std::string probe = startFolder + "\\Orvello.exe", empty = startFolder + "\\empty.exe";
    // Both probe programs are expected beside this executable. They are copied so that they run
    // from the folder holding the configuration files written next.
    CopyFileA((selfDirectory() + "\\start_probe.exe").c_str(), probe.c_str(), FALSE);
    CopyFileA((selfDirectory() + "\\start_empty.exe").c_str(), empty.c_str(), FALSE);
    // The three files must be in place before startTimes, because the probe reads its
    // configuration during static initialisation, before its entry point.
    writeText(startFolder + "\\MurLog.conf", "Orvello.**#INFO app.log(4Mx4)\n-Orvello.WMIUtil ASM:none\n");
    writeText(startFolder + "\\MurLog.defs", "EnableMiniDump 0\n");
    writeText(startFolder + "\\MurLog.alias", "LOGDIR_ logs\\\n");
    const CStartTimes start = startTimes(probe, empty, startFolder);
    const double program = start.program, bare = start.empty;
    printf("process start to the entry point, median of %d starts each, the two taking turns\n", kStarts);
    printf("  every module, configuration read (app.log open)  %8.2f ms\n", program);
    // Ratio and difference answer different questions: 12 ms against 8 ms prints as 1.50 x and
    // +4.00 ms, the latter being the cost the modules add.
    printf("  empty program                                   %8.2f ms  program = %.2f x empty (+%.2f ms)\n", bare,
           program / bare, program - bare);
    removeFolder(startFolder);
    return 0;
}
