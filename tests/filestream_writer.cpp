// Writes records to a file stream from several threads; run as one of
// several processes sharing a log file.
// Usage: filestream_writer <stream name> <tag> <threads> <records per thread>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "murlog/LogStream_file.h"

namespace {

struct CJob {
    NMurLogger::CLogStream_file* stream;
    std::string tag;
    int thread;
    int records;
    volatile LONG failures;
};

// A record's text: its identity and a filler that a torn line would break.
std::string recordText(const std::string& tag, int thread, int record) {
    char head[64];
    snprintf(head, sizeof head, "%s T%d R%d ", tag.c_str(), thread, record);
    std::string text = head;
    text.append(100 + (record * 7) % 150, static_cast<char>('a' + (record + thread) % 26));
    return text;
}

DWORD WINAPI writeRecords(void* parameter) {
    CJob& job = *static_cast<CJob*>(parameter);
    for (int r = 0; r < job.records; ++r) {
        SYSTEMTIME now;
        GetLocalTime(&now);
        const std::string text = recordText(job.tag, job.thread, r);
        if (!job.stream->write(text + "\r\n", now, "writer", GetCurrentProcessId(), GetCurrentThreadId(),
                               "writeRecords", "filestream_writer", 1, NMurLogger::LOG_INFO, text.c_str(),
                               NMurLogger::CRecordOptions()))
            InterlockedIncrement(&job.failures);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    const int threads = atoi(argv[3]);
    const int records = atoi(argv[4]);
    try {
        NMurLogger::CLogStream_file stream(argv[1], false, "main", "filestream_writer", 1);
        std::vector<CJob> jobs(threads);
        std::vector<HANDLE> handles;
        for (int t = 0; t < threads; ++t) {
            jobs[t].stream = &stream;
            jobs[t].tag = argv[2];
            jobs[t].thread = t;
            jobs[t].records = records;
            jobs[t].failures = 0;
            handles.push_back(CreateThread(NULL, 0, writeRecords, &jobs[t], 0, NULL));
        }
        WaitForMultipleObjects(static_cast<DWORD>(handles.size()), &handles[0], TRUE, INFINITE);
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
