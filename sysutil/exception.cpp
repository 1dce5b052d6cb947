// Exception utilities of the system utility library. This program writes nothing
// through this module's logger; it is created and registered with the others.
#include "murlog/MurLog.h"

namespace {
MURLOG_DECLARE_FACILITY(s_logger, 10, "SysUtil.Exception", "exception", 11);
}  // namespace
