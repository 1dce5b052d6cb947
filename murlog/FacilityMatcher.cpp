/*
 * Decides whether a dotted name fits a pattern by splitting both at the dots and walking the
 * segments together, recursing after each one that fits. The pattern is split once, in the
 * constructor, and is then only read. A used-up pattern accepts whatever is left of the name, so
 * "App.Net" also matches "App.Net.Http".
 */
#include "murlog/FacilityMatcher.h"

#include "murlog/StringSplit.h"

#ifdef _WIN32
#include <cstring>
#else
#include <strings.h>
#define _stricmp strcasecmp
#endif

namespace NMurLogger {

CFacilityMatcher::CFacilityMatcher(const std::string& pattern) : patternText(pattern) {
    NMurSysUtil_::splitString(segments, pattern.c_str(), '.');
}

bool CFacilityMatcher::match(const std::string& name) const { return match(splitName(name)); }

bool CFacilityMatcher::match(const std::vector<std::string>& nameSegments) const {
    return matchFrom(0, nameSegments, 0, true);
}

std::vector<std::string> CFacilityMatcher::splitName(const std::string& name) {
    std::vector<std::string> nameSegments;
    NMurSysUtil_::splitString(nameSegments, name.c_str(), '.');
    return nameSegments;
}

// Only the name's first segment (the process name) is compared without case.
bool CFacilityMatcher::matchFrom(size_t p, const std::vector<std::string>& name, size_t n,
                                 bool caseInsensitive) const {
    if (p >= segments.size()) return true;
    const std::string& segment = segments[p];
    if (segment == "*") {
        if (n >= name.size()) return false;
        return matchFrom(p + 1, name, n + 1, false);
    }
    if (segment == "**") {
        if (n >= name.size()) return true;
        size_t q = p;
        while (q < segments.size() && segments[q] == "**") ++q;
        // Tries "**" as no segment first, which keeps the case rule for the name's first segment,
        // then lets it take one more segment each round. For "**.Log" and "App.Net.Log" the starts
        // 0 and 1 fail and 2 matches.
        bool result = matchFrom(q, name, n, caseInsensitive);
        for (size_t next = n + 1; !result && next <= name.size(); ++next)
            result = matchFrom(q, name, next, false);
        return result;
    }
    if (n >= name.size()) return false;
    const bool same = caseInsensitive ? _stricmp(segment.c_str(), name[n].c_str()) == 0
                                      : segment == name[n];
    return same && matchFrom(p + 1, name, n + 1, false);
}

}  // namespace NMurLogger
