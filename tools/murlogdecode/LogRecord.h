// The fields of a decoded log line, read back from the layouts that the
// framework writes: "[date] [time[(offset)]] [pid/tid] LEVEL [full name]:
// message[[file(line)[:function]]]".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace NMurLogDecode {

// Views into the decoded text; valid while it is.
struct CTextView {
    const char* data = nullptr;
    size_t size = 0;
    std::string str() const { return std::string(data, size); }
};

struct CLogRecord {
    bool hasLevel = false;  // false: the text is not in a record layout
    int32_t level = 0;
    CTextView levelName;    // without its padding
    bool hasDate = false;
    bool hasTime = false;
    // "YYYY/MM/DD HH:MM:SS.mmm" when both are there, the time alone, or empty.
    CTextView time;
    bool hasIds = false;
    uint32_t pid = 0;
    uint32_t tid = 0;
    CTextView fullName;
    CTextView message;
    bool hasLocation = false;
    CTextView file;
    int32_t line = 0;
    bool hasFunction = false;
    CTextView function;
};

// Reads the fields of `text`; a text that is not in a record layout gives a
// record without level whose message is the whole text.
void parseRecord(const char* text, size_t size, CLogRecord& record);

// A level name of the framework's table (any case) or a number; false otherwise.
bool parseLevel(const std::string& text, int32_t& level);
// The table's name of a level, or null.
const char* levelName(int32_t level);

}  // namespace NMurLogDecode
