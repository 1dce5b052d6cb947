// Helper of the reliability tests; one of several processes sharing a log file.
//
//   stress_writer write <stream name> <tag> <threads> <records> <filler> [<phases> <sync> [<days>]]
//     Writes records from several threads through one file stream. With phases,
//     each phase starts when the event "<sync>_go<phase>" is set, and its end is
//     told by releasing the semaphore "<sync>_done" once. With days (YYYYMMDD
//     for each phase, separated by commas), the framework's clock reads the
//     phase's day.
//   stress_writer hold <file name> <event>
//     Takes the machine-wide mutex of the file's stream, sets the event and
//     waits to be killed while holding it.
//
// Exit code: 0 every record written, 1 some write failed, 2 usage, 3 no stream,
// 4 synchronisation failed.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "murlog/LogStream_file.h"
#include "murlog/ScopedHandle.h"
#include "tests/stress_record.h"
#include "tests/support/TestClock.h"

using NMurLogger::CScopedHandle;

namespace {

struct CJob {
    NMurLogger::CLogStream_file* stream;
    std::string tag;
    int phase;
    int thread;
    int records;
    size_t filler;
    LONG failures;
};

DWORD WINAPI writeRecords(void* parameter) {
    CJob& job = *static_cast<CJob*>(parameter);
    for (int r = 0; r < job.records; ++r) {
        SYSTEMTIME now;
        GetLocalTime(&now);
        const std::string text = NStressRecord::recordText(job.tag, job.phase, job.thread, r, job.filler);
        if (!job.stream->write(text + "\r\n", now, "Stress.Writer", GetCurrentProcessId(), GetCurrentThreadId(),
                               "writeRecords", "stress_writer", 1, NMurLogger::LOG_INFO, text.c_str(),
                               NMurLogger::CRecordOptions()))
            ++job.failures;
    }
    return 0;
}

// Runs one phase on `threads` threads; returns the number of failed writes.
LONG runPhase(NMurLogger::CLogStream_file& stream, const std::string& tag, int phase, int threads, int records,
              size_t filler) {
    std::vector<CJob> jobs(threads);
    std::vector<HANDLE> raw;
    std::vector<CScopedHandle> owners(threads);
    for (int t = 0; t < threads; ++t) {
        jobs[t] = CJob{&stream, tag, phase, t, records, filler, 0};
        owners[t].reset(CreateThread(NULL, 0, writeRecords, &jobs[t], 0, NULL));
        if (!owners[t].valid()) return records;  // counts as failed writes
        raw.push_back(owners[t].get());
    }
    WaitForMultipleObjects(static_cast<DWORD>(raw.size()), &raw[0], TRUE, INFINITE);
    LONG failures = 0;
    for (const CJob& job : jobs) failures += job.failures;
    return failures;
}

int writeMode(int argc, char** argv) {
    if (argc != 7 && argc != 9 && argc != 10) return 2;
    const std::string tag = argv[3];
    const int threads = atoi(argv[4]);
    const int records = atoi(argv[5]);
    const size_t filler = static_cast<size_t>(atoi(argv[6]));
    const int phases = argc >= 9 ? atoi(argv[7]) : 1;
    const std::string sync = argc >= 9 ? argv[8] : "";
    std::vector<std::string> days;
    if (argc == 10) NMurLogger::NMurSysUtil_::splitString(days, argv[9], ',');
    if (!days.empty() && (static_cast<int>(days.size()) != phases || !NTestSupport::fixLocalDay(days[0]))) return 2;
    try {
        NMurLogger::CLogStream_file stream(argv[2], false, "main", "stress_writer", 1);
        CScopedHandle done;
        if (!sync.empty()) {
            done.reset(OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, (sync + "_done").c_str()));
            if (!done.valid()) return 4;
        }
        LONG failures = 0;
        for (int phase = 0; phase < phases; ++phase) {
            if (!sync.empty()) {
                CScopedHandle go(OpenEventA(SYNCHRONIZE, FALSE, (sync + "_go" + std::to_string(phase)).c_str()));
                if (!go.valid() || WaitForSingleObject(go.get(), 120000) != WAIT_OBJECT_0) return 4;
            }
            if (!days.empty()) NTestSupport::fixLocalDay(days[phase]);
            failures += runPhase(stream, tag, phase, threads, records, filler);
            if (done.valid()) ReleaseSemaphore(done.get(), 1, NULL);
        }
        return failures ? 1 : 0;
    } catch (const std::string& reason) {
        fprintf(stderr, "%s\n", reason.c_str());
        return 3;
    }
}

int holdMode(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string mutexName = NMurLogger::CLogStream_file::makeFileMutexName(argv[2]);
    CScopedHandle mutex(CreateMutexA(NULL, FALSE, mutexName.c_str()));
    CScopedHandle held(OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[3]));
    if (!mutex.valid() || !held.valid()) return 4;
    const DWORD wait = WaitForSingleObject(mutex.get(), 60000);
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) return 4;
    SetEvent(held.get());
    Sleep(INFINITE);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "write") return writeMode(argc, argv);
    if (argc >= 2 && std::string(argv[1]) == "hold") return holdMode(argc, argv);
    return 2;
}
