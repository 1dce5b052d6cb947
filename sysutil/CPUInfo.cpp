// CPUInfo (provisional: facility logger only).
#include "murlog/MurLog.h"

namespace {
const char s_murlogSourceFile[] = "CPUInfo";
MURLOG_DECLARE_FACILITY(s_logger, 3, "CPUINFO", "CPUInfo", 8);
}  // namespace
