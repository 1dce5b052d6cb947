// Structured-exception guard for low-level probes (privileged instructions,
// processor identification): runs a routine and reports whether it faulted.
#pragma once

namespace NMurLogger {

// Runs work(context) under a guard whose filter accepts every structured
// exception. True when the routine returned normally; false when it faulted
// (execution then continues here, on the same thread).
bool RunUnderSehGuard(void (*work)(void*), void* context);

}  // namespace NMurLogger
