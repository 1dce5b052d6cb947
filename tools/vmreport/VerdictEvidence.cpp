// VerdictEvidence: a recorder on the probe seam while IsRunningOnVM runs.
#include "tools/vmreport/VerdictEvidence.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "murlog/MurLog.h"
#include "sysutil/ProbeHooks.h"

// Watches the product's verdict from inside and turns what its probes read into CVerdictEvidence.
// collectVerdictEvidence lists the known probes, installs a CEvidenceRecorder on the probe seam
// and calls IsRunningOnVM; the recorder's callbacks collect readings as text until a probe's
// answer claims them. Probes that are still unanswered are then run directly under the same
// recorder, and checkConsistency compares the answers with the verdict. The order matters: the
// verdict must run first, since a probe's role depends on whether it answered before leaveVerdict.
extern "C" void __cdecl IsRunningOnVM(bool* verdict);

namespace NVmReport {

namespace {

struct CProbeInfo {
    const char* name;
    // The key that ties a callback to its entry: it must equal, character for character, the name
    // passed to probeAnswered, or find returns NULL and the answer is dropped.
    const char* function;
    const char* reads;
    bool (*run)();
};

// The order here becomes the order of the report, and collectVerdictEvidence uses the same index
// for this table and for evidence.probes.
const CProbeInfo kProbes[] = {
    {"TestHypervisor", "`anonymous-namespace'::Hypervisor::TestHypervisor",
     "CPUID hypervisor flag and vendor; WMI board and BIOS for the Microsoft hypervisor",
     &NMurSysUtil::NProbeTest::TestHypervisor},
    {"TestGetVersion", "`anonymous-namespace'::VMware::TestGetVersion", "VMware backdoor \"get version\"",
     &NMurSysUtil::NProbeTest::TestGetVersion},
    {"TestGetMemorySize", "`anonymous-namespace'::VMware::TestGetMemorySize",
     "VMware backdoor \"get memory size\"", &NMurSysUtil::NProbeTest::TestGetMemorySize},
    {"TestVBoxHookDll", "`anonymous-namespace'::VirtualBox::TestVBoxHookDll", "VirtualBox hook library",
     &NMurSysUtil::NProbeTest::TestVBoxHookDll},
    {"TestVBoxMiniRdrDN", "`anonymous-namespace'::VirtualBox::TestVBoxMiniRdrDN",
     "VirtualBox shared-folder redirector device", &NMurSysUtil::NProbeTest::TestVBoxMiniRdrDN},
    {"TestEmulation", "`anonymous-namespace'::Emulation::TestEmulation", "emulation switch file",
     &NMurSysUtil::NProbeTest::TestEmulation},
};
const size_t kProbeCount = sizeof(kProbes) / sizeof(kProbes[0]);
const uint32_t kBackdoorMagic = 0x564D5868;

std::string registersText(const uint32_t registers[4]) {
    return "eax=" + hex32(registers[0]) + " ebx=" + hex32(registers[1]) + " ecx=" + hex32(registers[2]) +
           " edx=" + hex32(registers[3]);
}

std::string cpuidMeaning(uint32_t leaf, const uint32_t registers[4]) {
    if (leaf == 0) return "highest standard leaf " + hex32(registers[0]);
    // The flag is bit 31 of ECX, so ECX = 0x80000000 reads as "set" and 0x7FFFFFFF as "clear".
    if (leaf == 1)
        return std::string("hypervisor flag ") + ((registers[2] & 0x80000000u) ? "set" : "clear") + " (" +
               registersText(registers) + ")";
    if (leaf == 0x40000000) return "vendor \"" + printableVendor(vendorText(registers)) + "\"";
    return registersText(registers);
}

// For command 10, EBX must equal kBackdoorMagic before ECX is reported as a product type: with ECX
// = 4 the text ends in "magic echoed, product type 4". After a fault the registers are not looked
// at.
std::string backdoorMeaning(uint32_t command, const uint32_t registers[4], bool answered) {
    if (!answered) return "the port input faulted: no VMware answer";
    std::string text = registersText(registers);
    if (command == 10)
        text += registers[1] == kBackdoorMagic ? "; magic echoed, product type " + std::to_string(registers[2])
                                               : "; magic not echoed";
    if (command == 20) text += "; memory size " + std::to_string(registers[0]);
    return text;
}

// Readings arrive before it is known which probe they belong to, so they wait in m_pending until
// probeAnswered names the probe.
class CEvidenceRecorder : public NMurSysUtil::CProbeRecorder {
public:
    explicit CEvidenceRecorder(CVerdictEvidence& evidence) : m_evidence(evidence) {}

    void cpuid(uint32_t leaf, const uint32_t registers[4], bool ran) override {
        add("CPUID " + hex32(leaf), ran ? cpuidMeaning(leaf, registers) : "the instruction faulted");
    }
    void wmiQuery(const wchar_t* className, const wchar_t* condition, const wchar_t* propertyName,
                  const std::vector<std::wstring>& values, HRESULT result) override {
        // The class and property names must not be null, since each is converted to a
        // std::wstring; the condition may be null or empty and is then left out.
        std::string source = "WMI " + toUtf8(className) + "." + toUtf8(propertyName);
        if (condition && *condition) source += " where " + toUtf8(condition);
        std::string value;
        // Failure is tested before emptiness, so a failed query is not reported as "no instance".
        // Two values A and B come out as "A", "B", each in its own quotes.
        if (FAILED(result)) {
            value = "query failed " + hex32(static_cast<uint32_t>(result));
        } else if (values.empty()) {
            value = "no instance";
        } else {
            for (size_t i = 0; i < values.size(); ++i) value += (i ? ", \"" : "\"") + toUtf8(values[i]) + "\"";
        }
        add(source, value);
    }
    void backdoor(uint32_t command, const uint32_t registers[4], bool answered) override {
        const char* name = command == 10 ? "\"get version\"" : command == 20 ? "\"get memory size\"" : "";
        add("backdoor command " + std::to_string(command) + " " + name, backdoorMeaning(command, registers, answered));
    }
    void artefact(const std::string& place, bool found) override { add(place, found ? "found" : "not found"); }
    void probeAnswered(const char* probe, bool answer) override {
        CProbeEvidence* evidence = find(probe);
        if (!evidence) return;
        evidence->answered = true;
        evidence->answer = answer;
        // A true answer during the verdict counts as the deciding one. After leaveVerdict even a
        // true answer stays ROLE_NOT_REACHED, because it had no part in the verdict.
        evidence->role = m_inVerdict ? (answer ? ROLE_DECIDED : ROLE_RAN) : ROLE_NOT_REACHED;
        evidence->readings.insert(evidence->readings.end(), m_pending.begin(), m_pending.end());
        m_pending.clear();
    }

    // Dropping leftover readings keeps them from being credited to the first probe that is run
    // afterwards.
    void leaveVerdict() {
        m_inVerdict = false;
        m_pending.clear();
    }

private:
    void add(const std::string& source, const std::string& value) { m_pending.push_back({source, value}); }
    // The pointer leads into m_evidence.probes, so that vector must not grow while a recorder is
    // in use.
    CProbeEvidence* find(const char* function) {
        for (CProbeEvidence& probe : m_evidence.probes)
            if (probe.function == function) return &probe;
        return NULL;
    }

    CVerdictEvidence& m_evidence;
    std::vector<CReading> m_pending;
    bool m_inVerdict = true;
};

// Installed for one scope; the probes see the product's own seam.
class CRecorderScope {
public:
    explicit CRecorderScope(NMurSysUtil::CProbeRecorder* recorder) { NMurSysUtil::setProbeRecorder(recorder); }
    // Also runs when an exception leaves the scope, so the seam does not keep a pointer to a
    // destroyed recorder.
    ~CRecorderScope() { NMurSysUtil::setProbeRecorder(NULL); }
    CRecorderScope(const CRecorderScope&) = delete;
    CRecorderScope& operator=(const CRecorderScope&) = delete;
};

// The expected verdict is true if any probe that ran in it answered true. Answers false, true with
// verdict true are consistent; the same answers with verdict false are not.
void checkConsistency(CVerdictEvidence& evidence) {
    bool firstTrue = false;
    bool anyRan = false;
    for (const CProbeEvidence& probe : evidence.probes) {
        if (probe.role == ROLE_NOT_REACHED) continue;
        anyRan = true;
        firstTrue = firstTrue || probe.answer;
    }
    // No probe having run inside IsRunningOnVM is taken as the sign of a cached verdict. There is
    // then nothing to compare, so consistent stays true.
    evidence.verdictWasCached = !anyRan;
    evidence.consistent = !anyRan || firstTrue == evidence.verdict;
}

}  // namespace

std::string hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(value));
    return text;
}

// The bytes are taken in EBX, ECX, EDX order, lowest byte first: EBX = 0x61774D56 gives "VMwa".
std::string vendorText(const uint32_t registers[4]) {
    char text[12];
    std::memcpy(text, &registers[1], 4);
    std::memcpy(text + 4, &registers[2], 4);
    std::memcpy(text + 8, &registers[3], 4);
    // The explicit length is needed because text has no terminator, and it keeps zero bytes inside
    // the vendor.
    return std::string(text, sizeof(text));
}

std::string printableVendor(const std::string& vendor) {
    std::string text;
    // Reading as unsigned char keeps bytes from 0x80 up positive, so they reach the escape branch
    // as two hex digits: 0x9F becomes \x9F.
    for (unsigned char c : vendor) {
        if (c == 0) {
            text += "\\0";
        } else if (c < 0x20 || c >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02X", c);
            text += escaped;
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}

std::string toUtf8(const std::wstring& text) { return NMurLogger::wideToAnsi(text.data(), text.size(), CP_UTF8); }

CVerdictEvidence collectVerdictEvidence() {
    CVerdictEvidence evidence;
    for (const CProbeInfo& info : kProbes) {
        CProbeEvidence probe;
        probe.name = info.name;
        probe.function = info.function;
        probe.reads = info.reads;
        evidence.probes.push_back(probe);
    }
    // Declared outside the scope below so that it outlives its installation, and after the list is
    // filled because it works on those entries.
    CEvidenceRecorder recorder(evidence);
    {
        const CRecorderScope scope(&recorder);
        bool verdict = false;
        IsRunningOnVM(&verdict);
        evidence.verdict = verdict;
        recorder.leaveVerdict();
        // Entries answered during the verdict are skipped, which preserves their roles. The
        // argument run() is evaluated before probeAnswered is entered, so the probe's readings are
        // already pending when its answer is stored.
        for (size_t i = 0; i < kProbeCount; ++i)
            if (!evidence.probes[i].answered) recorder.probeAnswered(kProbes[i].function, kProbes[i].run());
    }
    checkConsistency(evidence);
    return evidence;
}

}  // namespace NVmReport
