// Splitting a text at a separator: portable, so that tools built for other
// systems split facility names as the framework does.
#pragma once

#include <string>
#include <vector>

namespace NMurLogger {
namespace NMurSysUtil_ {

// Every separator ends a piece; empty pieces between two separators remain,
// an empty text after the last one is no piece.
inline void splitString(std::vector<std::string>& pieces, const char* text, char separator) {
    pieces.clear();
    if (text == nullptr) return;
    const char* start = text;
    for (const char* p = text; *p; ++p) {
        if (*p == separator) {
            pieces.push_back(std::string(start, p));
            start = p + 1;
        }
    }
    if (*start) pieces.push_back(std::string(start));
}

}  // namespace NMurSysUtil_
}  // namespace NMurLogger
