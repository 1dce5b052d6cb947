// Growth: file stream records/s against the number of writers (1, 2, 4, 8),
// as threads of one process (sharing one stream, as a program's loggers do)
// and as processes (this program again, each with its own stream), each
// beside the bare protocol run by as many writers (named-mutex wait, move to
// the end, WriteFile, release; each writer its own handles). 4 rounds, each
// running every point of a curve, stream and bare in turn. Plain: 8000 records of 100 bytes per point and series, no
// rotation. Rotating: 16000 records of 780 bytes (1047 encoded) into
// "(1Mx20)", a size rotation about every 1000 records; the bare reference
// then rotates by hand under its lock (the oldest backup deleted, the others
// renamed up by one, the file copied to .000 and emptied). After each
// rotating point the stream's files are decoded and its records counted.
// Writers wait at a gate until all are ready, so process start is not timed.
// About 1.5 minutes on an idle machine under Wine.
#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/FileStreamBench.h"
#include "bench/GrowthTable.h"
#include "murlog/LogStream_file.h"
#include "murlog/ScopedHandle.h"
#include "tools/murlogdecode/LogLineCodec.h"

using namespace NMurLogger;
using namespace NBench;

namespace {

const char kChildSwitch[] = "--growth-child";
const char kBareMutex[] = "Global\\bench_growth_filestream_bare";
const int kWriterCounts[] = {1, 2, 4, 8};
const int kRounds = 4;
const int kPlainRecords = 8000;
const int kRotatingRecords = 16000;
const size_t kRotatingText = 780;
const char kRotation[] = "(1Mx20)";
const unsigned long long kRotationLimit = 1048576;
const int kBackups = 20;
const DWORD kGateWait = 120000;

// One series of one curve: stream or bare, rotating or not, over one file.
struct CSeries {
    bool bare;
    bool rotating;
    std::string fileName;
};

const std::string& textFor(bool rotating) {
    static const std::string rotatingText(kRotatingText, 'r');
    return rotating ? rotatingText : recordText();
}

std::string streamName(const CSeries& series) {
    return series.fileName + (series.rotating ? kRotation : "(NOLIMIT)");
}

// The writers of one round report ready, start together and report done, so
// the time covers the writing alone.
class CStartGate {
public:
    explicit CStartGate(const std::string& name)
        : m_name(name),
          m_ready(CreateSemaphoreA(NULL, 0, 64, (name + "_ready").c_str())),
          m_start(CreateEventA(NULL, TRUE, FALSE, (name + "_start").c_str())),
          m_done(CreateSemaphoreA(NULL, 0, 64, (name + "_done").c_str())) {}

    const std::string& name() const { return m_name; }

    // Seconds from the start to the last writer's end; 0 when one never came.
    double run(int writers) {
        if (!m_ready.get() || !m_start.get() || !m_done.get()) return 0;
        for (int i = 0; i < writers; ++i)
            if (WaitForSingleObject(m_ready.get(), kGateWait) != WAIT_OBJECT_0) return 0;
        CStopwatch watch;
        SetEvent(m_start.get());
        for (int i = 0; i < writers; ++i)
            if (WaitForSingleObject(m_done.get(), kGateWait) != WAIT_OBJECT_0) return 0;
        return watch.elapsed();
    }

private:
    std::string m_name;
    CScopedHandle m_ready;
    CScopedHandle m_start;
    CScopedHandle m_done;
};

// A writer's side of the gate.
class CGatePass {
public:
    explicit CGatePass(const std::string& name)
        : m_ready(OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, (name + "_ready").c_str())),
          m_start(OpenEventA(SYNCHRONIZE, FALSE, (name + "_start").c_str())),
          m_done(OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, (name + "_done").c_str())) {}

    bool enter() {
        if (!m_ready.get() || !m_start.get() || !m_done.get()) return false;
        ReleaseSemaphore(m_ready.get(), 1, NULL);
        return WaitForSingleObject(m_start.get(), kGateWait) == WAIT_OBJECT_0;
    }
    void leave() { ReleaseSemaphore(m_done.get(), 1, NULL); }

private:
    CScopedHandle m_ready;
    CScopedHandle m_start;
    CScopedHandle m_done;
};

// One writer: opens its handles (or uses the shared stream), passes the gate,
// writes `count` records, reports done.
bool runWriter(const CSeries& series, CLogStream_file* shared, int count, const std::string& gateName) {
    CGatePass gate(gateName);
    const std::string& text = textFor(series.rotating);
    if (series.bare) {
        CBareWriter writer(series.fileName, kBareMutex, series.rotating ? kRotationLimit : 0, kBackups);
        const std::string bytes = CLogStream_file::encodeLine(text + "\r\n");
        if (!writer.valid() || !gate.enter()) return false;
        writer.write(bytes, count);
        gate.leave();
        return true;
    }
    std::unique_ptr<CLogStream_file> own;
    if (!shared) {
        own.reset(new CLogStream_file(streamName(series), false, "bench", "bench_growth_filestream", 1));
        shared = own.get();
    }
    if (!gate.enter()) return false;
    const bool ok = writeStreamRecords(*shared, count, text, "bench_growth_filestream");
    gate.leave();
    return ok;
}

std::string nextGateName() {
    static int round = 0;
    return "bench_growth_filestream_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++round);
}

struct CThreadJob {
    const CSeries* series;
    CLogStream_file* stream;
    int count;
    std::string gate;
};

DWORD WINAPI threadWriter(void* parameter) {
    const CThreadJob* job = static_cast<const CThreadJob*>(parameter);
    return runWriter(*job->series, job->stream, job->count, job->gate) ? 0 : 1;
}

double secondsInThreads(const CSeries& series, int writers, int records) {
    std::unique_ptr<CLogStream_file> stream;
    if (!series.bare)
        stream.reset(new CLogStream_file(streamName(series), false, "bench", "bench_growth_filestream", 1));
    CStartGate gate(nextGateName());
    const CThreadJob job = {&series, stream.get(), records / writers, gate.name()};
    std::vector<HANDLE> threads;
    for (int t = 0; t < writers; ++t) {
        const HANDLE thread = CreateThread(NULL, 0, threadWriter, const_cast<CThreadJob*>(&job), 0, NULL);
        if (thread) threads.push_back(thread);
    }
    const double elapsed = static_cast<int>(threads.size()) == writers ? gate.run(writers) : 0;
    WaitForMultipleObjects(static_cast<DWORD>(threads.size()), &threads[0], TRUE, INFINITE);
    for (HANDLE thread : threads) CloseHandle(thread);
    return elapsed;
}

double secondsInProcesses(const CSeries& series, int writers, int records) {
    char self[MAX_PATH];
    GetModuleFileNameA(NULL, self, MAX_PATH);
    CStartGate gate(nextGateName());
    std::vector<std::unique_ptr<CScopedHandle>> children;
    for (int p = 0; p < writers; ++p) {
        std::string command = std::string("\"") + self + "\" " + kChildSwitch + " " +
                              (series.bare ? "bare" : "stream") + " " + (series.rotating ? "rotating" : "plain") +
                              " \"" + series.fileName + "\" " + std::to_string(records / writers) + " " +
                              gate.name();
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info = {};
        if (!CreateProcessA(NULL, &command[0], NULL, NULL, FALSE, 0, NULL, NULL, &startup, &info)) break;
        CloseHandle(info.hThread);
        children.emplace_back(new CScopedHandle(info.hProcess));
    }
    const double elapsed = static_cast<int>(children.size()) == writers ? gate.run(writers) : 0;
    bool ok = true;
    for (const std::unique_ptr<CScopedHandle>& child : children) {
        DWORD code = 1;
        if (WaitForSingleObject(child->get(), kGateWait) != WAIT_OBJECT_0) TerminateProcess(child->get(), 2);
        ok = GetExitCodeProcess(child->get(), &code) && code == 0 && ok;
    }
    return ok ? elapsed : 0;
}

// Records in the stream's files (the live file and every backup) whose text
// is the benchmark's record: each written record once, none lost.
int countRecords(const std::string& fileName, const std::string& text) {
    int found = 0;
    for (int number = -1; number < kBackups; ++number) {
        const std::string name = number < 0 ? fileName : backupFileName(fileName, number);
        CScopedHandle file(CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                       OPEN_EXISTING, 0, NULL));
        if (!file.valid()) continue;
        std::string content;
        char block[65536];
        DWORD got = 0;
        while (ReadFile(file.get(), block, sizeof block, &got, NULL) && got > 0) content.append(block, got);
        size_t begin = 0;
        std::string decoded;
        while (begin < content.size()) {
            size_t end = content.find('\n', begin);
            if (end == std::string::npos) end = content.size();
            decoded.clear();
            if (NMurLogDecode::decodeLine(content.substr(begin, end - begin), decoded) && decoded == text) ++found;
            begin = end + 1;
        }
    }
    return found;
}

std::string ratiosNote(const std::vector<CComparison>& points) {
    std::string text = "stream time against bare at 1, 2, 4, 8 writers:";
    for (const CComparison& point : points)
        text += " " + CGrowthTable::number(point.stream > 0 ? point.bare / point.stream : NAN) + " x";
    return text;
}

// One curve: records/s of stream and bare against writers, with the
// verdicts. Each round runs every point, stream and bare, so that a noisy
// spell of the machine falls on all of them.
template <typename Seconds>
void curve(const std::string& name, const std::string& title, const std::string& base, bool rotating,
           Seconds seconds) {
    const int records = rotating ? kRotatingRecords : kPlainRecords;
    const size_t points = sizeof kWriterCounts / sizeof kWriterCounts[0];
    std::vector<std::string> folders;
    for (int writers : kWriterCounts) {
        folders.push_back(base + "\\" + name + "_" + std::to_string(writers));
        CreateDirectoryA(folders.back().c_str(), NULL);
    }
    std::vector<CRoundSums> sums(points);
    for (int round = 0; round < kRounds; ++round)
        for (size_t point = 0; point < points; ++point)
            for (bool bare : {false, true}) {
                const CSeries series = {bare, rotating, folders[point] + (bare ? "\\bare.log" : "\\stream.log")};
                sums[point].add(bare, seconds(series, kWriterCounts[point], records / kRounds));
            }

    CGrowthTable table(name, title, "writers", "records/s", {"writers", "stream", "bare"});
    std::vector<CComparison> rates;
    std::string found;
    for (size_t point = 0; point < points; ++point) {
        rates.push_back(sums[point].rates(records));
        table.row(kWriterCounts[point], {rates.back().stream, rates.back().bare});
        if (rotating) {
            const int count = countRecords(folders[point] + "\\stream.log", textFor(true));
            found += " " + std::to_string(count) + (count == records ? "" : " (FAULT)");
        }
        removeFolder(folders[point]);
    }
    const CComparison& first = rates.front();
    const CComparison& last = rates.back();
    table.note(flatnessNote("stream time per record", 1, 1 / first.stream, 8, 1 / last.stream));
    table.note(flatnessNote("bare time per record", 1, 1 / first.bare, 8, 1 / last.bare));
    table.note(ratiosNote(rates));
    if (rotating)
        table.note("records found in the stream's files after rotation (of " + std::to_string(records) +
                   " each) at 1, 2, 4, 8 writers:" + found);
}

int runChild(char** argv) {
    const CSeries series = {std::string(argv[2]) == "bare", std::string(argv[3]) == "rotating", argv[4]};
    try {
        return runWriter(series, NULL, atoi(argv[5]), argv[6]) ? 0 : 1;
    } catch (const std::string&) {
        return 3;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 7 && std::string(argv[1]) == kChildSwitch) return runChild(argv);
    const std::string base = makeTempFolder("bench_growth_filestream");
    printf("file stream against its bare protocol by number of writers; %d rounds taking turns per point;\n"
           "plain: %d records of %u bytes, no rotation; rotating: %d records of %u bytes into %s\n\n",
           kRounds, kPlainRecords, static_cast<unsigned>(recordText().size()), kRotatingRecords,
           static_cast<unsigned>(kRotatingText), kRotation);
    try {
        curve("filestream_threads", "File stream, writers as threads", base, false, secondsInThreads);
        curve("filestream_processes", "File stream, writers as processes", base, false, secondsInProcesses);
        curve("filestream_rotating_threads", "File stream with size rotation, writers as threads", base, true,
              secondsInThreads);
        curve("filestream_rotating_processes", "File stream with size rotation, writers as processes", base, true,
              secondsInProcesses);
    } catch (const std::string& reason) {
        printf("file stream could not be opened: %s\n", reason.c_str());
    }
    removeFolder(base);
    return 0;
}
