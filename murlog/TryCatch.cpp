// TryCatch (provisional: facility logger only).
#include "murlog/MurLog.h"

namespace {
const char s_murlogSourceFile[] = "TryCatch";
MURLOG_DECLARE_FACILITY(s_logger, 16, "MurLog.TryCatch", "TryCatch", 13);
}  // namespace

#include "murlog/SehGuard.h"

namespace NMurLogger {
// Provisional: no guard yet.
bool RunUnderSehGuard(void (*work)(void*), void* context) {
    work(context);
    return true;
}
}  // namespace NMurLogger
