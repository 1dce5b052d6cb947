/*
 * Supplies the fixed table of facility rows that main hands to checkConfiguration.
 */
#include "Facilities.h"

namespace NMurLogCheck {

std::vector<NMurLogger::CCheckFacility> programFacilities() {
    // Names repeat: Profiler stands here twice, with 16 and 18, and the MBLK row between them
    // shares its second field. Row order is creation order, so keep it when adding one.
    static const NMurLogger::CCheckFacility kRows[] = {
        {"Orvello", "Orvello", 24},
        {"VirtualMachine", "VirtualMachine", 15},
        {"CPUINFO", "CPUInfo", 8},
        {"SysUtil.FileUtil", "fileutil", 18},
        {"SysUtil.PathUtil", "pathutil", 14},
        {"WMIUtil", "WMIUtil", 8},
        {"SysUtil.Threads", "Thread", 11},
        {"SysUtil.TimeUtil", "timeutil", 9},
        {"SysUtil.Misc", "misc", 11},
        {"SysUtil.Exception", "exception", 11},
        {"SysUtil.securityutil", "securityutil", 7},
        {"SysUtil.DataRegion", "dataregion", 9},
        {"Profiler", "Profiler", 16},
        {"MBLK", "Profiler", 17},
        {"Profiler", "Profiler", 18},
        {"MurLog.TryCatch", "TryCatch", 13},
        {"MurLog._sysutil", "_sysutil", 23},
        {"MurLog.MiniDump", "MiniDump", 15},
        {"MurLog.SymbolEngine", "SymbolEngine", 18},
        {"MurLog.DbgHelpLib", "DbgHelpLib", 12},
        {"MurLog.MurLogDefs", "MurLogDefs", 15},
    };
    // The row count, here 21, comes from the table's own size, so a new row needs no change here.
    return std::vector<NMurLogger::CCheckFacility>(kRows, kRows + sizeof kRows / sizeof kRows[0]);
}

}  // namespace NMurLogCheck
