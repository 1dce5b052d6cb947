// MurLogDefs (provisional: facility logger only).
#include "murlog/MurLog.h"

namespace {
const char s_murlogSourceFile[] = "MurLogDefs";
MURLOG_DECLARE_FACILITY(s_logger, 21, "MurLog.MurLogDefs", "MurLogDefs", 15);
}  // namespace
