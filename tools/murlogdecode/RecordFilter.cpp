/*
 * Decides which decoded lines are shown. The setters turn option texts into conditions and mark
 * the filter active; admits then refuses a line at the first condition it fails, testing single
 * fields before facility patterns and text search. Times are kept in the fixed-width form of the
 * log lines, so comparing bytes compares times. Verdicts on full names are cached in a mutable
 * member without a lock, so even a const filter belongs to one thread.
 */
#include "RecordFilter.h"

#include <algorithm>
#include <cstring>

#include "murlog/FacilityMatcher.h"

namespace NMurLogDecode {

struct CRecordFilter::CPattern {
    std::shared_ptr<NMurLogger::CFacilityMatcher> matcher;
    // False for a pattern written with "-"; its level is then not used.
    bool include;
    int32_t level;  // "#LEVEL": the least severe level admitted
};

namespace {

// The cache is searched from front to back, so this bound limits both its size and the time of a
// search.
const size_t kKnownNames = 256;
// The largest int32_t: no record level compares greater, so nothing is refused. Higher numbers are
// less severe.
const int32_t kEveryLevel = 0x7fffffff;
// A "9" stands for any digit, every other character for itself.
const char kTimeShape[] = "9999/99/99 99:99:99.999";

// A time may stop only after a whole field: "2024/01" has 7 characters and passes, "2024/1" has 6
// and does not.
bool endsAField(size_t length) {
    return length == 4 || length == 7 || length == 10 || length == 13 || length == 16 || length == 19 ||
           length == 23;
}

// The time's start compared with a bound of the same length.
int compareStart(const CTextView& time, const std::string& bound) {
    // Against the bound "2024/01/31" the time "2024/01/31 09:05:00.000" is compared on ten bytes
    // and gives 0: neither before nor after it.
    return std::memcmp(time.data, bound.data(), std::min(time.size, bound.size()));
}

bool contains(const char* text, size_t size, const std::string& part) {
    if (part.empty()) return true;
    if (part.size() > size) return false;
    const char* const end = text + size;
    for (const char* p = text; (p = static_cast<const char*>(std::memchr(p, part[0], end - p))) != nullptr; ++p) {
        // Less text is left than the part needs, so no later start can match either.
        if (static_cast<size_t>(end - p) < part.size()) return false;
        if (std::memcmp(p, part.data(), part.size()) == 0) return true;
    }
    return false;
}

}  // namespace

// Checks the shape, not the calendar. "2024-01-31T09:05" becomes "2024/01/31 09:05"; after false,
// `time` holds a text that must not be used as a bound.
bool normaliseTime(const std::string& text, std::string& time) {
    time = text;
    if (!endsAField(time.size())) return false;
    for (size_t i = 0; i < time.size(); ++i) {
        char& c = time[i];
        if ((i == 4 || i == 7) && c == '-') c = '/';
        if (i == 10 && c == 'T') c = ' ';
        const bool digit = c >= '0' && c <= '9';
        if (kTimeShape[i] == '9' ? !digit : c != kTimeShape[i]) return false;
    }
    return true;
}

CRecordFilter::CRecordFilter() : m_active(false), m_haveLevel(false), m_level(0), m_includes(false) {}

CRecordFilter::~CRecordFilter() {}

bool CRecordFilter::setLevel(const std::string& text, std::string& problem) {
    if (!parseLevel(text, m_level)) {
        problem = "--level needs a level name (FATAL, ERROR, WARN, INFO, DEBUG, DUMP) or number, not \"" + text + "\"";
        return false;
    }
    m_haveLevel = m_active = true;
    return true;
}

bool CRecordFilter::addFacilities(const std::string& text, std::string& problem) {
    size_t start = 0;
    for (;;) {
        // Without another ";" find gives npos, which min turns into the end of the text. A
        // trailing ";" therefore leaves an empty last piece, which is refused below.
        const size_t end = std::min(text.find(';', start), text.size());
        std::string piece = text.substr(start, end - start);
        const bool include = piece.empty() || piece[0] != '-';
        if (!include) piece.erase(0, 1);
        // "#LEVEL" as in the configuration; without it every level.
        int32_t level = kEveryLevel;
        const size_t hash = piece.find('#');
        if (hash != std::string::npos) {
            if (!parseLevel(piece.substr(hash + 1), level)) {
                problem = "--facility: \"" + piece.substr(hash + 1) + "\" after \"#\" is no level";
                return false;
            }
            piece.erase(hash);
        }
        if (piece.empty()) {
            problem = "--facility needs patterns such as App.** or -App.Noisy, separated by \";\"";
            return false;
        }
        // The order of the options is kept, also over several calls, because the last match
        // decides. Pieces before a bad one stay added, so a filter is not to be used after false.
        m_patterns.push_back({std::make_shared<NMurLogger::CFacilityMatcher>(piece), include, level});
        // One inclusion is enough to turn the default for unmatched names from admitted to
        // refused.
        m_includes = m_includes || include;
        if (end == text.size()) break;
        start = end + 1;
    }
    m_active = true;
    return true;
}

bool CRecordFilter::setSince(const std::string& text, std::string& problem) {
    return setBound(text, "--since", m_since, problem);
}

bool CRecordFilter::setUntil(const std::string& text, std::string& problem) {
    return setBound(text, "--until", m_until, problem);
}

bool CRecordFilter::setBound(const std::string& text, const char* option, std::string& bound, std::string& problem) {
    if (!normaliseTime(text, bound)) {
        problem = std::string(option) + " needs a date and time such as \"2024/01/31 09:05\", not \"" + text + "\"";
        return false;
    }
    m_active = true;
    return true;
}

// The least severe level the patterns admit for a full name, -1 for none. A
// log has few full names: each is matched once, then looked up.
int32_t CRecordFilter::facilityLevel(const CTextView& name) const {
    // Adding patterns does not empty this cache, so all of them must be set before the first line
    // is judged.
    for (const auto& known : m_facilities)
        if (known.first.size() == name.size && std::memcmp(known.first.data(), name.data, name.size) == 0)
            return known.second;
    const std::string fullName(name.data, name.size);
    // Exclusions alone leave out what they name and admit the rest.
    int32_t level = m_includes ? -1 : kEveryLevel;
    const std::vector<std::string> nameSegments = NMurLogger::CFacilityMatcher::splitName(fullName);
    // The loop runs to the end on purpose: with "App.**;-App.Noisy" the name App.Noisy is first
    // admitted, then set to -1 by the later pattern.
    for (const CPattern& pattern : m_patterns)
        if (pattern.matcher->match(nameSegments)) level = pattern.include ? pattern.level : -1;
    // Dropping everything costs only a new match for each name that comes again.
    if (m_facilities.size() >= kKnownNames) m_facilities.clear();
    m_facilities.emplace_back(fullName, level);
    return level;
}

bool CRecordFilter::admits(const char* text, size_t size, const CLogRecord& record) const {
    if (!m_active) return true;
    // A line without a level cannot meet a level condition and is refused.
    if (m_haveLevel && (!record.hasLevel || record.level > m_level)) return false;
    // Ids of one list are alternatives, while the lists and the other conditions must all hold.
    if (!m_pids.empty() &&
        (!record.hasIds || std::find(m_pids.begin(), m_pids.end(), record.pid) == m_pids.end()))
        return false;
    if (!m_tids.empty() &&
        (!record.hasIds || std::find(m_tids.begin(), m_tids.end(), record.tid) == m_tids.end()))
        return false;
    if (!m_since.empty() || !m_until.empty()) {
        if (!record.hasDate) return false;
        // Compared on the length given: "--until 2024/01/31" takes in the whole day.
        if (!m_since.empty() && compareStart(record.time, m_since) < 0) return false;
        if (!m_until.empty() && compareStart(record.time, m_until) > 0) return false;
    }
    // For an excluded name facilityLevel gives -1, which refuses every level from 0 up.
    if (!m_patterns.empty() && (!record.hasLevel || record.level > facilityLevel(record.fullName))) return false;
    for (const std::string& part : m_greps)
        if (!contains(text, size, part)) return false;
    return true;
}

}  // namespace NMurLogDecode
