// Which decoded lines the decoder shows: filters on the fields of a record,
// all of which must admit it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "LogRecord.h"

namespace NMurLogger {
class CFacilityMatcher;
}

namespace NMurLogDecode {

class CRecordFilter {
public:
    CRecordFilter();
    ~CRecordFilter();

    // Each is false with the reason when its text is not usable.
    bool setLevel(const std::string& text, std::string& problem);
    // Patterns of the configuration language separated by ";", "-" for an
    // exclusion, "#LEVEL" after one for that level and more severe; the last
    // pattern that matches the full name decides. When all are exclusions,
    // the names they do not match are admitted.
    bool addFacilities(const std::string& text, std::string& problem);
    void addPid(uint32_t pid) {
        m_pids.push_back(pid);
        m_active = true;
    }
    void addTid(uint32_t tid) {
        m_tids.push_back(tid);
        m_active = true;
    }
    // A date and time as in the lines, or its start: "YYYY/MM/DD[ HH[:MM[:SS[.mmm]]]]"
    // ("-" in the date and "T" before the time are taken too).
    bool setSince(const std::string& text, std::string& problem);
    bool setUntil(const std::string& text, std::string& problem);
    void addGrep(const std::string& text) {
        m_greps.push_back(text);
        m_active = true;
    }

    // True when some filter is set.
    bool active() const { return m_active; }
    // True when a filter reads the fields of a record, not only its text.
    bool readsFields() const {
        return m_haveLevel || !m_patterns.empty() || !m_pids.empty() || !m_tids.empty() || !m_since.empty() ||
               !m_until.empty();
    }
    // `text` is the whole decoded line, `record` its fields.
    bool admits(const char* text, size_t size, const CLogRecord& record) const;

private:
    struct CPattern;
    bool setBound(const std::string& text, const char* option, std::string& bound, std::string& problem);
    int32_t facilityLevel(const CTextView& name) const;

    bool m_active;
    bool m_haveLevel;
    int32_t m_level;
    std::vector<CPattern> m_patterns;
    bool m_includes;  // some pattern is an inclusion
    std::vector<uint32_t> m_pids;
    std::vector<uint32_t> m_tids;
    std::string m_since;
    std::string m_until;
    std::vector<std::string> m_greps;
    mutable std::vector<std::pair<std::string, int32_t>> m_facilities;
};

// "YYYY/MM/DD HH:MM:SS.mmm" or a start of it at a field's end, from a time
// given on the command line; false when it is not one.
bool normaliseTime(const std::string& text, std::string& time);

}  // namespace NMurLogDecode
