// The virtual-machine verdict, worked out once per process.
#pragma once

namespace NMurSysUtil {

class CVirtualMachine {
public:
    static bool IsVirtualMachineRunning();
};

}  // namespace NMurSysUtil
