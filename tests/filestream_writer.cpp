// Writes records to a file stream from several threads; run as one of
// several processes sharing a log file, or alone with its diagnostic log on.
// Usage: filestream_writer <stream name> <tag> <threads> <records per thread> [options]
//   --day YYYYMMDD  the framework's clock reads this day (day rotation)
//   --length N      each record's text is filled up to N bytes
//   --locked        another thread holds the file's mutex, through a handle of
//                   its own, while the records are written
// Exit code: 0 every record written, 1 some write failed, 2 usage, 3 no stream,
// 4 the mutex could not be taken for --locked.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "murlog/LogStream_file.h"
#include "murlog/ScopedHandle.h"
#include "tests/support/TestClock.h"

using NMurLogger::CScopedHandle;

namespace {

struct CJob {
    NMurLogger::CLogStream_file* stream;
    std::string tag;
    int thread;
    int records;
    size_t length;
    volatile LONG failures;
};

// A record's text: its identity and a filler that a torn line would break.
std::string recordText(const std::string& tag, int thread, int record, size_t length) {
    char head[64];
    snprintf(head, sizeof head, "%s T%d R%d ", tag.c_str(), thread, record);
    std::string text = head;
    text.append(100 + (record * 7) % 150, static_cast<char>('a' + (record + thread) % 26));
    if (text.size() < length) text.resize(length, static_cast<char>('a' + record % 26));
    return text;
}

DWORD WINAPI writeRecords(void* parameter) {
    CJob& job = *static_cast<CJob*>(parameter);
    for (int r = 0; r < job.records; ++r) {
        SYSTEMTIME now;
        NMurLogger::NMurSysUtil_::getLocalTime(now);
        const std::string text = recordText(job.tag, job.thread, r, job.length);
        if (!job.stream->write(text + "\r\n", now, "writer", GetCurrentProcessId(), GetCurrentThreadId(),
                               "writeRecords", "filestream_writer", 1, NMurLogger::LOG_INFO, text.c_str(),
                               NMurLogger::CRecordOptions()))
            InterlockedIncrement(&job.failures);
    }
    return 0;
}

// Takes the file's mutex through a handle of its own and keeps it until told.
struct CHolder {
    std::string mutexName;
    CScopedHandle held;
    CScopedHandle release;
};

DWORD WINAPI holdMutex(void* parameter) {
    CHolder& holder = *static_cast<CHolder*>(parameter);
    CScopedHandle mutex(CreateMutexA(NULL, FALSE, holder.mutexName.c_str()));
    if (!mutex.valid() || WaitForSingleObject(mutex.get(), 10000) != WAIT_OBJECT_0) return 1;
    SetEvent(holder.held.get());
    WaitForSingleObject(holder.release.get(), INFINITE);
    ReleaseMutex(mutex.get());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) return 2;
    const int threads = atoi(argv[3]);
    const int records = atoi(argv[4]);
    if (threads < 1) return 2;
    size_t length = 0;
    bool locked = false;
    for (int i = 5; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--day" && i + 1 < argc) {
            if (!NTestSupport::fixLocalDay(argv[++i])) return 2;
        } else if (option == "--length" && i + 1 < argc) {
            length = static_cast<size_t>(atoi(argv[++i]));
        } else if (option == "--locked") {
            locked = true;
        } else {
            return 2;
        }
    }
    try {
        NMurLogger::CLogStream_file stream(argv[1], false, "main", "filestream_writer", 1);
        CHolder holder;
        CScopedHandle holderThread;
        if (locked) {
            holder.mutexName = NMurLogger::CLogStream_file::makeFileMutexName(
                NMurLogger::CLogStream_file::parseStreamName(argv[1]).name);
            holder.held.reset(CreateEventA(NULL, TRUE, FALSE, NULL));
            holder.release.reset(CreateEventA(NULL, TRUE, FALSE, NULL));
            holderThread.reset(CreateThread(NULL, 0, holdMutex, &holder, 0, NULL));
            const HANDLE waits[2] = {holder.held.get(), holderThread.get()};
            if (!holderThread.valid() || WaitForMultipleObjects(2, waits, FALSE, 30000) != WAIT_OBJECT_0) return 4;
        }
        std::vector<CJob> jobs(threads);
        std::vector<HANDLE> handles;
        for (int t = 0; t < threads; ++t) {
            jobs[t].stream = &stream;
            jobs[t].tag = argv[2];
            jobs[t].thread = t;
            jobs[t].records = records;
            jobs[t].length = length;
            jobs[t].failures = 0;
            handles.push_back(CreateThread(NULL, 0, writeRecords, &jobs[t], 0, NULL));
        }
        WaitForMultipleObjects(static_cast<DWORD>(handles.size()), &handles[0], TRUE, INFINITE);
        if (locked) {
            SetEvent(holder.release.get());
            WaitForSingleObject(holderThread.get(), INFINITE);
        }
        LONG failures = 0;
        for (int t = 0; t < threads; ++t) {
            CloseHandle(handles[t]);
            failures += jobs[t].failures;
        }
        return failures ? 1 : 0;
    } catch (const std::string& reason) {
        fprintf(stderr, "%s\n", reason.c_str());
        return 3;
    }
}
