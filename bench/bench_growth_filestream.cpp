// Growth: file stream records/s against the number of writers (1, 2, 4, 8),
// as threads of one process (sharing one stream, as a program's loggers do)
// and as processes (this program again, each with its own stream), each
// beside the bare protocol run by as many writers (named-mutex wait, move to
// the end, WriteFile, release; each writer its own handles). 8 rounds, each
// running every point of a curve, stream and bare in turn; the writers are
// started once per curve and wait at a gate before each round, so neither
// process start nor the opening of files is timed. Plain: 8000 records of
// 100 bytes per point and series, no rotation. Rotating: 16000 records of
// 780 bytes (1047 encoded) into "(1Mx20)", a size rotation about every 1000
// records; the bare reference then rotates by hand under its lock (the oldest
// backup deleted, the others renamed up by one, the file flushed, copied to
// .000 and emptied). After each rotating curve the stream's files are decoded
// and its records counted. About 1.5 minutes on an idle machine under Wine.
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
const int kRounds = 8;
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

std::string gateObjectName(const std::string& gate, const char* what, int round = -1) {
    return gate + "_" + what + (round < 0 ? std::string() : "_" + std::to_string(round));
}

// The writers of one series report ready, start each round together (an event
// per round, so a fast writer cannot take a slow one's start) and report done,
// so the time covers the writing alone.
class CStartGate {
public:
    explicit CStartGate(const std::string& name)
        : m_name(name),
          m_ready(CreateSemaphoreA(NULL, 0, 64, gateObjectName(name, "ready").c_str())),
          m_done(CreateSemaphoreA(NULL, 0, 64, gateObjectName(name, "done").c_str())),
          m_failed(!m_ready.get() || !m_done.get()) {
        for (int round = 0; round < kRounds; ++round) {
            m_start[round].reset(CreateEventA(NULL, TRUE, FALSE, gateObjectName(name, "start", round).c_str()));
            m_failed = m_failed || !m_start[round].get();
        }
    }

    const std::string& name() const { return m_name; }

    // Seconds from the round's start to the last writer's end; 0 when a
    // writer never came (and for every later round).
    double run(int round, int writers) {
        for (int i = 0; i < writers && !m_failed; ++i)
            m_failed = WaitForSingleObject(m_ready.get(), kGateWait) != WAIT_OBJECT_0;
        if (m_failed) return 0;
        CStopwatch watch;
        SetEvent(m_start[round].get());
        for (int i = 0; i < writers && !m_failed; ++i)
            m_failed = WaitForSingleObject(m_done.get(), kGateWait) != WAIT_OBJECT_0;
        return m_failed ? 0 : watch.elapsed();
    }

private:
    std::string m_name;
    CScopedHandle m_ready;
    CScopedHandle m_done;
    CScopedHandle m_start[kRounds];
    bool m_failed;
};

// A writer's side of the gate.
class CGatePass {
public:
    explicit CGatePass(const std::string& name)
        : m_ready(OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, gateObjectName(name, "ready").c_str())),
          m_done(OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, gateObjectName(name, "done").c_str())),
          m_open(m_ready.get() && m_done.get()) {
        for (int round = 0; round < kRounds; ++round) {
            m_start[round].reset(OpenEventA(SYNCHRONIZE, FALSE, gateObjectName(name, "start", round).c_str()));
            m_open = m_open && m_start[round].get();
        }
    }

    bool enter(int round) {
        if (!m_open) return false;
        ReleaseSemaphore(m_ready.get(), 1, NULL);
        return WaitForSingleObject(m_start[round].get(), kGateWait) == WAIT_OBJECT_0;
    }
    void leave() { ReleaseSemaphore(m_done.get(), 1, NULL); }

private:
    CScopedHandle m_ready;
    CScopedHandle m_done;
    CScopedHandle m_start[kRounds];
    bool m_open;
};

// One writer for all rounds: opens its handles (or uses the shared stream),
// and in each round passes the gate, writes `count` records, reports done.
bool runWriter(const CSeries& series, CLogStream_file* shared, int count, const std::string& gateName) {
    CGatePass gate(gateName);
    const std::string& text = textFor(series.rotating);
    if (series.bare) {
        CBareWriter writer(series.fileName, kBareMutex, series.rotating ? kRotationLimit : 0, kBackups);
        const std::string bytes = CLogStream_file::encodeLine(text + "\r\n");
        for (int round = 0; round < kRounds; ++round) {
            if (!writer.valid() || !gate.enter(round)) return false;
            writer.write(bytes, count);
            gate.leave();
        }
        return true;
    }
    std::unique_ptr<CLogStream_file> own;
    if (!shared) {
        own.reset(new CLogStream_file(streamName(series), false, "bench", "bench_growth_filestream", 1));
        shared = own.get();
    }
    bool ok = true;
    for (int round = 0; round < kRounds; ++round) {
        if (!gate.enter(round)) return false;
        ok = writeStreamRecords(*shared, count, text, "bench_growth_filestream") && ok;
        gate.leave();
    }
    return ok;
}

DWORD WINAPI threadWriter(void* parameter);

// The writers of one series at one point, threads of this process or child
// processes, started once and kept for every round, so that neither process
// start nor the opening of files is timed.
class CCrew {
public:
    CCrew(const CSeries& series, int writers, int recordsPerRound, bool processes)
        : m_series(series),
          m_writers(writers),
          m_count(recordsPerRound / writers),
          m_processes(processes),
          m_gate(nextGateName()) {
        if (!processes && !series.bare)
            m_stream.reset(new CLogStream_file(streamName(series), false, "bench", "bench_growth_filestream", 1));
        for (int i = 0; i < writers; ++i) {
            const HANDLE writer = processes ? startChild() : CreateThread(NULL, 0, threadWriter, this, 0, NULL);
            if (writer) m_handles.emplace_back(new CScopedHandle(writer));
        }
    }

    ~CCrew() { finish(); }

    double round(int round) {
        return static_cast<int>(m_handles.size()) == m_writers ? m_gate.run(round, m_writers) : 0;
    }

    // Waits for every writer's end; false when one failed.
    bool finish() {
        bool ok = static_cast<int>(m_handles.size()) == m_writers;
        for (const std::unique_ptr<CScopedHandle>& writer : m_handles) {
            DWORD code = 1;
            if (WaitForSingleObject(writer->get(), kGateWait) != WAIT_OBJECT_0) {
                if (m_processes) TerminateProcess(writer->get(), 2);
                ok = false;
                continue;
            }
            ok = (m_processes ? GetExitCodeProcess(writer->get(), &code) : GetExitCodeThread(writer->get(), &code)) &&
                 code == 0 && ok;
        }
        m_handles.clear();
        m_stream.reset();
        return ok;
    }

    bool writeInThread() { return runWriter(m_series, m_stream.get(), m_count, m_gate.name()); }

private:
    static std::string nextGateName() {
        static int crew = 0;
        return "bench_growth_filestream_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++crew);
    }

    HANDLE startChild() const {
        char self[MAX_PATH];
        GetModuleFileNameA(NULL, self, MAX_PATH);
        std::string command = std::string("\"") + self + "\" " + kChildSwitch + " " +
                              (m_series.bare ? "bare" : "stream") + " " +
                              (m_series.rotating ? "rotating" : "plain") + " \"" + m_series.fileName + "\" " +
                              std::to_string(m_count) + " " + m_gate.name();
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info = {};
        if (!CreateProcessA(NULL, &command[0], NULL, NULL, FALSE, 0, NULL, NULL, &startup, &info)) return NULL;
        CloseHandle(info.hThread);
        return info.hProcess;
    }

    CSeries m_series;
    int m_writers;
    int m_count;
    bool m_processes;
    CStartGate m_gate;
    std::unique_ptr<CLogStream_file> m_stream;
    std::vector<std::unique_ptr<CScopedHandle>> m_handles;
};

DWORD WINAPI threadWriter(void* parameter) { return static_cast<CCrew*>(parameter)->writeInThread() ? 0 : 1; }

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
void curve(const std::string& name, const std::string& title, const std::string& base, bool rotating,
           bool processes) {
    const int records = rotating ? kRotatingRecords : kPlainRecords;
    const size_t points = sizeof kWriterCounts / sizeof kWriterCounts[0];
    std::vector<std::string> folders;
    std::vector<std::unique_ptr<CCrew>> crews;  // stream and bare of each point
    for (int writers : kWriterCounts) {
        folders.push_back(base + "\\" + name + "_" + std::to_string(writers));
        CreateDirectoryA(folders.back().c_str(), NULL);
        for (bool bare : {false, true}) {
            const CSeries series = {bare, rotating, folders.back() + (bare ? "\\bare.log" : "\\stream.log")};
            crews.emplace_back(new CCrew(series, writers, records / kRounds, processes));
        }
    }
    std::vector<CRoundSums> sums(points);
    for (int round = 0; round < kRounds; ++round)
        for (size_t point = 0; point < points; ++point)
            for (int bare = 0; bare < 2; ++bare) sums[point].add(bare != 0, crews[2 * point + bare]->round(round));
    bool ended = true;
    for (const std::unique_ptr<CCrew>& crew : crews) ended = crew->finish() && ended;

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
    if (!ended) table.note("a writer failed: the figures above are not whole");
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
    printf("file stream against its bare protocol by number of writers; %d rounds, each running every point;\n"
           "plain: %d records of %u bytes, no rotation; rotating: %d records of %u bytes into %s\n\n",
           kRounds, kPlainRecords, static_cast<unsigned>(recordText().size()), kRotatingRecords,
           static_cast<unsigned>(kRotatingText), kRotation);
    try {
        curve("filestream_threads", "File stream, writers as threads", base, false, false);
        curve("filestream_processes", "File stream, writers as processes", base, false, true);
        curve("filestream_rotating_threads", "File stream with size rotation, writers as threads", base, true,
              false);
        curve("filestream_rotating_processes", "File stream with size rotation, writers as processes", base, true,
              true);
    } catch (const std::string& reason) {
        printf("file stream could not be opened: %s\n", reason.c_str());
    }
    removeFolder(base);
    return 0;
}
