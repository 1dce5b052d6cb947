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
using NTestSupport::endsWith;
using NTestSupport::fileSize;

namespace {

const char* const kNotices[] = {"LOGGER: Log File opened.", "LOGGER: Log File closed.",
                                "LOGGER: log have been rotated."};
const char kRotated[] = "LOGGER: log have been rotated.";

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

// `days`: the day of each phase (YYYYMMDD, separated by commas), or none.
std::string writeCommand(const std::string& stream, const std::string& tag, int threads, int records, int filler,
                         const CPhaseControl* control = nullptr, int phases = 1, const std::string& days = "") {
    std::string command = "\"" + writerPath() + "\" write \"" + stream + "\" " + tag + " " +
                          std::to_string(threads) + " " + std::to_string(records) + " " + std::to_string(filler);
    if (control) command += " " + std::to_string(phases) + " " + control->name();
    if (!days.empty()) command += " " + days;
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

typedef std::vector<std::unique_ptr<NTestSupport::CChildProcess>> CWriters;

// One writer process per tag P0, P1, ..., each running command(tag).
template <typename CCommand>
CWriters startWriters(int processes, const std::string& directory, CCommand command) {
    CWriters writers;
    for (const std::string& tag : tagsOf(processes))
        writers.emplace_back(new NTestSupport::CChildProcess(command(tag), directory));
    return writers;
}

// Records of the writers P0, P1, ... in the phases [first, last] that the content lacks.
size_t countMissing(const CContent& content, int processes, int first, int last, int threads, int records) {
    size_t missing = 0;
    for (const std::string& tag : tagsOf(processes))
        for (int q = first; q <= last; ++q)
            for (int t = 0; t < threads; ++t)
                for (int r = 0; r < records; ++r)
                    if (!content.records.count(NStressRecord::identity(tag, q, t, r))) ++missing;
    return missing;
}

}  // namespace

// 4 processes x 4 threads, ~1.4 KB lines, 1 MiB limit: more than ten
// rotations, each racing the other processes' open handles.
TEST(ReliabilityFiles, ManyWritersAcrossManySizeRotations) {
    const int processes = 4, threads = 4, records = 700, filler = 950;
    CTempDir dir;
    const std::string log = dir.file("app.log");
    const CWriters writers = startWriters(processes, dir.path(), [&](const std::string& tag) {
        return writeCommand(log + "(1Mx50)", tag, threads, records, filler);
    });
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

// Writers stay alive across four phases, each on a day of its own (their
// clocks read it); between phases the live file's last write is set to the
// day that ends, so the first record of the next phase, in whichever process,
// makes the dated copy, and every other process goes on in the emptied file.
// The second day's copy exists already (another process made it): its
// content is merged into it.
TEST(ReliabilityFiles, ManyWritersAcrossDayRotationsAndMerge) {
    const int processes = 4, threads = 4, records = 120, filler = 300, phases = 4;
    const struct {
        WORD year, month, day;
    } days[phases] = {{2024, 1, 10}, {2024, 1, 11}, {2024, 1, 12}, {2024, 1, 13}};
    CTempDir dir;
    const std::string log = dir.file("app.log");
    const std::string jan10 = log + ".20240110", jan11 = log + ".20240111", jan12 = log + ".20240112";
    NTestSupport::writeFile(jan11, "");
    CPhaseControl control(uniqueName("day"), phases);
    const CWriters writers = startWriters(processes, dir.path(), [&](const std::string& tag) {
        return writeCommand(log + "(10DAY)", tag, threads, records, filler, &control, phases,
                            "20240110,20240111,20240112,20240113");
    });
    for (int phase = 0; phase < phases; ++phase) {
        if (phase > 0) {
            ASSERT_TRUE(NTestSupport::setLastWriteDay(log, days[phase - 1].year, days[phase - 1].month,
                                                      days[phase - 1].day)) << log;
        }
        control.start(phase);
        ASSERT_TRUE(control.waitDone(processes, 120000)) << "phase " << phase;
    }
    for (size_t p = 0; p < writers.size(); ++p) EXPECT_EQ(0u, writers[p]->wait(60000)) << "writer " << p;

    EXPECT_EQ((std::vector<std::string>{jan10, jan11, jan12, log}), NMurLogDecode::rotationSet(log));
    CContent content;
    for (const std::string& file : NMurLogDecode::rotationSet(log)) readInto(file, content);
    const std::map<std::string, std::string> where =
        expectEachOnce(content, tagsOf(processes), phases, threads, records);
    const std::string expectedFile[phases] = {jan10, jan11, jan12, log};
    size_t misplaced = 0;
    for (const auto& entry : where) {
        const int phase = entry.first[entry.first.find(" Q") + 2] - '0';
        if (entry.second != expectedFile[phase]) ++misplaced;
    }
    EXPECT_EQ(0u, misplaced) << "records in the file of another day";
    // One rotation per change of day, by one process only: its notice starts
    // the content of each later day.
    EXPECT_EQ(0, content.rotatedNotices[jan10]);
    for (const std::string& file : {jan11, jan12, log}) EXPECT_EQ(1, content.rotatedNotices[file]) << file;
}

// With a day's size limit passed, every process is suspended; on the next
// day one of them rotates, and all of them write again.
TEST(ReliabilityFiles, DaySizeLimitResumesEveryProcess) {
    const int processes = 3, threads = 2, records = 80, filler = 1000, phases = 3;
    CTempDir dir;
    const std::string log = dir.file("app.log");
    CPhaseControl control(uniqueName("limit"), phases);
    const CWriters writers = startWriters(processes, dir.path(), [&](const std::string& tag) {
        return writeCommand(log + "(3DAY,1M)", tag, threads, records, filler, &control, phases,
                            "20240110,20240110,20240111");
    });
    // About 0.7 MB a phase: the second phase passes the limit, every process
    // has records dropped, and the third, a day later, fits.
    for (int phase = 0; phase < phases; ++phase) {
        if (phase == 2) {
            ASSERT_TRUE(NTestSupport::setLastWriteDay(log, 2024, 1, 10));
        }
        control.start(phase);
        ASSERT_TRUE(control.waitDone(processes, 120000)) << "phase " << phase;
    }
    for (size_t p = 0; p < writers.size(); ++p) EXPECT_EQ(0u, writers[p]->wait(60000)) << "writer " << p;

    const std::string jan10 = log + ".20240110";
    EXPECT_GT(fileSize(jan10), 1048576u);
    EXPECT_LT(fileSize(jan10), 1048576u + 2000) << "past the limit goes one record, no more";
    CContent content;
    readInto(log, content);
    EXPECT_EQ(0u, countMissing(content, processes, 2, 2, threads, records))
        << "records of the next day that a suspended process dropped";
    EXPECT_TRUE(content.foreign.empty());
}

// A process takes the file's mutex and dies holding it while the writers wait:
// the next writer takes the abandoned mutex, and nothing is lost.
TEST(ReliabilityFiles, WriterKilledWhileHoldingTheFileMutex) {
    const int processes = 2, threads = 3, records = 200, filler = 200, phases = 3;
    CTempDir dir;
    const std::string log = dir.file("app.log");
    CPhaseControl control(uniqueName("hold"), phases);
    const CWriters writers = startWriters(processes, dir.path(), [&](const std::string& tag) {
        return writeCommand(log + "(1Mx20)", tag, threads, records, filler, &control, phases);
    });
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

// A writer is killed while its rotation copies the live file (the copy under
// its temporary name exists), again and again while other writers wait for
// the lock. They take the abandoned lock, lose nothing they were told was
// written, and every line of every file decodes; the next rotation replaces
// the half-made copy. (A kill between the copy taking the name .000 and the
// live file being emptied would leave records in two files: duplicates are
// allowed, losses are not.)
TEST(ReliabilityFiles, WriterKilledInTheMiddleOfARotation) {
    const int processes = 2, threads = 2, records = 150, filler = 200, rounds = 5;
    CTempDir dir;
    const std::string log = dir.file("app.log");
    const std::string stream = log + "(2Mx30)";
    const std::string temporary = NMurLogger::CLogStream_file::temporaryCopyName(log);
    auto temporaryExists = [&] { return GetFileAttributesA(temporary.c_str()) != INVALID_FILE_ATTRIBUTES; };
    CPhaseControl control(uniqueName("kill"), rounds);
    const CWriters writers = startWriters(processes, dir.path(), [&](const std::string& tag) {
        return writeCommand(stream, tag, threads, records, filler, &control, rounds);
    });

    int caught = 0;
    for (int round = 0; round < rounds; ++round) {
        // Large records: the victim passes the limit every 50 or so.
        NTestSupport::CChildProcess victim(writeCommand(stream, "V" + std::to_string(round), 1, 100000, 30000),
                                           dir.path());
        control.start(round);
        const DWORD start = GetTickCount();
        bool stale = temporaryExists();  // left by the last kill: the next rotation must replace it
        bool seen = false;
        while (!seen && victim.running() && GetTickCount() - start < 60000) {
            if (stale)
                stale = temporaryExists();
            else
                seen = temporaryExists();
            Sleep(0);
        }
        victim.kill();
        EXPECT_FALSE(stale) << "round " << round << ": the half-made copy was never replaced";
        if (seen) ++caught;
        ASSERT_TRUE(control.waitDone(processes, 120000)) << "round " << round;
    }
    for (size_t p = 0; p < writers.size(); ++p) EXPECT_EQ(0u, writers[p]->wait(60000)) << "writer " << p;
    EXPECT_GE(caught, 1) << "no kill fell into a rotation";

    CContent content;
    for (const std::string& file : NMurLogDecode::rotationSet(log)) readInto(file, content);
    EXPECT_TRUE(content.foreign.empty()) << content.foreign.size() << " foreign lines, first: "
                                         << (content.foreign.empty() ? "" : content.foreign[0]);
    EXPECT_EQ(0u, countMissing(content, processes, 0, rounds - 1, threads, records));
}
