// SymbolEngine (provisional: facility logger only).
#include "murlog/MurLog.h"

namespace {
const char s_murlogSourceFile[] = "SymbolEngine";
MURLOG_DECLARE_FACILITY(s_logger, 19, "MurLog.SymbolEngine", "SymbolEngine", 18);
}  // namespace
