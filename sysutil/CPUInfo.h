// Processor identification: the hypervisor flag and the hypervisor's vendor text.
#pragma once

#include <cstdint>
#include <string>

namespace NMurSysUtil {
namespace NCPUInfo {

// Whether the identification instruction can be used (guarded: never faults).
bool CPUID_Available();

// One identification query (sub-leaf 0), guarded: false when the instruction
// faulted. For readers beyond the verdict; the verdict's probes ask through
// GetHypervisor.
bool ReadLeaf(uint32_t leaf, uint32_t registers[4]);

// The hypervisor flag; `vendor` receives the 12-byte vendor text when it is set
// and is left empty otherwise (untouched when the instruction is unavailable).
bool GetHypervisor(std::wstring& vendor);

}  // namespace NCPUInfo
}  // namespace NMurSysUtil
