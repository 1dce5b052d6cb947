// The dotted-name matcher of facility patterns. Portable C++17: the decoder
// tool filters records with it, also when built for other systems.
#pragma once

#include <string>
#include <vector>

namespace NMurLogger {

// Dotted-name matcher of a facility pattern ("*" one segment, "**" any number).
class CFacilityMatcher {
public:
    explicit CFacilityMatcher(const std::string& pattern);
    bool match(const std::string& name) const;
    // The same against a name already split by splitName: a caller that
    // matches one name against many patterns splits it once.
    bool match(const std::vector<std::string>& nameSegments) const;
    static std::vector<std::string> splitName(const std::string& name);

    std::vector<std::string> segments;
    std::string patternText;

private:
    bool matchFrom(size_t p, const std::vector<std::string>& name, size_t n, bool caseInsensitive) const;
};

}  // namespace NMurLogger
