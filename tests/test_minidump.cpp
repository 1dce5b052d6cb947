// Mini-dumps: file names, rotation, the dump file, and the settings of
// "MurLog.defs" through a probe program that fails in protected work.
#include <windows.h>
#include <dbghelp.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "murlog/MiniDump.h"
#include "murlog/MurLog.h"
#include "murlog/ScopedHandle.h"
#include "murlog/_sysutil.h"
#include "tests/support/CapturedFailure.h"
#include "tests/support/TestSupport.h"

using namespace NMurLogger;
using NTestSupport::CTempDir;

namespace {

const DWORD kAccessViolation = 0xC0000005;
const DWORD kNoException = 0;

// The exception code of a valid mini-dump's exception stream; 0 when the file
// is no mini-dump or has no exception stream.
DWORD exceptionCodeOfDump(const std::string& path) {
    const std::string data = NTestSupport::readFile(path);
    MINIDUMP_HEADER header;
    // Each read is preceded by a size check, and structures are copied out with memcpy because the
    // string's bytes need not be aligned for them. A truncated file thus gives 0 and no read past
    // the end.
    if (data.size() < sizeof header) return kNoException;
    memcpy(&header, data.data(), sizeof header);
    if (header.Signature != MINIDUMP_SIGNATURE) return kNoException;
    for (ULONG32 i = 0; i < header.NumberOfStreams; ++i) {
        MINIDUMP_DIRECTORY entry;
        const size_t at = header.StreamDirectoryRva + i * sizeof entry;
        if (at + sizeof entry > data.size()) return kNoException;
        memcpy(&entry, data.data() + at, sizeof entry);
        MINIDUMP_EXCEPTION_STREAM stream;
        // Passes over other streams, and over an exception stream whose data would reach beyond
        // the file.
        if (entry.StreamType != ExceptionStream || entry.Location.Rva + sizeof stream > data.size()) continue;
        memcpy(&stream, data.data() + entry.Location.Rva, sizeof stream);
        return stream.ExceptionRecord.ExceptionCode;
    }
    return kNoException;
}

// Returns only lines ended by a newline; text after the last one is dropped, so "a\nb" gives just
// "a".
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// Lists names without their folder and does not look into subfolders. A folder with no match, or
// one that does not exist, gives an empty set.
std::set<std::string> dumpFilesIn(const std::string& directory) {
    std::set<std::string> names;
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA((directory + "\\*.dmp").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do names.insert(found.cFileName);
    while (FindNextFileA(search, &found));
    FindClose(search);
    return names;
}

}  // namespace

TEST(DumpFiles, Names) {
    // Index 0 is the newest dump and has no suffix. Higher indexes are padded to three digits but
    // not cut, so 12 gives _012 and 1000 gives _1000.
    EXPECT_EQ("C:\\d\\a.dmp", GetDmpFileName("C:\\d\\a", 0));
    EXPECT_EQ("C:\\d\\a_001.dmp", GetDmpFileName("C:\\d\\a", 1));
    EXPECT_EQ("C:\\d\\a_012.dmp", GetDmpFileName("C:\\d\\a", 12));
    EXPECT_EQ("C:\\d\\a_1000.dmp", GetDmpFileName("C:\\d\\a", 1000));

    // Relative dump directories are resolved against the program's folder. The base name is the
    // program name plus an underscore and the given name; an empty name adds nothing, and a
    // trailing backslash is not doubled.
    const std::string here = NTestSupport::selfDirectory();
    struct CCase {
        std::string directory;
        const char* name;
        std::string expected;
    } const cases[] = {
        {".", "MurLog", here + "\\test_minidump_MurLog"},
        {"dumps", "MurLog", here + "\\dumps\\test_minidump_MurLog"},
        {"C:\\Dump Files", "MurLog", "C:\\Dump Files\\test_minidump_MurLog"},
        {"C:\\Dump Files\\", "", "C:\\Dump Files\\test_minidump"},
    };
    for (const CCase& c : cases) EXPECT_EQ(c.expected, GetDmpFileWOExt(c.directory, c.name)) << c.directory;
}

// Rotation frees index 0 by moving each file up one place, dropping what would pass the limit. The
// shift ends at the first free index: with files 0 and 2, file 0 moves to 1 and file 2 stays. A
// limit of 0 or less leaves everything untouched.
TEST(DumpFiles, Rotation) {
    typedef std::map<int, std::string> CFiles;  // index -> content
    struct CCase {
        const char* name;
        int32_t rotation;
        CFiles before;
        CFiles after;
    } const cases[] = {
        {"three full", 3, {{0, "a"}, {1, "b"}, {2, "c"}}, {{1, "a"}, {2, "b"}, {3, "c"}}},
        {"gap stops the shift", 3, {{0, "a"}, {2, "c"}}, {{1, "a"}, {2, "c"}}},
        {"oldest dropped", 3, {{0, "a"}, {1, "b"}, {2, "c"}, {3, "d"}}, {{1, "a"}, {2, "b"}, {3, "c"}}},
        {"one", 1, {{0, "a"}, {1, "b"}}, {{1, "a"}}},
        {"none present", 3, {}, {}},
        {"rotation 0 keeps the file", 0, {{0, "a"}}, {{0, "a"}}},
        {"negative rotation", -1, {{0, "a"}, {1, "b"}}, {{0, "a"}, {1, "b"}}},
    };
    for (const CCase& c : cases) {
        CTempDir dir;
        const std::string base = dir.file("Orvello_MurLog");
        for (const auto& file : c.before) NTestSupport::writeFile(GetDmpFileName(base, file.first), file.second);
        RotateDmpFiles(base, c.rotation);
        CFiles after;
        // Looks past the highest index the cases use, so that a file moved too far would show up
        // in the comparison.
        for (int index = 0; index <= 5; ++index)
            if (NTestSupport::fileExists(GetDmpFileName(base, index)))
                after[index] = NTestSupport::readFile(GetDmpFileName(base, index));
        EXPECT_EQ(c.after, after) << c.name;
    }
}

TEST(DumpFiles, WriterMakesAMiniDumpOrReportsWhy) {
    const boost::shared_ptr<NTestSupport::CRecordingStream> stream =
        boost::make_shared<NTestSupport::CRecordingStream>();
    CLogger* const logger = getFacilityLogger("MurLog.MiniDump", "", "test", 1, "", "", "");
    NTestSupport::attachTestGroup(logger, stream, LOG_DEBUG);
    CTempDir dir;
    NTestSupport::CCapturedFailure failure;
    const std::string written = dir.file("a.dmp");
    const std::string unreachable = dir.file("missing\\a.dmp");
    // Old content at the target shows that an existing file is replaced: the later check needs a
    // valid dump there.
    NTestSupport::writeFile(written, "old");
    EXPECT_TRUE(WriteMiniDumpOfException(&failure.pointers, written, 0));
    // The folder does not exist and is not created, so the writer has to return false and log the
    // failure.
    EXPECT_FALSE(WriteMiniDumpOfException(&failure.pointers, unreachable, 0));
    static_cast<CLoggerImpl*>(logger)->reset();

    EXPECT_EQ(kAccessViolation, exceptionCodeOfDump(written));
    const std::vector<std::string> expected = {
        "Write mini-dump file: [" + written + "] [0h]",
        "MiniDumpWriteDump() succeeded.",
        "Write mini-dump file: [" + unreachable + "] [0h]",
        "MiniDumpWriteDump() failed : [" + unreachable + "]",
    };
    EXPECT_EQ(expected, stream->messages());
}

namespace {

// A copy of the probe in a folder of its own, with "MurLog.defs" beside it.
class CProbe {
public:
    // Null definitions mean that no "MurLog.defs" is written. The first $DIR in the text becomes
    // the probe's own folder, which is known only once the temporary directory exists. Without
    // withPdb only the executable is copied.
    explicit CProbe(const char* definitions, bool withPdb = true) {
        if (withPdb)
            NTestSupport::copyProgram(DUMP_PROBE_EXE, exe());
        else
            NTestSupport::copyFile(DUMP_PROBE_EXE, exe());
        if (definitions) {
            std::string text = definitions;
            const size_t placeholder = text.find("$DIR");
            if (placeholder != std::string::npos) text.replace(placeholder, 4, m_dir.path());
            NTestSupport::writeFile(m_dir.file("MurLog.defs"), text);
        }
    }
    std::string exe() const { return m_dir.file("dump_probe.exe"); }
    const CTempDir& dir() const { return m_dir; }
    // Path and base name shared by the probe's dumps, to which GetDmpFileName adds the index and
    // extension.
    std::string base() const { return m_dir.file("dump_probe_MurLog"); }
    std::vector<std::string> messages() const { return linesOf(NTestSupport::readFile(messagesFile())); }

    // Runs the probe from another folder, so that relative settings cannot
    // lean on the working directory.
    NTestSupport::CProcessResult run(const std::string& name = std::string()) const {
        // The first argument is the file for the probe's log messages. The optional name refers to
        // the synchronisation objects of the two-process test.
        const std::string command = "\"" + exe() + "\" \"" + messagesFile() + "\"" + (name.empty() ? "" : " " + name);
        return NTestSupport::runProcess(command, m_elsewhere.path(), std::map<std::string, std::string>(), 300000);
    }

private:
    std::string messagesFile() const { return m_dir.file("messages.txt"); }

    CTempDir m_dir;
    CTempDir m_elsewhere;
};

const char kUnhandled[] = "Unhandled exception: Code [c0000005]";

// Requires the prefix at position 0; finding it later in the text is a failure.
void expectStartsWith(const std::string& prefix, const std::string& text) {
    EXPECT_EQ(0u, text.find(prefix)) << text;
}

}  // namespace

// Each probe initializes the symbol handler and dumps, which takes seconds
// under Wine: the cases run at once.
TEST(DumpSettings, DefinitionsDecideWhetherAndWhere) {
    // The key with the "MurLog." prefix wins over the plain one in both directions, which two of
    // the cases show by setting the keys to opposite values.
    struct CCase {
        const char* name;
        const char* definitions;  // null: no file
        const char* folder;       // made beside the probe, or null
        const char* dump;         // expected dump file relative to the probe, or null
        bool writeFails;
    } const cases[] = {
        {"no definitions file", NULL, NULL, NULL, false},
        {"plain key", "EnableMiniDump 1\nMiniDumpType 0\n", NULL, "dump_probe_MurLog.dmp", false},
        {"prefixed key disables", "EnableMiniDump 1\nMurLog.EnableMiniDump 0\nMiniDumpType 0\n", NULL, NULL,
         false},
        {"prefixed key enables, relative directory",
         "EnableMiniDump 0\nMurLog.EnableMiniDump 1\nMiniDumpType 0\nMiniDumpDir dumps\n", "dumps",
         "dumps\\dump_probe_MurLog.dmp", false},
        {"quoted directory with a blank", "EnableMiniDump 1\nMiniDumpType 0\nMiniDumpDir \"$DIR\\dump files\"\n",
         "dump files", "dump files\\dump_probe_MurLog.dmp", false},
        {"missing directory", "EnableMiniDump 1\nMiniDumpType 0\nMiniDumpDir missing\n", NULL,
         "missing\\dump_probe_MurLog.dmp", true},
    };
    const size_t count = sizeof cases / sizeof cases[0];
    std::vector<boost::shared_ptr<CProbe> > probes;
    // Sized in advance so that each thread writes to its own element and the vector does not move
    // while they run.
    std::vector<NTestSupport::CProcessResult> results(count);
    std::vector<std::thread> runs;
    for (size_t i = 0; i < count; ++i) {
        // All probes and their folders are made before the first thread starts, so the threads
        // read a list that no longer grows.
        probes.push_back(boost::make_shared<CProbe>(cases[i].definitions));
        if (cases[i].folder) CreateDirectoryA(probes[i]->dir().file(cases[i].folder).c_str(), NULL);
    }
    // The index is captured by value because the loop changes it while earlier threads are still
    // running; the shared lists are captured by reference.
    for (size_t i = 0; i < count; ++i) runs.emplace_back([&, i]() { results[i] = probes[i]->run(); });
    for (std::thread& run : runs) run.join();

    for (size_t i = 0; i < count; ++i) {
        const CCase& c = cases[i];
        const CProbe& probe = *probes[i];
        SCOPED_TRACE(c.name);
        // The probe ends normally in every case, even when the dump could not be written.
        EXPECT_EQ(0u, results[i].exitCode);
        const std::vector<std::string> messages = probe.messages();
        ASSERT_FALSE(messages.empty());
        expectStartsWith(kUnhandled, messages[0]);
        // With dumps disabled the call stack comes directly after the exception message, at index
        // 1 instead of 3.
        if (!c.dump) {
            EXPECT_TRUE(dumpFilesIn(probe.dir().path()).empty());
            ASSERT_GE(messages.size(), 2u);
            expectStartsWith("CallStack[", messages[1]);
            continue;
        }
        const std::string dump = probe.dir().file(c.dump);
        ASSERT_GE(messages.size(), 4u);
        EXPECT_EQ("Write mini-dump file: [" + dump + "] [0h]", messages[1]);
        // A failed write adds a second message for the logger, and this case ends before the check
        // for a dump file.
        if (c.writeFails) {
            EXPECT_EQ("MiniDumpWriteDump() failed : [" + dump + "]", messages[2]);
            EXPECT_EQ("Failed to write a mini-dump : [MurLog]", messages[3]);
            continue;
        }
        EXPECT_EQ("MiniDumpWriteDump() succeeded.", messages[2]);
        EXPECT_EQ(kAccessViolation, exceptionCodeOfDump(dump));
        expectStartsWith("CallStack[", messages[3]);
    }

    // The call stack follows the dump and names the failing functions, innermost first.
    const std::vector<std::string> messages = probes[1]->messages();
    ASSERT_GE(messages.size(), 6u);
    const char* const functions[] = {"probeInner", "probeMiddle", "probeOuter"};
    for (size_t i = 0; i < 3; ++i)
        EXPECT_NE(std::string::npos, messages[3 + i].find(std::string(" : ") + functions[i] + " + "))
            << messages[3 + i];
}

// The image carries no symbols of its own: the function names come from the
// PDB beside the program (found from another working folder), and a copy
// without it names the module only.
TEST(CallStackSymbols, ComeFromThePdbBesideTheProgram) {
    // Neither copy has a definitions file, so no dump lines appear and the call stack starts at
    // index 1.
    const CProbe withPdb(NULL), withoutPdb(NULL, false);
    NTestSupport::CProcessResult results[2];
    std::thread other([&]() { results[1] = withoutPdb.run(); });
    results[0] = withPdb.run();
    other.join();
    EXPECT_EQ(0u, results[0].exitCode);
    EXPECT_EQ(0u, results[1].exitCode);

    const std::vector<std::string> named = withPdb.messages(), bare = withoutPdb.messages();
    ASSERT_GE(named.size(), 4u);
    const char* const functions[] = {"probeInner", "probeMiddle", "probeOuter"};
    for (size_t i = 0; i < 3; ++i)
        EXPECT_NE(std::string::npos, named[1 + i].find(std::string(" : ") + functions[i] + " + ")) << named[1 + i];
    ASSERT_GE(bare.size(), 4u);
    for (size_t i = 1; i < 4; ++i) {
        expectStartsWith("CallStack[", bare[i]);
        // An offset after " + " appears together with a function name, so its absence shows that
        // no name was found.
        EXPECT_EQ(std::string::npos, bare[i].find(" + ")) << bare[i];
        EXPECT_NE(std::string::npos, bare[i].find(" : dump_probe.exe (")) << bare[i];
    }
}

TEST(DumpSettings, TwoProcessesDumpingToOneBaseBothKeepTheirDumps) {
    CProbe probe("EnableMiniDump 1\nMiniDumpType 0\n");
    // The process id keeps the object names apart from those of another test run at the same time.
    const std::string name = "dump_probe_" + std::to_string(GetCurrentProcessId());
    // Starts at 0 with a maximum of 2, one count for each probe that reports ready.
    CScopedHandle ready(CreateSemaphoreA(NULL, 0, 2, (name + "_ready").c_str()));
    // Manual reset, so that a single SetEvent releases both probes at once.
    CScopedHandle start(CreateEventA(NULL, TRUE, FALSE, (name + "_start").c_str()));
    ASSERT_TRUE(ready.valid() && start.valid());
    NTestSupport::CProcessResult results[2];
    std::thread first([&]() { results[0] = probe.run(name); });
    std::thread second([&]() { results[1] = probe.run(name); });
    const bool bothReady = WaitForSingleObject(ready.get(), 120000) == WAIT_OBJECT_0 &&
                           WaitForSingleObject(ready.get(), 120000) == WAIT_OBJECT_0;
    // Set even when a probe did not report, and checked only after both joins: returning from a
    // failed ASSERT with a running std::thread object would terminate the test program.
    SetEvent(start.get());
    first.join();
    second.join();
    ASSERT_TRUE(bothReady);
    EXPECT_EQ(0u, results[0].exitCode);
    EXPECT_EQ(0u, results[1].exitCode);
    // Whichever process dumps second moves the first dump to _001. Valid exception data in both
    // files shows that neither overwrote the other.
    const std::set<std::string> expected = {"dump_probe_MurLog.dmp", "dump_probe_MurLog_001.dmp"};
    EXPECT_EQ(expected, dumpFilesIn(probe.dir().path()));
    EXPECT_EQ(kAccessViolation, exceptionCodeOfDump(GetDmpFileName(probe.base(), 0)));
    EXPECT_EQ(kAccessViolation, exceptionCodeOfDump(GetDmpFileName(probe.base(), 1)));
}

// Any process of any user can hold the machine-wide dump lock: a failing call
// waits for it a bounded time, then goes on without the dump and says why.
TEST(DumpSettings, HeldDumpLockDelaysTheFailureByAtMostTheBound) {
    CProbe probe("EnableMiniDump 1\nMiniDumpType 0\n");
    std::string lockName = probe.base();
    // Kernel object names allow a backslash only after the namespace prefix, so those of the path
    // become slashes: C:\t\dump_probe_MurLog gives Global\C:/t/dump_probe_MurLog. The probe must
    // arrive at the same name for the test to block it.
    std::replace(lockName.begin(), lockName.end(), '\\', '/');
    lockName = "Global\\" + lockName;
    // TRUE makes this thread the owner from the start. It keeps the mutex for the whole probe run
    // and has to release it itself, since ownership belongs to a thread.
    CScopedHandle held(CreateMutexA(NULL, TRUE, lockName.c_str()));
    ASSERT_TRUE(held.valid());
    const ULONGLONG started = GetTickCount64();
    const NTestSupport::CProcessResult result = probe.run();
    const ULONGLONG elapsedSeconds = (GetTickCount64() - started) / 1000;
    ReleaseMutex(held.get());
    ASSERT_TRUE(result.started);
    ASSERT_FALSE(result.timedOut) << "the failing call waited for the lock without end";
    EXPECT_EQ(0u, result.exitCode);
    // Whole seconds are rounded down, so a wait ending just short of 60 seconds counts as 59. The
    // upper bound leaves time for starting the probe and for the call stack.
    EXPECT_GE(elapsedSeconds, 59u);
    EXPECT_LT(elapsedSeconds, 180u);
    const std::vector<std::string> messages = probe.messages();
    ASSERT_GE(messages.size(), 4u);
    expectStartsWith(kUnhandled, messages[0]);
    // The skipped dump is reported with the lock's name, then as a failed dump, and the call stack
    // still follows.
    EXPECT_EQ("Mini-dump skipped: the dump lock " + lockName + " was not free within 60 s", messages[1]);
    EXPECT_EQ("Failed to write a mini-dump : [MurLog]", messages[2]);
    expectStartsWith("CallStack[", messages[3]);
    EXPECT_TRUE(dumpFilesIn(probe.dir().path()).empty());
}
