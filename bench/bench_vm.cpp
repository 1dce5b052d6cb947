// Figures: milliseconds of the first virtual-machine verdict (every probe of
// this machine, COM set up as the launcher does) and nanoseconds of a cached
// verdict read.
#include <windows.h>
#include <objbase.h>

#include <cstdio>

#include "bench/BenchSupport.h"
#include "sysutil/VirtualMachine.h"

using NBench::seconds;

int main() {
    if (FAILED(CoInitializeEx(NULL, COINIT_APARTMENTTHREADED))) return 1;
    CoInitializeSecurity(NULL, -1, NULL, NULL, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE, NULL,
                         EOAC_NONE, NULL);

    LARGE_INTEGER start, end;
    QueryPerformanceCounter(&start);
    const bool verdict = NMurSysUtil::CVirtualMachine::IsVirtualMachineRunning();
    QueryPerformanceCounter(&end);
    std::printf("first verdict (%s): %.2f ms\n", verdict ? "true" : "false", seconds(start, end) * 1e3);

    const int kCalls = 1000000;
    int trueCount = 0;
    QueryPerformanceCounter(&start);
    for (int i = 0; i < kCalls; ++i) trueCount += NMurSysUtil::CVirtualMachine::IsVirtualMachineRunning();
    QueryPerformanceCounter(&end);
    std::printf("cached verdict: %.1f ns per call (%d true)\n", seconds(start, end) * 1e9 / kCalls, trueCount);

    CoUninitialize();
    return 0;
}
