// TryCatch (provisional: facility logger only).
#include "murlog/MurLog.h"

namespace {
const char s_murlogSourceFile[] = "TryCatch";
MURLOG_DECLARE_FACILITY(s_logger, 16, "MurLog.TryCatch", "TryCatch", 13);
}  // namespace
