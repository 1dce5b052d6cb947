// WMIUtil (provisional: facility logger only).
#include "murlog/MurLog.h"

namespace {
const char s_murlogSourceFile[] = "WMIUtil";
MURLOG_DECLARE_FACILITY(s_logger, 6, "WMIUtil", "WMIUtil", 8);
}  // namespace
