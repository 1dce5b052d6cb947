// Where the calling thread last threw a C++ exception, and which of its
// exceptions are still on their way to a handler (see TryCatchThrowSite.cpp).
#pragma once

#include <windows.h>

namespace NMurLogger {
namespace NDetail {

struct CThrowSite {
    void* object;   // the thrown object, to tell a stale record from the current one
    void* address;  // return address of the throwing call
#if !defined(_WIN64)
    CONTEXT context;
    // Call sites at the throw (return addresses less one), innermost first:
    // by the time the guard catches the exception, the stack that context
    // describes is reused.
    static const unsigned int kFrames = 62;
    void* frames[kFrames];
    unsigned int frameCount;
#endif
    // The object thrown (or rethrown) last at each nesting depth of uncaught
    // exceptions: slot d - 1 for the throw that made the thread's count d.
    static const int kDepths = 8;
    void* inFlight[kDepths];
};

CThrowSite& currentThrowSite();

// The object of the exception the calling thread is handling, or null.
void* thrownObjectOfCurrentException();

// Ends the thread's uncaught exceptions above the given count, as a handler
// that catches and drops them would: their count goes back and their objects
// are destroyed. For a failure that abandons an unwinding throw at a guard.
void abandonThrowsAbove(int uncaughtCount);

}  // namespace NDetail
}  // namespace NMurLogger
