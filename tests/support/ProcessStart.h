// Starting child processes under Wine. Header-only: the box runner links
// nothing else of the test support.
#pragma once

#include <windows.h>

#include <cstdio>

namespace NTestSupport {

// Calls `start` (one CreateProcess call, true when it started the program)
// again, three attempts in all, while it fails with ERROR_INTERNAL_ERROR: Wine
// reports that when the child ended inside Wine's own process set-up without
// an exit code, which a loaded machine shows now and then with any program.
// Every other failure is returned at once, its code kept as the last error.
// Each failure is written to the standard error with its code and what was
// started, so a run shows what happened and how often.
template <typename TStart>
bool startProcessRetrying(const char* what, TStart start) {
    const int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        if (start()) return true;
        const DWORD error = GetLastError();
        fprintf(stderr, "starting %s failed (attempt %d): error %lu\n", what, attempt,
                static_cast<unsigned long>(error));
        if (error != ERROR_INTERNAL_ERROR || attempt == kAttempts) {
            SetLastError(error);
            return false;
        }
    }
}

}  // namespace NTestSupport
