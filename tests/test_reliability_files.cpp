// Many processes and threads sharing one log file through rotations by size
// and by day, and a writer that dies while holding the file's mutex.
#include <windows.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogLineCodec.h"
#include "RotationSet.h"
#include "murlog/LogStream_file.h"
#include "murlog/ScopedHandle.h"
#include "tests/stress_record.h"
#include "tests/support/TestSupport.h"

using NMurLogger::CScopedHandle;
using NTestSupport::CTempDir;

namespace {

const char* const kNotices[] = {"LOGGER: Log File opened.", "LOGGER: Log File closed.",
                                "LOGGER: log have been rotated."};
const char kRotated[] = "LOGGER: log have been rotated.";

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool isNotice(const std::string& line) {
    for (const char* notice : kNotices)
        if (endsWith(line, notice)) return true;
    return false;
}

std::string writerPath() { return NTestSupport::selfDirectory() + "\\stress_writer.exe"; }

// The named objects through which the test runs the writers' phases.
class CPhaseControl {
public:
    CPhaseControl(const std::string& name, int phases) : m_name(name) {
        m_done.reset(CreateSemaphoreA(NULL, 0, 1000, (name + "_done").c_str()));
        for (int p = 0; p < phases; ++p)
            m_go.emplace_back(new CScopedHandle(CreateEventA(NULL, TRUE, FALSE, (name + "_go" + std::to_string(p)).c_str())));
    }
    const std::string& name() const { return m_name; }
    void start(int phase) { SetEvent(m_go[phase]->get()); }
    // True when `writers` releases came within the time.
    bool waitDone(int writers, DWORD timeoutMs) {
        for (int i = 0; i < writers; ++i)
            if (WaitForSingleObject(m_done.get(), timeoutMs) != WAIT_OBJECT_0) return false;
        return true;
    }

private:
    std::string m_name;
    CScopedHandle m_done;
    std::vector<std::unique_ptr<CScopedHandle>> m_go;
};

std::string writeCommand(const std::string& stream, const std::string& tag, int threads, int records, int filler,
                         const CPhaseControl* control = nullptr, int phases = 1) {
    std::string command = "\"" + writerPath() + "\" write \"" + stream + "\" " + tag + " " +
                          std::to_string(threads) + " " + std::to_string(records) + " " + std::to_string(filler);
    if (control) command += " " + std::to_string(phases) + " " + control->name();
    return command;
}

std::string uniqueName(const char* what) {
    return std::string("OrvelloReliability_") + what + "_" + std::to_string(GetCurrentProcessId());
}

// What a set of log files holds: records by identity with the files they
// were found in, notices, and lines that are neither.
struct CContent {
    std::map<std::string, std::vector<std::string>> records;  // identity -> files
    std::map<std::string, int> rotatedNotices;                 // file -> count
    std::vector<std::string> foreign;
};

void readInto(const std::string& path, CContent& content) {
    const std::string bytes = NTestSupport::readFile(path);
    size_t start = 0;
    for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2) {
        const std::string raw = bytes.substr(start, end - start);
        std::string text;
        if (!NMurLogDecode::decodeLine(raw, text)) {
            content.foreign.push_back(path + ": undecodable " + raw.substr(0, 60));
            continue;
        }
        const std::string identity = NStressRecord::identityOf(text);
        if (!identity.empty())
            content.records[identity].push_back(path);
        else if (endsWith(text, kRotated))
            ++content.rotatedNotices[path];
        else if (!isNotice(text))
            content.foreign.push_back(path + ": " + text.substr(0, 80));
    }
    if (start != bytes.size()) content.foreign.push_back(path + ": unterminated tail");
}

// Every expected identity found exactly once; returns the file of each.
std::map<std::string, std::string> expectEachOnce(const CContent& content, const std::vector<std::string>& tags,
                                                  int phases, int threads, int records) {
    std::map<std::string, std::string> where;
    size_t missing = 0, repeated = 0;
    std::string firstMissing;
    for (const std::string& tag : tags)
        for (int q = 0; q < phases; ++q)
            for (int t = 0; t < threads; ++t)
                for (int r = 0; r < records; ++r) {
                    const std::string id = NStressRecord::identity(tag, q, t, r);
                    const auto it = content.records.find(id);
                    if (it == content.records.end()) {
                        if (!missing++) firstMissing = id;
                    } else if (it->second.size() != 1) {
                        ++repeated;
                    } else {
                        where[id] = it->second[0];
                    }
                }
    EXPECT_EQ(0u, missing) << "first missing: " << firstMissing;
    EXPECT_EQ(0u, repeated);
    EXPECT_EQ(tags.size() * phases * threads * records, content.records.size()) << "records of no writer";
    EXPECT_TRUE(content.foreign.empty()) << content.foreign.size() << " foreign lines, first: "
                                         << (content.foreign.empty() ? "" : content.foreign[0]);
    return where;
}

std::vector<std::string> tagsOf(int processes) {
    std::vector<std::string> tags;
    for (int p = 0; p < processes; ++p) tags.push_back("P" + std::to_string(p));
    return tags;
}

uint64_t fileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

}  // namespace

// 4 processes x 4 threads, ~1.4 KB lines, 1 MiB limit: more than ten
// rotations, each racing the other processes' open handles.
TEST(ReliabilityFiles, ManyWritersAcrossManySizeRotations) {
    const int processes = 4, threads = 4, records = 700, filler = 950;
    CTempDir dir;
    const std::string log = dir.file("app.log");
    std::vector<std::unique_ptr<NTestSupport::CChildProcess>> writers;
    for (const std::string& tag : tagsOf(processes))
        writers.emplace_back(new NTestSupport::CChildProcess(writeCommand(log + "(1Mx50)", tag, threads, records, filler), dir.path()));
    for (size_t p = 0; p < writers.size(); ++p) EXPECT_EQ(0u, writers[p]->wait(240000)) << "writer " << p;

    const std::vector<std::string> files = NMurLogDecode::rotationSet(log);
    ASSERT_GE(files.size(), 11u) << "expected more than ten rotations";
    ASSERT_FALSE(NTestSupport::fileExists(log + ".049")) << "a backup may have been dropped";
    CContent content;
    for (const std::string& file : files) readInto(file, content);
    expectEachOnce(content, tagsOf(processes), 1, threads, records);
    // Each rotation leaves its notice as the first line of the emptied file,
    // so every file but the oldest backup holds exactly one.
    int notices = 0;
    for (const auto& entry : content.rotatedNotices) {
        EXPECT_EQ(1, entry.second) << entry.first;
        notices += entry.second;
    }
    EXPECT_EQ(static_cast<int>(files.size()) - 1, notices);
}

// Writers stay alive across four phases; between phases the live file's last
// write is moved to a past day, so the first record of the next phase, in
// whichever process, makes the dated copy. The fourth phase goes back to a
// day whose copy exists: its content is merged into that copy.
TEST(ReliabilityFiles, ManyWritersAcrossDayRotationsAndMerge) {
    const int processes = 4, threads = 4, records = 120, filler = 300, phases = 4;
    const struct {
        WORD year, month, day;
    } pastDays[phases] = {{0, 0, 0}, {2024, 1, 10}, {2024, 1, 11}, {2024, 1, 10}};
    CTempDir dir;
    const std::string log = dir.file("app.log");
    CPhaseControl control(uniqueName("day"), phases);
    std::vector<std::unique_ptr<NTestSupport::CChildProcess>> writers;
    for (const std::string& tag : tagsOf(processes))
        writers.emplace_back(
            new NTestSupport::CChildProcess(writeCommand(log + "(10DAY)", tag, threads, records, filler, &control, phases), dir.path()));
    for (int phase = 0; phase < phases; ++phase) {
        if (pastDays[phase].year) {
            ASSERT_TRUE(NTestSupport::setLastWriteDay(log, pastDays[phase].year, pastDays[phase].month,
                                                      pastDays[phase].day)) << log;
        }
        control.start(phase);
        ASSERT_TRUE(control.waitDone(processes, 120000)) << "phase " << phase;
    }
    for (size_t p = 0; p < writers.size(); ++p) EXPECT_EQ(0u, writers[p]->wait(60000)) << "writer " << p;

    const std::string jan10 = log + ".20240110", jan11 = log + ".20240111";
    EXPECT_EQ((std::vector<std::string>{jan10, jan11, log}), NMurLogDecode::rotationSet(log));
    CContent content;
    for (const std::string& file : NMurLogDecode::rotationSet(log)) readInto(file, content);
    const std::map<std::string, std::string> where =
        expectEachOnce(content, tagsOf(processes), phases, threads, records);
    const std::string expectedFile[phases] = {jan10, jan11, jan10, log};
    size_t misplaced = 0;
    for (const auto& entry : where) {
        const int phase = entry.first[entry.first.find(" Q") + 2] - '0';
        if (entry.second != expectedFile[phase]) ++misplaced;
    }
    EXPECT_EQ(0u, misplaced) << "records in the file of another day";
    EXPECT_EQ(1, content.rotatedNotices[log]) << "one rotation per day change, by one process only";
}

// A process takes the file's mutex and dies holding it while the writers wait:
// the next writer takes the abandoned mutex, and nothing is lost.
TEST(ReliabilityFiles, WriterKilledWhileHoldingTheFileMutex) {
    const int processes = 2, threads = 3, records = 200, filler = 200, phases = 3;
    CTempDir dir;
    const std::string log = dir.file("app.log");
    CPhaseControl control(uniqueName("hold"), phases);
    std::vector<std::unique_ptr<NTestSupport::CChildProcess>> writers;
    for (const std::string& tag : tagsOf(processes))
        writers.emplace_back(
            new NTestSupport::CChildProcess(writeCommand(log + "(1Mx20)", tag, threads, records, filler, &control, phases), dir.path()));
    control.start(0);
    ASSERT_TRUE(control.waitDone(processes, 60000));

    const std::string heldName = uniqueName("held");
    CScopedHandle held(CreateEventA(NULL, TRUE, FALSE, heldName.c_str()));
    NTestSupport::CChildProcess holder("\"" + writerPath() + "\" hold \"" + log + "\" " + heldName, dir.path());
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(held.get(), 30000)) << "the holder did not take the mutex";

    const uint64_t sizeWhileHeld = fileSize(log);
    control.start(1);
    EXPECT_FALSE(control.waitDone(1, 1500)) << "a writer wrote while the mutex was held";
    EXPECT_EQ(sizeWhileHeld, fileSize(log));
    ASSERT_TRUE(holder.running());
    holder.kill();
    ASSERT_TRUE(control.waitDone(processes, 60000)) << "writers blocked after the holder died";
    control.start(2);
    ASSERT_TRUE(control.waitDone(processes, 60000));
    for (size_t p = 0; p < writers.size(); ++p) EXPECT_EQ(0u, writers[p]->wait(60000)) << "writer " << p;

    CContent content;
    for (const std::string& file : NMurLogDecode::rotationSet(log)) readInto(file, content);
    expectEachOnce(content, tagsOf(processes), phases, threads, records);
}
