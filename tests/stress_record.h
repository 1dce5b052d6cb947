// Records of the stress writer: identity, a filler whose length varies, and a
// checksum over both, so a torn or mixed line cannot pass for a record.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace NStressRecord {

inline uint32_t checksum(const std::string& text) {
    uint32_t hash = 2166136261u;  // FNV-1a
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash;
}

// "<tag> Q<phase> T<thread> R<record> <filler> #<checksum>"
inline std::string recordText(const std::string& tag, int phase, int thread, int record, size_t filler) {
    char head[96];
    snprintf(head, sizeof head, "%s Q%d T%d R%d ", tag.c_str(), phase, thread, record);
    std::string body = head;
    body.append(filler + static_cast<size_t>(record * 37 + thread * 11) % 97,
                static_cast<char>('a' + (record + thread + phase) % 26));
    char tail[16];
    snprintf(tail, sizeof tail, " #%08x", checksum(body));
    return body + tail;
}

// The identity "<tag> Q<phase> T<thread> R<record>" of a record whose checksum
// holds; empty for anything else.
inline std::string identityOf(const std::string& text) {
    const size_t mark = text.rfind(" #");
    if (mark == std::string::npos || text.size() != mark + 10) return std::string();
    const std::string body = text.substr(0, mark);
    char expected[16];
    snprintf(expected, sizeof expected, "%08x", checksum(body));
    if (text.compare(mark + 2, 8, expected) != 0) return std::string();
    size_t end = 0;
    for (int field = 0; field < 4; ++field) {
        end = body.find(' ', end);
        if (end == std::string::npos) return std::string();
        ++end;
    }
    return body.substr(0, end - 1);
}

inline std::string identity(const std::string& tag, int phase, int thread, int record) {
    char text[96];
    snprintf(text, sizeof text, "%s Q%d T%d R%d", tag.c_str(), phase, thread, record);
    return text;
}

}  // namespace NStressRecord
