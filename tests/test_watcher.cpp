// The configuration watcher and reloads under load, through child processes.
#include <windows.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "murlog/ScopedHandle.h"
#include "tests/support/DecodedLog.h"
#include "tests/support/TestSupport.h"

namespace {

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) {
        if (!line.empty() && line[line.size() - 1] == '\r') line.erase(line.size() - 1);
        lines.push_back(line);
    }
    return lines;
}

// The archive attribute as the watcher sees it. Where the file system keeps
// none (Wine reports it set on every file), the probe emulates it with a
// flag file "<name>.archive", and so does this test.
class CArchive {
public:
    CArchive() {
        NTestSupport::CTempDir dir;
        const std::string probe = dir.file("probe");
        NTestSupport::writeFile(probe, "x");
        SetFileAttributesA(probe.c_str(), FILE_ATTRIBUTE_NORMAL);
        m_emulated = (GetFileAttributesA(probe.c_str()) & FILE_ATTRIBUTE_ARCHIVE) != 0;
        SetEnvironmentVariableA("WATCH_PROBE_EMULATE_ARCHIVE", m_emulated ? "1" : NULL);
    }
    void set(const std::string& path, bool on) const {
        if (m_emulated) {
            if (on)
                NTestSupport::writeFile(path + ".archive", "");
            else
                DeleteFileA((path + ".archive").c_str());
            return;
        }
        DWORD attributes = GetFileAttributesA(path.c_str());
        attributes = on ? (attributes | FILE_ATTRIBUTE_ARCHIVE) : (attributes & ~FILE_ATTRIBUTE_ARCHIVE);
        SetFileAttributesA(path.c_str(), attributes ? attributes : FILE_ATTRIBUTE_NORMAL);
    }
    bool isSet(const std::string& path) const {
        if (m_emulated) return NTestSupport::fileExists(path + ".archive");
        return (GetFileAttributesA(path.c_str()) & FILE_ATTRIBUTE_ARCHIVE) != 0;
    }

private:
    bool m_emulated;
};

void moveLastWriteBack(const std::string& path, int seconds) {
    HANDLE file = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              NULL, OPEN_EXISTING, 0, NULL);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER value;
    value.LowPart = now.dwLowDateTime;
    value.HighPart = now.dwHighDateTime;
    value.QuadPart -= static_cast<ULONGLONG>(seconds) * 10000000ULL;
    FILETIME past = {value.LowPart, value.HighPart};
    SetFileTime(file, NULL, NULL, &past);
    CloseHandle(file);
}

// The command of a probe copy started as Orvello.exe in a folder of its own.
std::string probeCommand(const NTestSupport::CTempDir& dir, const std::string& arguments) {
    const std::string exe = dir.file("Orvello.exe");
    NTestSupport::copyProgram(NTestSupport::windowsPath(WATCH_PROBE_EXE), exe);
    return "\"" + exe + "\" " + arguments;
}

bool waitForLineStarting(const std::string& file, const std::string& start, DWORD timeoutMs) {
    const DWORD end = GetTickCount() + timeoutMs;
    while (GetTickCount() < end) {
        for (const std::string& seen : linesOf(NTestSupport::readFile(file)))
            if (seen.compare(0, start.size(), start) == 0) return true;
        Sleep(50);
    }
    return false;
}

// The named events through which a test makes the watch probe poll now
// instead of waiting for the watcher's 5 s poll.
class CPollEvents {
public:
    CPollEvents() {
        static volatile LONG counter = 0;
        m_prefix = "Local\\orvello_watch_" + std::to_string(GetCurrentProcessId()) + "_" +
                   std::to_string(InterlockedIncrement(&counter)) + "_";
        m_poll.reset(CreateEventA(NULL, FALSE, FALSE, (m_prefix + "poll").c_str()));
        m_polled.reset(CreateEventA(NULL, FALSE, FALSE, (m_prefix + "polled").c_str()));
        m_quit.reset(CreateEventA(NULL, FALSE, FALSE, (m_prefix + "quit").c_str()));
    }
    const std::string& prefix() const { return m_prefix; }
    // The probe's line after one poll of the watcher.
    std::string poll(const std::string& out) {
        SetEvent(m_poll.get());
        if (WaitForSingleObject(m_polled.get(), 40000) != WAIT_OBJECT_0) return "no answer";
        std::string last;
        for (const std::string& line : linesOf(NTestSupport::readFile(out)))
            if (line.find("POLLED") != std::string::npos) last = line;
        return last;
    }
    void quit() { SetEvent(m_quit.get()); }

private:
    std::string m_prefix;
    NMurLogger::CScopedHandle m_poll;
    NMurLogger::CScopedHandle m_polled;
    NMurLogger::CScopedHandle m_quit;
};

}  // namespace

TEST(Watcher, ReloadsOnlyFilesWithTheArchiveAttributeClear) {
    NTestSupport::CTempDir dir;
    const std::string conf = dir.file("MurLog.conf");
    const std::string alias = dir.file("MurLog.alias");
    const std::string out = dir.file("watch.txt");
    const CArchive archive;
    NTestSupport::writeFile(conf, "Orvello.Orvello#INFO ASM:x\n");
    archive.set(conf, false);

    CPollEvents events;
    NTestSupport::CChildProcess probe(probeCommand(dir, "watch \"" + out + "\" " + events.prefix()), dir.path());
    ASSERT_TRUE(probe.started());
    // The first timed poll reloads a watched file even when it has not changed
    // (the level is read when the poll below has ended: the reload is counted
    // before it configures the loggers).
    ASSERT_TRUE(waitForLineStarting(out, "RELOAD 2 ", 12000));

    // Every later step is one poll made at once. The attribute is set before
    // each change, so a timed poll in between sees no more than that poll.
    // A change while the attribute is set goes unnoticed...
    archive.set(conf, true);
    NTestSupport::writeFile(conf, "Orvello.Orvello#ERROR ASM:x\n");
    EXPECT_EQ("POLLED 2 LEVEL 7", events.poll(out));
    // ...until the attribute is cleared.
    archive.set(conf, false);
    EXPECT_EQ("POLLED 3 LEVEL 4", events.poll(out));
    // A file last written long ago is reloaded once and then marked again;
    // two changed files in one poll give two reloads.
    moveLastWriteBack(conf, 600);
    archive.set(alias, true);
    NTestSupport::writeFile(alias, "LOGDIR_ C:\\Logs\\\n");
    archive.set(alias, false);
    EXPECT_EQ("POLLED 5 LEVEL 4", events.poll(out));
    EXPECT_TRUE(archive.isSet(conf));    // quiet for over 300 s: marked again
    EXPECT_FALSE(archive.isSet(alias));  // changed just now: still watched

    events.quit();
    EXPECT_EQ(0u, probe.wait(10000));
    const std::vector<std::string> lines = linesOf(NTestSupport::readFile(out));
    ASSERT_FALSE(lines.empty());
    // The stop event wakes the watcher at once, well within its 1000 ms wait.
    ASSERT_EQ(0u, lines.back().find("STOP ")) << lines.back();
    EXPECT_LT(atoi(lines.back().c_str() + 5), 1000);
}

// A reload that outlasts the 1000 ms stop wait at exit (its stream notices
// wait for a file mutex held elsewhere): the watcher must not go on to the
// next file, whose name, time and lock belong to a manager on its way out.
TEST(Watcher, ExitDuringAReloadLeavesTheWatcherNothingToTouch) {
    NTestSupport::CTempDir dir;
    NTestSupport::writeFile(dir.file("MurLog.conf"), "Orvello.Orvello#INFO held.log\n");
    NTestSupport::writeFile(dir.file("MurLog.defs"), "X\n");
    const std::string out = dir.file("exit.txt");
    NTestSupport::CChildProcess probe(probeCommand(dir, "exitinreload \"" + out + "\""), dir.path());
    ASSERT_TRUE(probe.started());
    EXPECT_EQ(0u, probe.wait(60000));
    EXPECT_EQ((std::vector<std::string>{"EXIT"}), linesOf(NTestSupport::readFile(out)));
}

TEST(Watcher, ReloadStormLosesNothingOutsideThePause) {
    NTestSupport::CTempDir dir;
    NTestSupport::writeFile(dir.file("MurLog.conf"), "Orvello.Orvello#INFO storm.log(NOLIMIT)\n");
    CArchive().set(dir.file("MurLog.conf"), true);  // only the storm's own reloads
    const std::string out = dir.file("storm.txt");
    const int threads = 4, records = 300, reloads = 25;
    const std::string arguments = "storm \"" + out + "\" " + std::to_string(threads) + " " +
                                  std::to_string(records) + " " + std::to_string(reloads);
    NTestSupport::CChildProcess probe(probeCommand(dir, arguments), dir.path());
    ASSERT_TRUE(probe.started());
    ASSERT_EQ(0u, probe.wait(180000));
    EXPECT_EQ("DONE", NTestSupport::readFile(out).substr(0, 4));

    const std::vector<std::string> lines = NTestSupport::decodedLogLinesMarked(dir.file("storm.log"));
    std::map<int, int> lastOfThread;
    int opened = 0, closed = 0, records_seen = 0;
    bool after = false;
    for (const std::string& line : lines) {
        ASSERT_EQ(std::string::npos, line.find("UNDECODABLE")) << line;
        if (line.find("Log File opened.") != std::string::npos) ++opened;
        if (line.find("Log File closed.") != std::string::npos) ++closed;
        if (line.find("after the storm") != std::string::npos) after = true;
        const size_t at = line.find(": T");
        if (at == std::string::npos) continue;
        int thread = -1, number = -1;
        ASSERT_EQ(2, sscanf(line.c_str() + at, ": T%d R%d", &thread, &number)) << line;
        // Each thread's records arrive in order and at most once.
        if (lastOfThread.count(thread)) {
            EXPECT_LT(lastOfThread[thread], number) << line;
        }
        lastOfThread[thread] = number;
        ++records_seen;
    }
    // Every reload closes and reopens the file stream; logging resumes after it.
    EXPECT_EQ(reloads + 1, opened);
    EXPECT_EQ(reloads + 1, closed);
    EXPECT_TRUE(after);
    EXPECT_EQ(static_cast<size_t>(threads), lastOfThread.size());
    EXPECT_GT(records_seen, 0);
}
