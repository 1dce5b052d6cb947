// fileutil (provisional: facility logger only).
#include "murlog/MurLog.h"

namespace {
const char s_murlogSourceFile[] = "fileutil";
MURLOG_DECLARE_FACILITY(s_logger, 4, "SysUtil.FileUtil", "fileutil", 18);
}  // namespace
