// DbgHelpLib (provisional: facility logger only).
#include "murlog/MurLog.h"

namespace {
const char s_murlogSourceFile[] = "DbgHelpLib";
MURLOG_DECLARE_FACILITY(s_logger, 20, "MurLog.DbgHelpLib", "DbgHelpLib", 12);
}  // namespace
