// Figures: records per second of ~100-byte records through a file stream
// (1 thread, 4 threads, 2 processes), against two bare loops over the same
// encoded bytes: the stream's protocol without the framework (named-mutex
// wait, move to the end, WriteFile, release) and a plain WriteFile loop.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "murlog/LogStream_file.h"
#include "murlog/ScopedHandle.h"

using namespace NMurLogger;

namespace {

const char kChildSwitch[] = "--file-child";
const int kRecords = 20000;

double seconds(const LARGE_INTEGER& start, const LARGE_INTEGER& end) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(end.QuadPart - start.QuadPart) / frequency.QuadPart;
}

class CStopwatch {
public:
    CStopwatch() { QueryPerformanceCounter(&m_start); }
    double elapsed() const {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        return seconds(m_start, now);
    }

private:
    LARGE_INTEGER m_start;
};

const std::string& recordText() {
    static const std::string text(100, 'r');
    return text;
}

bool writeRecords(CLogStream_file& stream, int count) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    const std::string line = recordText() + "\r\n";
    bool ok = true;
    for (int i = 0; i < count; ++i)
        ok = stream.write(line, now, "Bench.File", GetCurrentProcessId(), GetCurrentThreadId(), "bench",
                          "bench_filestream", 1, LOG_INFO, recordText().c_str(), CRecordOptions()) && ok;
    return ok;
}

std::string tempFolder() {
    char base[MAX_PATH];
    GetTempPathA(MAX_PATH, base);
    const std::string folder = std::string(base) + "bench_filestream_" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(folder.c_str(), NULL);
    return folder;
}

double streamOneThread(const std::string& name) {
    CLogStream_file stream(name + "(NOLIMIT)", true, "bench", "bench_filestream", 1);
    CStopwatch watch;
    writeRecords(stream, kRecords);
    return kRecords / watch.elapsed();
}

struct CThreadJob {
    CLogStream_file* stream;
    int count;
};

DWORD WINAPI threadWriter(void* parameter) {
    CThreadJob* job = static_cast<CThreadJob*>(parameter);
    writeRecords(*job->stream, job->count);
    return 0;
}

double streamFourThreads(const std::string& name) {
    CLogStream_file stream(name + "(NOLIMIT)", true, "bench", "bench_filestream", 1);
    const int threads = 4;
    CThreadJob job = {&stream, kRecords / threads};
    CStopwatch watch;
    std::vector<HANDLE> handles;
    for (int t = 0; t < threads; ++t) handles.push_back(CreateThread(NULL, 0, threadWriter, &job, 0, NULL));
    WaitForMultipleObjects(threads, &handles[0], TRUE, INFINITE);
    const double rate = kRecords / watch.elapsed();
    for (HANDLE handle : handles) CloseHandle(handle);
    return rate;
}

double streamTwoProcesses(const std::string& name) {
    char self[MAX_PATH];
    GetModuleFileNameA(NULL, self, MAX_PATH);
    std::vector<PROCESS_INFORMATION> children;
    CStopwatch watch;
    for (int p = 0; p < 2; ++p) {
        std::string command = std::string("\"") + self + "\" " + kChildSwitch + " \"" + name + "\" " +
                              std::to_string(kRecords / 2);
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info = {};
        if (CreateProcessA(NULL, &command[0], NULL, NULL, FALSE, 0, NULL, NULL, &startup, &info))
            children.push_back(info);
    }
    for (const PROCESS_INFORMATION& info : children) WaitForSingleObject(info.hProcess, INFINITE);
    const double rate = kRecords / watch.elapsed();
    for (const PROCESS_INFORMATION& info : children) {
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    }
    return children.size() == 2 ? rate : 0;
}

HANDLE openAppend(const std::string& name) {
    return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
}

double bareProtocol(const std::string& name) {
    CScopedHandle file(openAppend(name));
    CScopedHandle mutex(CreateMutexA(NULL, FALSE, "Global\\bench_filestream_bare"));
    const std::string bytes = CLogStream_file::encodeLine(recordText() + "\r\n");
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    CStopwatch watch;
    for (int i = 0; i < kRecords; ++i) {
        WaitForSingleObject(mutex.get(), 10000);
        SetFilePointerEx(file.get(), zero, NULL, FILE_END);
        DWORD written;
        WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, NULL);
        ReleaseMutex(mutex.get());
    }
    return kRecords / watch.elapsed();
}

double plainWrites(const std::string& name) {
    CScopedHandle file(openAppend(name));
    const std::string bytes = CLogStream_file::encodeLine(recordText() + "\r\n");
    CStopwatch watch;
    for (int i = 0; i < kRecords; ++i) {
        DWORD written;
        WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, NULL);
    }
    return kRecords / watch.elapsed();
}

void removeFolder(const std::string& folder) {
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &entry);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                DeleteFileA((folder + "\\" + entry.cFileName).c_str());
        } while (FindNextFileA(search, &entry));
        FindClose(search);
    }
    RemoveDirectoryA(folder.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == kChildSwitch) {
        try {
            CLogStream_file stream(std::string(argv[2]) + "(NOLIMIT)", true, "bench", "bench_filestream", 1);
            return writeRecords(stream, atoi(argv[3])) ? 0 : 1;
        } catch (const std::string&) {
            return 3;
        }
    }
    const std::string folder = tempFolder();
    try {
        const double oneThread = streamOneThread(folder + "\\one.log");
        const double fourThreads = streamFourThreads(folder + "\\four.log");
        const double twoProcesses = streamTwoProcesses(folder + "\\two.log");
        const double bare = bareProtocol(folder + "\\bare.log");
        const double plain = plainWrites(folder + "\\plain.log");
        const size_t encoded = CLogStream_file::encodeLine(recordText() + "\r\n").size();
        printf("file stream, %d records of %u bytes (%u encoded)\n", kRecords,
               static_cast<unsigned>(recordText().size()), static_cast<unsigned>(encoded));
        printf("  stream, 1 thread      %10.0f records/s  %.2f x bare protocol  %.3f x plain writes\n",
               oneThread, oneThread / bare, oneThread / plain);
        printf("  stream, 4 threads     %10.0f records/s  %.2f x bare protocol  %.3f x plain writes\n",
               fourThreads, fourThreads / bare, fourThreads / plain);
        printf("  stream, 2 processes   %10.0f records/s  %.2f x bare protocol  %.3f x plain writes\n",
               twoProcesses, twoProcesses / bare, twoProcesses / plain);
        printf("  bare protocol         %10.0f records/s  (mutex wait, move to end, WriteFile, release)\n",
               bare);
        printf("  plain WriteFile loop  %10.0f records/s\n", plain);
    } catch (const std::string& reason) {
        printf("file stream could not be opened: %s\n", reason.c_str());
    }
    removeFolder(folder);
    return 0;
}
