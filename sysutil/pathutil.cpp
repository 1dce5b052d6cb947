// pathutil (provisional: facility logger only).
#include "murlog/MurLog.h"

namespace {
const char s_murlogSourceFile[] = "pathutil";
MURLOG_DECLARE_FACILITY(s_logger, 5, "SysUtil.PathUtil", "pathutil", 14);
}  // namespace
