// CPUInfo: the processor's hypervisor flag and the hypervisor's vendor text.
#include "murlog/MurLog.h"

namespace {
// Reads CPUID leaves and turns them into a hypervisor flag and a vendor text. Each query passes
// through one function that takes its answer from a test hook if one is set, otherwise from the
// processor, and shows the result to a recorder if there is one. GetHypervisor first tries leaf 0
// under the guard and makes its later queries without it.
const char s_murlogSourceFile[] = "CPUInfo";
MURLOG_DECLARE_FACILITY(s_logger, 3, "CPUINFO", "CPUInfo", 8);
}  // namespace

#include <windows.h>
#include <cpuid.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "murlog/Profiler.h"
#include "murlog/SehGuard.h"
#include "sysutil/CPUInfo.h"
#include "sysutil/ProbeHooks.h"

namespace {

const char kGetHypervisor[] = "NMurSysUtil::NCPUInfo::GetHypervisor";
const uint32_t kFeatureLeaf = 1;
const uint32_t kHypervisorLeaf = 0x40000000;
const uint32_t kHypervisorFlag = 0x80000000;  // ECX bit 31 of the feature leaf
enum { kEax, kEbx, kEcx, kEdx };

struct CCpuidCall {
    uint32_t leaf;
    uint32_t registers[4];
};

// Takes a void pointer so that the guard can call it; the results travel back in the CCpuidCall.
// The subleaf is fixed at 0.
void runCpuid(void* context) {
    CCpuidCall* call = static_cast<CCpuidCall*>(context);
    __cpuid_count(call->leaf, 0, call->registers[kEax], call->registers[kEbx], call->registers[kEcx],
                  call->registers[kEdx]);
}

// With a hook set, guarded has no effect. When the guard stops the instruction, registers keeps
// what the caller put there, so callers zero it first.
bool askProcessor(uint32_t leaf, uint32_t registers[4], bool guarded) {
    if (const NMurSysUtil::CProbeHooks* hooks = NMurSysUtil::probeHooks())
        if (hooks->cpuid) return hooks->cpuid(leaf, registers);
    CCpuidCall call = {leaf, {0, 0, 0, 0}};
    if (guarded) {
        if (!NMurLogger::RunUnderSehGuard(&runCpuid, &call)) return false;
    } else {
        runCpuid(&call);
    }
    std::memcpy(registers, call.registers, sizeof(call.registers));
    return true;
}

// One identification query; the test hooks answer in place of the processor.
bool cpuid(uint32_t leaf, uint32_t registers[4], bool guarded) {
    const bool ran = askProcessor(leaf, registers, guarded);
    if (NMurSysUtil::CProbeRecorder* recorder = NMurSysUtil::probeRecorder())
        recorder->cpuid(leaf, registers, ran);
    return ran;
}

}  // namespace

namespace NMurSysUtil {
namespace NCPUInfo {

bool CPUID_Available() {
    uint32_t registers[4] = {0, 0, 0, 0};
    // Leaf 0 returns the highest basic leaf in EAX; zero would mean that the feature leaf cannot
    // be asked for.
    return cpuid(0, registers, true) && registers[kEax] != 0;
}

bool ReadLeaf(uint32_t leaf, uint32_t registers[4]) { return cpuid(leaf, registers, true); }

bool GetHypervisor(std::wstring& vendor) {
    MURLOG_TRACER(tracer, kGetHypervisor);
    MURLOG_CHECK(CPUID_Available(), NMurLogger::LOG_WARN, kGetHypervisor, tracer, false);
    vendor.clear();

    uint32_t registers[4] = {0, 0, 0, 0};
    cpuid(kFeatureLeaf, registers, false);
    const bool present = (registers[kEcx] & kHypervisorFlag) != 0;
    MURLOG_INFO(kGetHypervisor, NMurLogger::CLogFormat("hypervisor flag [%d]") % present);
    if (present) {
        uint32_t identity[4] = {0, 0, 0, 0};
        cpuid(kHypervisorLeaf, identity, false);
        // All 12 bytes are kept, zero padding included.
        char text[12];
        // The text runs EBX, ECX, EDX, unlike the processor vendor in leaf 0, which runs EBX, EDX,
        // ECX.
        std::memcpy(text, &identity[kEbx], 4);
        std::memcpy(text + 4, &identity[kEcx], 4);
        std::memcpy(text + 8, &identity[kEdx], 4);
        wchar_t wide[12];
        const int length = MultiByteToWideChar(CP_ACP, 0, text, sizeof(text), wide, 12);
        // The length is passed because the text need not end in a zero; a failed conversion
        // returns 0 and leaves vendor empty.
        vendor.assign(wide, length > 0 ? length : 0);
    }
    return present;
}

}  // namespace NCPUInfo
}  // namespace NMurSysUtil
