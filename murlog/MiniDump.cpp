// MiniDump (provisional: facility logger only).
#include "murlog/MurLog.h"

namespace {
const char s_murlogSourceFile[] = "MiniDump";
MURLOG_DECLARE_FACILITY(s_logger, 18, "MurLog.MiniDump", "MiniDump", 15);
}  // namespace
