// Figures: records per second of ~100-byte records through a file stream
// (1 thread, 4 threads, 2 processes), each against the stream's protocol
// without the framework (named-mutex wait, move to the end, WriteFile,
// release) run by as many threads or processes over the same encoded bytes,
// and a plain WriteFile loop.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/FileStreamBench.h"
#include "murlog/LogStream_file.h"
#include "murlog/ScopedHandle.h"

using namespace NMurLogger;
using namespace NBench;

namespace {

// First argument that turns this same executable into a writer child; secondsInTwoProcesses puts
// it on the command line and main looks for it before anything else.
const char kChildSwitch[] = "--file-child";
const int kRecords = 20000;

// The Global prefix puts the mutex in the system-wide namespace, so bare writers in separate
// threads and separate processes all contend for one lock.
const char kBareMutex[] = "Global\\bench_filestream_bare";

bool writeRecords(CLogStream_file& stream, int count) {
    return writeStreamRecords(stream, count, recordText(), "bench_filestream");
}

// Encodes the record once per call and hands the same bytes over for all count writes, so encoding
// is not repeated per record here. Returns false when the writer could not be set up.
bool writeBareRecords(const std::string& name, int count) {
    CBareWriter writer(name, kBareMutex);
    if (!writer.valid()) return false;
    writer.write(CLogStream_file::encodeLine(recordText() + "\r\n"), count);
    return true;
}

// One way of writing the records: through the stream or through the bare loop.
struct CTarget {
    bool bare;
    // Plain path of the log; "(NOLIMIT)" is appended only where a stream is constructed, since the
    // bare writer takes the path as it is.
    std::string name;
};

// Writes count records from `threads` threads of this process.
struct CThreadJob {
    const CTarget* target;
    // Null for a bare target; threadWriter dereferences it only when target->bare is false.
    CLogStream_file* stream;
    int count;
};

// All threads get the same job and only read it. Stream threads share one stream object, while
// each bare thread builds its own writer.
DWORD WINAPI threadWriter(void* parameter) {
    const CThreadJob* job = static_cast<const CThreadJob*>(parameter);
    if (job->target->bare)
        writeBareRecords(job->target->name, job->count);
    else
        writeRecords(*job->stream, job->count);
    return 0;
}

// Returns elapsed seconds. The stream is opened before the clock starts; thread creation and the
// final wait fall inside the measured time.
double secondsInThreads(const CTarget& target, int threads, int count) {
    std::unique_ptr<CLogStream_file> stream;
    if (!target.bare)
        stream.reset(new CLogStream_file(target.name + "(NOLIMIT)", true, "bench", "bench_filestream", 1));
    // Integer division: 20000 records over 4 threads give 5000 each, and a remainder would not be
    // written.
    CThreadJob job = {&target, stream.get(), count / threads};
    CStopwatch watch;
    std::vector<HANDLE> handles;
    for (int t = 0; t < threads; ++t) handles.push_back(CreateThread(NULL, 0, threadWriter, &job, 0, NULL));
    // The job and the stream live in this frame, so every thread must have ended before the
    // function returns.
    WaitForMultipleObjects(threads, &handles[0], TRUE, INFINITE);
    const double elapsed = watch.elapsed();
    for (HANDLE handle : handles) CloseHandle(handle);
    return elapsed;
}

// Starts both children before waiting for either, so that they write at the same time. The
// measured time includes process start and exit, for stream and bare alike.
double secondsInTwoProcesses(const CTarget& target, int count) {
    char self[MAX_PATH];
    GetModuleFileNameA(NULL, self, MAX_PATH);
    std::vector<PROCESS_INFORMATION> children;
    CStopwatch watch;
    for (int p = 0; p < 2; ++p) {
        // Builds, for example, "self" --file-child stream "path" 10000. The quotes keep paths with
        // spaces whole, so the child sees exactly the five arguments main checks for.
        std::string command = std::string("\"") + self + "\" " + kChildSwitch + " " +
                              (target.bare ? "bare" : "stream") + " \"" + target.name + "\" " +
                              std::to_string(count / 2);
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info = {};
        if (CreateProcessA(NULL, &command[0], NULL, NULL, FALSE, 0, NULL, NULL, &startup, &info))
            children.push_back(info);
    }
    for (const PROCESS_INFORMATION& info : children) WaitForSingleObject(info.hProcess, INFINITE);
    const double elapsed = watch.elapsed();
    for (const PROCESS_INFORMATION& info : children) {
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    }
    // Zero marks a run in which a child did not start, as its time would cover only part of the
    // records.
    return children.size() == 2 ? elapsed : 0;
}

// Run is called with a target and a record count and returns seconds. Stream and bare get separate
// files, so neither appends to the other's log.
template <typename Run>
CComparison compare(const std::string& folder, const char* configuration, Run run) {
    const CTarget stream = {false, folder + "\\" + configuration + "_stream.log"};
    const CTarget bare = {true, folder + "\\" + configuration + "_bare.log"};
    return compareInRounds(kRecords, 4, [&](bool isBare, int n) { return run(isBare ? bare : stream, n); });
}

// The upper reference: one handle, no mutex and no move to the end between writes. Returns records
// per second, not seconds.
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

void printComparison(const char* what, const CComparison& rates, double plain) {
    // Time is the inverse of rate, so bare rate over stream rate gives stream time over bare time:
    // 80000 against a bare 100000 prints 1.25.
    printf("  %-22s %9.0f records/s  bare %9.0f records/s  stream = %.2f x bare time  %.3f x plain rate\n",
           what, rates.stream, rates.bare, rates.bare / rates.stream, rates.stream / plain);
}

}  // namespace

int main(int argc, char** argv) {
    // Handled before the temporary folder is made: a child writes to the path its parent passed
    // and must not create or remove folders. Exit codes: 0 written, 1 write failed, 3 a string was
    // thrown.
    if (argc == 5 && std::string(argv[1]) == kChildSwitch) {
        const bool bare = std::string(argv[2]) == "bare";
        try {
            if (bare) return writeBareRecords(argv[3], atoi(argv[4])) ? 0 : 1;
            CLogStream_file stream(std::string(argv[3]) + "(NOLIMIT)", true, "bench", "bench_filestream", 1);
            return writeRecords(stream, atoi(argv[4])) ? 0 : 1;
        } catch (const std::string&) {
            return 3;
        }
    }
    const std::string folder = makeTempFolder("bench_filestream");
    try {
        const CComparison one = compare(folder, "one", [](const CTarget& t, int n) { return secondsInThreads(t, 1, n); });
        const CComparison four = compare(folder, "four", [](const CTarget& t, int n) { return secondsInThreads(t, 4, n); });
        const CComparison two = compare(folder, "two", [](const CTarget& t, int n) { return secondsInTwoProcesses(t, n); });
        const double plain = plainWrites(folder + "\\plain.log");
        const size_t encoded = CLogStream_file::encodeLine(recordText() + "\r\n").size();
        printf("file stream against its bare protocol (named-mutex wait, move to the end, WriteFile, release),\n"
               "%d records of %u bytes (%u encoded) per configuration\n", kRecords,
               static_cast<unsigned>(recordText().size()), static_cast<unsigned>(encoded));
        printComparison("1 thread", one, plain);
        printComparison("4 threads", four, plain);
        printComparison("2 processes", two, plain);
        printf("  plain WriteFile loop  %10.0f records/s\n", plain);
    } catch (const std::string& reason) {
        printf("file stream could not be opened: %s\n", reason.c_str());
    }
    // Reached after a caught failure too, so the logs do not stay behind.
    removeFolder(folder);
    return 0;
}
