// VirtualMachine (provisional: facility logger only).
#include "murlog/MurLog.h"

namespace {
const char s_murlogSourceFile[] = "VirtualMachine";
MURLOG_DECLARE_FACILITY(s_logger, 2, "VirtualMachine", "VirtualMachine", 15);
}  // namespace

#include "sysutil/VirtualMachine.h"

namespace NMurSysUtil {
bool CVirtualMachine::IsVirtualMachineRunning() { return false; }
}  // namespace NMurSysUtil
