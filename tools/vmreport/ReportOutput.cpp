// ReportOutput: text columns are padded to their widest cell; JSON comes from
// the library, which also replaces bytes that are not UTF-8.
#include "tools/vmreport/ReportOutput.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

namespace NVmReport {

namespace {

// Turns one finished CReport into a string, as text or as JSON, without reading the machine again.
// formatText has probes and brands laid out as rows by CTextTable and puts the verdict, the notes
// and the conclusion around them. formatJson builds one ordered document that also carries brand
// strengths and raw platform readings such as leaves and adapter addresses, which the text leaves
// out. Both share roleText, and no state is kept between calls.
typedef std::vector<std::string> CRow;

// Columns padded to their widest cell; the last column is not padded.
class CTextTable {
public:
    // The header is stored as the first row, so it counts towards the column widths like any data
    // row.
    explicit CTextTable(const CRow& header) { m_rows.push_back(header); }
    void add(const CRow& row) { m_rows.push_back(row); }
    std::string str() const {
        // Widths need a full pass before any output, because a long cell in a late row also widens
        // the rows above it. Sizes are counted in bytes.
        std::vector<size_t> widths;
        for (const CRow& row : m_rows)
            for (size_t i = 0; i < row.size(); ++i) {
                // Rows may differ in length. The index rises by one at a time, so a single
                // push_back is enough to make widths[i] valid.
                if (widths.size() <= i) widths.push_back(0);
                widths[i] = std::max(widths[i], row[i].size());
            }
        std::ostringstream out;
        for (const CRow& row : m_rows) {
            std::string line;
            for (size_t i = 0; i < row.size(); ++i) {
                line += row[i];
                // Two spaces separate the columns: a 13-byte cell in a 17-byte column is followed
                // by 17 - 13 + 2 = 6 spaces. The unsigned subtraction cannot wrap, because the
                // first pass made widths[i] at least as large as this cell.
                if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
            }
            // An empty last cell would leave padding at the end of the line. If the line is all
            // spaces, find_last_not_of returns npos, npos + 1 wraps to 0 and the whole line is
            // erased.
            line.erase(line.find_last_not_of(' ') + 1);
            out << "  " << line << '\n';
        }
        return out.str();
    }

private:
    std::vector<CRow> m_rows;
};

const char* yesNo(bool value) { return value ? "true" : "false"; }

std::string probesTable(const CVerdictEvidence& verdict) {
    CTextTable table({"Probe", "Answer", "Role", "Read", "Value"});
    for (const CProbeEvidence& probe : verdict.probes) {
        // A probe without an answer shows "-", because its answer field still holds the default
        // false.
        CRow first = {probe.name, probe.answered ? yesNo(probe.answer) : "-", roleText(probe.role), "", ""};
        if (probe.readings.empty()) {
            first[3] = probe.reads;
            first[4] = "(nothing read)";
            table.add(first);
            continue;
        }
        for (size_t i = 0; i < probe.readings.size(); ++i) {
            // Only the first reading's row names the probe; with three readings, the second and
            // third rows start with three blank cells.
            CRow row = i == 0 ? first : CRow{"", "", "", "", ""};
            row[3] = probe.readings[i].source;
            row[4] = probe.readings[i].value;
            table.add(row);
        }
    }
    return table.str();
}

std::string brandsTable(const CIdentification& identification) {
    CTextTable table({"Brand", "Evidence"});
    // A brand with an empty evidence list produces no row, since rows come from its evidence.
    for (const CBrandEvidence& brand : identification.brands)
        for (size_t i = 0; i < brand.evidence.size(); ++i) table.add({i == 0 ? brand.brand : "", brand.evidence[i]});
    return table.str();
}

std::string verdictLine(const CVerdictEvidence& verdict) {
    std::string line = std::string("Verdict: ") + yesNo(verdict.verdict) + " (IsRunningOnVM in this process)";
    // At most one of these two notes appears: checkConsistency sets consistent to true whenever
    // the verdict was cached.
    if (verdict.verdictWasCached) line += "\n  The verdict was worked out earlier in this process; every probe was read for this report.";
    if (!verdict.consistent) line += "\n  WARNING: the probes' answers do not give this verdict.";
    return line;
}

nlohmann::ordered_json readingsJson(const std::vector<CReading>& readings) {
    // Starting from array() makes an empty list print as []; a default-constructed value would
    // print as null.
    nlohmann::ordered_json result = nlohmann::ordered_json::array();
    for (const CReading& reading : readings) result.push_back({{"source", reading.source}, {"value", reading.value}});
    return result;
}

nlohmann::ordered_json platformJson(const CPlatformReadings& platform) {
    nlohmann::ordered_json leaves = nlohmann::ordered_json::array();
    for (const CCpuidLeaf& leaf : platform.hypervisorLeaves) {
        nlohmann::ordered_json entry = {{"leaf", hex32(leaf.leaf)},
                                {"eax", hex32(leaf.registers[0])},
                                {"ebx", hex32(leaf.registers[1])},
                                {"ecx", hex32(leaf.registers[2])},
                                {"edx", hex32(leaf.registers[3])}};
        // The mask picks the base leaf of a range: 0x40000000 and 0x40000100 get a vendor,
        // 0x40000001 does not. The vendor is the raw 12 bytes with any zeros, not the escaped form
        // from printableVendor.
        if ((leaf.leaf & 0xFF) == 0) entry["vendor"] = vendorText(leaf.registers);
        leaves.push_back(entry);
    }
    return {{"cpuid_available", platform.cpuidAvailable},
            {"hypervisor_flag", platform.hypervisorFlag},
            {"hypervisor_leaves", leaves},
            {"wmi_connected", platform.wmiConnected},
            {"firmware", platform.firmware},
            {"mac_addresses", platform.macAddresses}};
}

}  // namespace

// The wording also becomes the JSON "role" value, so rewording it changes both outputs.
const char* roleText(EProbeRole role) {
    switch (role) {
    case ROLE_DECIDED: return "decided the verdict";
    case ROLE_RAN: return "ran in the verdict";
    default: return "not reached by the verdict";
    }
}

std::string formatText(const CReport& report) {
    std::ostringstream out;
    out << "Virtual-machine verdict, probe by probe (in the verdict's order)\n"
        << probesTable(report.verdict) << '\n'
        << verdictLine(report.verdict) << "\n\n"
        << "Hypervisor identification (beside the verdict; it does not feed it)\n";
    // Without brands the table would be a lone header row, so it is left out; the conclusion below
    // is printed either way.
    if (!report.identification.brands.empty()) out << brandsTable(report.identification);
    if (!report.platform.cpuidAvailable) out << "  The processor identification instruction is not available.\n";
    if (!report.platform.wmiConnected) out << "  WMI could not be reached: firmware and network adapters not read.\n";
    out << "Identified: " << report.identification.conclusion << '\n';
    return out.str();
}

std::string formatJson(const CReport& report) {
    // An unanswered probe gets a null answer, distinct from false. "decides" gives the deciding
    // role as a boolean, so a consumer need not compare role texts.
    nlohmann::ordered_json probes = nlohmann::ordered_json::array();
    for (const CProbeEvidence& probe : report.verdict.probes)
        probes.push_back({{"probe", probe.name},
                          {"function", probe.function},
                          {"reads", probe.reads},
                          {"answer", probe.answered ? nlohmann::ordered_json(probe.answer) : nlohmann::ordered_json()},
                          {"role", roleText(probe.role)},
                          {"decides", probe.role == ROLE_DECIDED},
                          {"readings", readingsJson(probe.readings)}});
    nlohmann::ordered_json brands = nlohmann::ordered_json::array();
    for (const CBrandEvidence& brand : report.identification.brands)
        brands.push_back({{"brand", brand.brand}, {"strength", brand.strength}, {"evidence", brand.evidence}});
    const nlohmann::ordered_json document = {
        {"probes", probes},
        {"verdict", report.verdict.verdict},
        {"verdict_was_cached", report.verdict.verdictWasCached},
        {"consistent", report.verdict.consistent},
        {"identification",
         {{"conclusion", report.identification.conclusion},
          {"brands", brands},
          {"readings", platformJson(report.platform)}}}};
    // The replace handler matters because vendor and firmware bytes come from the machine: the
    // library's default handler throws on invalid UTF-8, and the whole report would be lost.
    return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace NVmReport
