// Test seams of the virtual-machine probes. A test machine cannot show every
// platform (a VMware or Hyper-V guest, a Xen BIOS); tests fill these hooks to
// supply the answers of such a platform. Production leaves them null and the
// probes ask the real processor, WMI and backdoor port.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <cstdint>
#include <string>
#include <vector>

struct IWbemClassObject;

namespace NMurSysUtil {

struct CProbeHooks {
    // Processor identification for `leaf` (sub-leaf 0) into EAX, EBX, ECX, EDX;
    // false when the instruction faulted.
    bool (*cpuid)(uint32_t leaf, uint32_t registers[4]);
    // Values of one property of every instance of a class, in enumeration order.
    HRESULT (*wmiQuery)(const wchar_t* className, const wchar_t* condition,
                        const wchar_t* propertyName, std::vector<std::wstring>& values);
    // VMware backdoor command into EAX, EBX, ECX, EDX; false when the port
    // input faulted.
    bool (*backdoor)(uint32_t command, uint32_t registers[4]);
    // The folder the guest-library probe looks in instead of the system
    // folder (a test cannot put a library there without every other test
    // of the machine seeing it).
    const wchar_t* systemFolder;
};

// The installed hooks, or null (production).
const CProbeHooks* probeHooks();
void setProbeHooks(const CProbeHooks* hooks);

// Told what the probes read, as they read it (hooks' answers included), and
// each probe's answer. The evidence report listens here; production leaves it
// null. A recorder only watches: it changes no answer and no log line.
class CProbeRecorder {
public:
    virtual void cpuid(uint32_t leaf, const uint32_t registers[4], bool ran) = 0;
    virtual void wmiQuery(const wchar_t* className, const wchar_t* condition, const wchar_t* propertyName,
                          const std::vector<std::wstring>& values, HRESULT result) = 0;
    virtual void backdoor(uint32_t command, const uint32_t registers[4], bool answered) = 0;
    // A file, library or device looked for, and whether it was there.
    virtual void artefact(const std::string& place, bool found) = 0;
    // `probe`: the name the probe logs under.
    virtual void probeAnswered(const char* probe, bool answer) = 0;

protected:
    ~CProbeRecorder() {}
};

// The installed recorder, or null (production).
CProbeRecorder* probeRecorder();
void setProbeRecorder(CProbeRecorder* recorder);

// Module-local functions reached by tests.
namespace NProbeTest {
bool TestHypervisor();
bool TestGetVersion();
bool TestGetMemorySize();
bool TestVBoxHookDll();
bool TestVBoxMiniRdrDN();
bool TestEmulation();
// Forgets the cached verdict so that the next query runs the probes again.
void resetVerdict();

std::wstring VariantToStr(const VARIANT& value);
std::string systemMessage(HRESULT code);
HRESULT GetWMIPropertyValueByString(IWbemClassObject* object, const wchar_t* propertyName,
                                    std::wstring& value);
}  // namespace NProbeTest

}  // namespace NMurSysUtil
