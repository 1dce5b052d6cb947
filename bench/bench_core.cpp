// Costs of the framework's per-call machinery: protected calls, profile and
// trace scopes, a disabled log statement and message formatting. Prints
// nanoseconds per operation; asserts nothing.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include <boost/format.hpp>
#include <boost/function.hpp>

#include "murlog/MurLog.h"
#include "murlog/Profiler.h"
#include "murlog/TryCatchImpl.h"

using namespace NMurLogger;

namespace {
const char s_murlogSourceFile[] = "bench_core";
CFacilityLogger s_logger("Bench.Core.Disabled", "bench_core", __LINE__);

// Volatile, so the compiler has to carry out each read and write of it; a benchmark body that ends
// in a store here cannot be optimised away.
volatile int s_sink = 0;
// Volatile so that the reference comparison in main loads the value on each iteration instead of
// being folded to a constant.
volatile int s_threshold = 3;

// The frequency is fetched on the first call and kept in the static, so later calls cost one
// counter read. The static is filled without a lock; here only main's thread gets to it.
double nowSeconds() {
    static LARGE_INTEGER frequency = {};
    if (!frequency.QuadPart) QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Nanoseconds per call of `body`, best of `runs` runs.
template <class Body>
double nanosecondsPerCall(int iterations, Body body, int runs = 3) {
    // Larger than any real figure, so the first run replaces it. With `runs` at 0 it would be
    // returned as it is.
    double best = 1e30;
    for (int run = 0; run < runs; ++run) {
        const double start = nowSeconds();
        for (int i = 0; i < iterations; ++i) body(i);
        // Seconds to nanoseconds, shared out over the calls: 0.05 s for 1,000,000 iterations is 50
        // ns. The cost of the loop itself is included, and `iterations` must not be 0.
        const double perCall = (nowSeconds() - start) * 1e9 / iterations;
        if (perCall < best) best = perCall;
    }
    return best;
}

void addToSink() { s_sink = s_sink + 1; }

const char kBenchBlock[] = "bench block";
const char kBenchFunction[] = "bench::traced";

// Kept out of line so that the measured cost is that of a real function with a tracer in it: the
// call, the tracer's construction, the store and the tracer's destruction.
__attribute__((noinline)) void tracedCall(int line) {
    CExceptionTracer tracer(kBenchFunction, line);
    s_sink = s_sink + 1;
}

// A `reference` of 0 means the row has nothing to be compared with and leaves the ratio out.
// Otherwise 30 ns against a reference of 10 ns prints x3.0.
void printRow(const char* what, double nanoseconds, double reference) {
    if (reference > 0)
        printf("  %-46s %10.1f ns   x%.1f\n", what, nanoseconds, nanoseconds / reference);
    else
        printf("  %-46s %10.1f ns\n", what, nanoseconds);
}

}  // namespace

int main() {
    const int kCalls = 1000000;

    printf("Protected calls and scopes (ns per operation)\n");
    const boost::function<void()> work(&addToSink);
    // The same boost::function is handed to TryCatch below, so the ratios of those rows show what
    // the protection adds to an indirect call. The lambdas capture it by reference, which keeps
    // copies of it out of the timings.
    const double bare = nanosecondsPerCall(kCalls, [&work](int) { work(); });
    CDummyTryCatchHandler dummy;
    static const std::string name("MurLog");
    const double tryCatch = nanosecondsPerCall(
        kCalls, [&work, &dummy](int) { TryCatch(work, dummy, name, false, false, false); });
    const double tryCatchCpp = nanosecondsPerCall(
        kCalls, [&work, &dummy](int) { TryCatch(work, dummy, name, false, false, true); });
    const boost::function<unsigned int()> valueWork = []() { return 7u; };
    // The result is dereferenced without a test, which relies on valueWork succeeding; it does
    // nothing but return 7. Adding it to the sink keeps the returned value in use.
    const double tryCatchRet = nanosecondsPerCall(kCalls, [&valueWork](int) {
        s_sink = s_sink + static_cast<int>(*TryCatchRet<unsigned int>(valueWork, name, false, false, true));
    });
    printRow("boost::function call (reference)", bare, 0);
    printRow("TryCatch, successful", tryCatch, bare);
    printRow("TryCatch with catchCpp, successful", tryCatchCpp, bare);
    printRow("TryCatchRet<unsigned int>, successful", tryCatchRet, bare);
    // The scope object lives for exactly one body call, so one figure covers its constructor and
    // destructor together.
    printRow("CProfileScope enter and leave",
             nanosecondsPerCall(kCalls, [](int) { CProfileScope scope(kBenchBlock); }), 0);
    printRow("CExceptionTracer scope", nanosecondsPerCall(kCalls, [](int i) { tracedCall(i); }), 0);

    printf("\nDisabled statement against a bare comparison (ns per statement)\n");
    // Ten times the usual iterations, 10,000,000 a run: a single comparison is so short that fewer
    // would leave the run's time small beside timer noise.
    const double comparison = nanosecondsPerCall(kCalls * 10, [](int i) {
        if (s_threshold >= LOG_DEBUG) s_sink = i;
    });
    // The message is built inside the macro's argument, so the cost of formatting shows in this
    // figure only if the macro evaluates that argument. The iteration count matches the
    // comparison's, which is the reference for the ratio.
    const double disabled = nanosecondsPerCall(kCalls * 10, [](int i) {
        MURLOG_DEBUG("bench", CLogFormat("value %d of %s") % i % "text");
    });
    printRow("integer comparison", comparison, 0);
    printRow("disabled MURLOG_DEBUG with two arguments", disabled, comparison);

    printf("\nThree-argument message \"%%d items in %%s at %%.2f\" (ns per message)\n");
    // The three bodies format the same text from the same values and read its first character into
    // the sink, so that the result counts as used. Keep them in step, or their ratios stop being
    // comparable.
    const auto snprintfBody = [](int i) {
        char text[128];
        _snprintf(text, sizeof text, "%d items in %s at %.2f", i, "basket", 2.5);
        s_sink = s_sink + text[0];
    };
    // The object is constructed inside the body, so its setup and destruction are paid for each
    // message, as with the boost::format object below.
    const auto logFormatBody = [](int i) {
        CLogFormat text("%d items in %s at %.2f");
        text % i % "basket" % 2.5;
        s_sink = s_sink + text.c_str()[0];
    };
    const auto boostFormatBody = [](int i) {
        const std::string text = (boost::format("%d items in %s at %.2f") % i % "basket" % 2.5).str();
        s_sink = s_sink + text[0];
    };
    // Short rounds in turns, best of each: the load of other processes on a
    // shared machine weighs on the message and its reference alike.
    const int kFormatRounds = 20;
    // With 20 rounds, each formatter gets 400,000 calls in all, in slices short enough for the
    // three to meet similar load.
    const int kFormatsPerRound = 20000;
    double snprintfNs = 1e30;
    double logFormatNs = 1e30;
    double boostFormatNs = 1e30;
    for (int round = 0; round < kFormatRounds; ++round) {
        // One run per turn, since the minimum over the rounds already picks the best. The default
        // of 3 would keep one formatter running three times before the next had its turn.
        snprintfNs = std::min(snprintfNs, nanosecondsPerCall(kFormatsPerRound, snprintfBody, 1));
        logFormatNs = std::min(logFormatNs, nanosecondsPerCall(kFormatsPerRound, logFormatBody, 1));
        boostFormatNs = std::min(boostFormatNs, nanosecondsPerCall(kFormatsPerRound, boostFormatBody, 1));
    }
    printRow("_snprintf (reference)", snprintfNs, 0);
    printRow("CLogFormat", logFormatNs, snprintfNs);
    printRow("boost::format", boostFormatNs, snprintfNs);
    return 0;
}
