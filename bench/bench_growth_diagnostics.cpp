// Growth of the failure diagnostics against the number of threads in the
// process: 1, 10, 50, 100 and 200 idle threads (each blocked on an event)
// beside the measuring thread.
// - the mini-dump of a failure, as the exception handler writes it
//   (`WriteMiniDumpOfException`, the default type 4: with handle data), to a
//   file in a temporary folder;
// - the call stack of the failing thread, as the handler logs it: the symbol
//   handler set up, the walk with a line per frame, the handler cleaned up
//   (the handler logs the failing thread's stack only, never the others');
// - the walk alone, with the symbol handler kept.
// The points are measured in alternating rounds over one pool of threads that
// grows and shrinks (up, then down, then up), so a noisy spell falls on every
// point alike; each figure is the best of its rounds. Counts: 3 rounds;
// per point and round 1 dump, 1 call stack as logged, 20 walks; about
// 1.5 minutes under Wine at load average 1 to 2 (a dump takes seconds there).
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "bench/BenchSupport.h"
#include "bench/GrowthTable.h"
#include "murlog/MiniDump.h"
#include "murlog/ScopedHandle.h"
#include "murlog/SymbolEngine.h"
#include "tests/support/CapturedFailure.h"

using namespace NBench;
using NMurLogger::CScopedHandle;
using NMurLogger::CSymbolEngine;

namespace {

const unsigned kThreadCounts[] = {1, 10, 50, 100, 200};
const size_t kPoints = sizeof kThreadCounts / sizeof kThreadCounts[0];
const int kRounds = 3;
const int kDumps = 1;
const int kLoggedStacks = 1;
const int kWalks = 20;
const int32_t kDumpType = 4;  // the handler's default

// Threads blocked on an event of their own until they are let go.
class CIdleThreads {
public:
    ~CIdleThreads() { resize(0); }

    void resize(size_t count) {
        while (m_threads.size() < count) add();
        while (m_threads.size() > count) {
            SetEvent(m_threads.back()->m_release.get());
            WaitForSingleObject(m_threads.back()->m_thread.get(), INFINITE);
            m_threads.pop_back();
        }
    }

private:
    struct CThread {
        CScopedHandle m_release;
        CScopedHandle m_thread;
    };

    static DWORD WINAPI idle(void* release) {
        WaitForSingleObject(static_cast<HANDLE>(release), INFINITE);
        return 0;
    }

    void add() {
        std::unique_ptr<CThread> entry(new CThread);
        entry->m_release.reset(CreateEventA(NULL, TRUE, FALSE, NULL));
        // A small stack: 200 threads must not reserve 200 default stacks.
        entry->m_thread.reset(CreateThread(NULL, 64 * 1024, &idle, entry->m_release.get(),
                                           STACK_SIZE_PARAM_IS_A_RESERVATION, NULL));
        m_threads.push_back(std::move(entry));
    }

    std::vector<std::unique_ptr<CThread> > m_threads;
};

// The number of threads a dump file lists; 0 when it lists none or is no dump.
unsigned threadsInDump(const std::string& file) {
    typedef BOOL(WINAPI * CReadStream)(PVOID, ULONG, PMINIDUMP_DIRECTORY*, PVOID*, ULONG*);
    const HMODULE library = GetModuleHandleA("DbgHelp.dll");
    const CReadStream readStream = library ? reinterpret_cast<CReadStream>(reinterpret_cast<void*>(
                                                 GetProcAddress(library, "MiniDumpReadDumpStream")))
                                           : NULL;
    const CScopedHandle dump(
        CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL));
    if (!readStream || !dump.valid()) return 0;
    const CScopedHandle mapping(CreateFileMappingA(dump.get(), NULL, PAGE_READONLY, 0, 0, NULL));
    if (!mapping.valid()) return 0;
    void* const view = MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0);
    if (!view) return 0;
    PMINIDUMP_DIRECTORY entry = NULL;
    void* stream = NULL;
    ULONG size = 0;
    unsigned threads = 0;
    if (readStream(view, ThreadListStream, &entry, &stream, &size) && size >= sizeof(ULONG32))
        threads = static_cast<const MINIDUMP_THREAD_LIST*>(stream)->NumberOfThreads;
    UnmapViewOfFile(view);
    return threads;
}

// Seconds per dump; NaN when a dump failed. `threads`: what the last dump lists.
double dumpSeconds(const std::string& file, unsigned& threads) {
    NTestSupport::CCapturedFailure failure;
    CStopwatch watch;
    for (int i = 0; i < kDumps; ++i)
        if (!NMurLogger::WriteMiniDumpOfException(&failure.pointers, file, kDumpType)) return NAN;
    const double seconds = watch.elapsed() / kDumps;
    threads = threadsInDump(file);
    DeleteFileA(file.c_str());
    return seconds;
}

// A few frames deep, so that the walk has frames to go through.
__attribute__((noinline)) size_t walk(CSymbolEngine& engine, int depth) {
    if (depth > 0) return walk(engine, depth - 1) + 1;
    CONTEXT context;
    RtlCaptureContext(&context);
    return engine.GetCallStack(GetCurrentThread(), context).size();
}

size_t g_frames = 0;

// Seconds per call stack as the handler logs it: engine made, walk, engine gone.
double loggedStackSeconds() {
    CStopwatch watch;
    for (int i = 0; i < kLoggedStacks; ++i) {
        const boost::shared_ptr<CSymbolEngine> engine = CSymbolEngine::GetInstanceOfCurrentProcess();
        g_frames = walk(*engine, 4);
    }
    return watch.elapsed() / kLoggedStacks;
}

double walkSeconds(CSymbolEngine& engine) {
    CStopwatch watch;
    for (int i = 0; i < kWalks; ++i) g_frames = walk(engine, 4);
    return watch.elapsed() / kWalks;
}

struct CBest {
    CBest() : dump(INFINITY), loggedStack(INFINITY), walk(INFINITY), threadsInDump(0) {}
    double dump, loggedStack, walk;
    unsigned threadsInDump;
};

void keepBest(double& best, double seconds) {
    if (std::isnan(seconds) || std::isnan(best)) best = NAN;
    else best = std::min(best, seconds);
}

}  // namespace

int main() {
    const std::string folder = makeTempFolder("bench_growth_diagnostics");
    const std::string dumpFile = folder + "\\growth.dmp";
    std::vector<CBest> best(kPoints);
    {
        // Not counted: the first dump and the first symbol handler load the library and its data.
        unsigned threads = 0;
        dumpSeconds(dumpFile, threads);
        loggedStackSeconds();
        CIdleThreads idle;
        for (int round = 0; round < kRounds; ++round) {
            for (size_t step = 0; step < kPoints; ++step) {
                const size_t point = round % 2 == 0 ? step : kPoints - 1 - step;
                idle.resize(kThreadCounts[point]);
                keepBest(best[point].dump, dumpSeconds(dumpFile, best[point].threadsInDump));
                keepBest(best[point].loggedStack, loggedStackSeconds());
                // Held for the walks only: the next logged stack sets the handler up anew.
                const boost::shared_ptr<CSymbolEngine> engine = CSymbolEngine::GetInstanceOfCurrentProcess();
                keepBest(best[point].walk, walkSeconds(*engine));
            }
        }
    }
    removeFolder(folder);
    std::printf("failure diagnostics against idle threads in the process, best of %d rounds; %u frames per stack\n",
                kRounds, static_cast<unsigned>(g_frames));
    for (size_t i = 0; i < kPoints; ++i)
        std::printf("%s%u idle: %u", i == 0 ? "threads the dump lists: " : ", ", kThreadCounts[i],
                    best[i].threadsInDump);
    std::printf("\n");

    {
        CGrowthTable dump("diagnostics_minidump", "Mini-dump against idle threads", "idle threads",
                          "ms per dump", {"threads", "minidump"});
        for (size_t i = 0; i < kPoints; ++i) dump.row(kThreadCounts[i], {best[i].dump * 1000});
        // Per thread: what a thread adds to the dump of one. The dump's own
        // part is seconds under Wine, so the reference is the point below
        // the largest, where the threads' part stands out of that noise.
        const size_t reference = kPoints - 2, largest = kPoints - 1;
        const double perThreadAtReference =
            (best[reference].dump - best[0].dump) / (kThreadCounts[reference] - kThreadCounts[0]);
        const double perThreadAtLargest =
            (best[largest].dump - best[0].dump) / (kThreadCounts[largest] - kThreadCounts[0]);
        // A part below the noise leaves the curve flat, which is linear too.
        dump.note(flatnessNote("dump", kThreadCounts[0], best[0].dump, kThreadCounts[largest], best[largest].dump));
        if (perThreadAtReference > 0)
            dump.note(linearityNote("ms a thread adds", kThreadCounts[reference], perThreadAtReference * 1000,
                                    kThreadCounts[largest], perThreadAtLargest * 1000));
        else
            dump.note("ms a thread adds: below the noise, the dump with " +
                      CGrowthTable::number(kThreadCounts[reference]) + " threads took no longer than with 1");
    }
    {
        CGrowthTable stack("diagnostics_callstack", "Call stack of the failing thread against idle threads",
                           "idle threads", "ms per call stack", {"threads", "as_logged", "walk_only"});
        for (size_t i = 0; i < kPoints; ++i) stack.row(kThreadCounts[i], {best[i].loggedStack * 1000, best[i].walk * 1000});
        stack.note(flatnessNote("call stack as logged", kThreadCounts[0], best[0].loggedStack,
                                kThreadCounts[kPoints - 1], best[kPoints - 1].loggedStack));
        stack.note(flatnessNote("walk alone", kThreadCounts[0], best[0].walk, kThreadCounts[kPoints - 1],
                                best[kPoints - 1].walk));
    }
    return 0;
}
