// Protected work that faults on many threads at once with mini-dumps
// enabled: every fault logged, every dump written and valid, the process alive.
#include <windows.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/DecodedLog.h"
#include "tests/support/TestSupport.h"

namespace {

// Returns bare names without the folder, in whatever order the system lists them, and leaves out
// subfolders. A folder that cannot be searched gives an empty list, just like an empty one.
std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return names;
    // FindFirstFileA has already filled in the first entry, so it must be handled before
    // FindNextFileA overwrites it.
    do {
        if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(entry.cFileName);
    } while (FindNextFileA(search, &entry));
    FindClose(search);
    return names;
}

}  // namespace

TEST(ReliabilityDumps, FaultsOnManyThreadsAtOnce) {
    const int threads = 4;  // each dump takes ~25 s under Wine, one after the other
    NTestSupport::CTempDir dir;
    const std::string exe = dir.file("Faulter.exe");
    // The copy's name matters: the facility in MurLog.conf and the expected dump names both begin
    // with "Faulter".
    ASSERT_TRUE(NTestSupport::copyProgram(NTestSupport::selfDirectory() + "\\fault_worker.exe", exe));
    ASSERT_TRUE(CreateDirectoryA(dir.file("dumps").c_str(), NULL));
    NTestSupport::writeFile(dir.file("MurLog.conf"), "Faulter.MurLog.TryCatch#FATAL faults.log(NOLIMIT)\n");
    NTestSupport::writeFile(dir.file("MurLog.defs"),
                            "EnableMiniDump 1\nMiniDumpType 0\nMiniDumpDir dumps\nMiniDumpRotation 20\n");

    // Four dumps of about 25 s, one after the other, need some 100 s of the 330 s allowed. The
    // limit has to grow with the thread count: 14 threads would need about 350 s.
    const NTestSupport::CProcessResult result =
        NTestSupport::runProcess("\"" + exe + "\" " + std::to_string(threads), dir.path(), {}, 330000);
    ASSERT_TRUE(result.started);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(0u, result.exitCode) << "every protected call returns, the process lives on";

    int faults = 0, dumpFailures = 0;
    // Faults and failed dumps are counted apart, so a fault that was logged but left no dump can
    // be told from one that was never logged.
    for (const std::string& line : NTestSupport::decodedLogLines(dir.file("faults.log"))) {
        if (line.find("Unhandled exception: Code [c0000005]") != std::string::npos) ++faults;
        if (line.find("Failed to write a mini-dump") != std::string::npos) ++dumpFailures;
    }
    EXPECT_EQ(threads, faults);
    EXPECT_EQ(0, dumpFailures);

    const std::vector<std::string> dumps = filesIn(dir.file("dumps"));
    EXPECT_EQ(static_cast<size_t>(threads), dumps.size());
    // The first dump has no number and the later ones count from 1, so four threads give
    // Faulter_MurLog.dmp and _001 to _003.
    std::set<std::string> expected = {"Faulter_MurLog.dmp"};
    for (int i = 1; i < threads; ++i) {
        char name[64];
        snprintf(name, sizeof name, "Faulter_MurLog_%03d.dmp", i);
        expected.insert(name);
    }
    EXPECT_EQ(expected, std::set<std::string>(dumps.begin(), dumps.end()));
    for (const std::string& name : dumps) {
        const std::string bytes = NTestSupport::readFile(dir.file("dumps") + "\\" + name);
        EXPECT_GT(bytes.size(), 32u) << name;
        // "MDMP" is the signature that opens a mini-dump file. On an empty file substr gives an
        // empty string, so the check fails with the file's name and the loop goes on.
        EXPECT_EQ("MDMP", bytes.substr(0, 4)) << name;
    }
}
