/*
 * Splits a decoded line into fields by one pass from the left, then looks for the source location
 * from the right end of the message. The helpers share a position `at` and move it only when their
 * field is there, so an absent optional field leaves the next helper at the same place. Date, time
 * and ids may be missing, but without a level and a colon after it the whole text becomes the
 * message. Fields are views into the caller's text and nothing is copied. The level table also
 * serves the conversions between names and numbers.
 */
#include "LogRecord.h"

#include <cstdlib>
#include <cstring>

namespace NMurLogDecode {
namespace {

// `length` has to match `name`, since the comparisons rely on it instead of the terminator. The
// numbers have gaps, so not every level has a name.
const struct {
    const char* name;
    size_t length;
    int32_t level;
} kLevels[] = {{"DISABLED", 8, 0}, {"FATAL", 5, 1}, {"ERROR", 5, 4}, {"WARN", 4, 5},
               {"INFO", 4, 7},     {"DEBUG", 5, 8}, {"DUMP", 4, 13}};

bool digits(const char* p, size_t count) {
    // The cast makes characters below "0" wrap to large values, so one comparison covers both
    // sides: "/" becomes 255.
    for (size_t i = 0; i < count; ++i)
        if (static_cast<unsigned char>(p[i] - '0') > 9) return false;
    return true;
}

// "YYYY/MM/DD " at `p`, with `left` bytes there.
bool isDate(const char* p, size_t left) {
    // The length test comes first and keeps the fixed offsets inside the text.
    return left >= 11 && p[4] == '/' && p[7] == '/' && p[10] == ' ' && digits(p, 4) && digits(p + 5, 2) &&
           digits(p + 8, 2);
}

// "HH:MM:SS.mmm" at `p`.
bool isTime(const char* p, size_t left) {
    return left >= 12 && p[2] == ':' && p[5] == ':' && p[8] == '.' && digits(p, 2) && digits(p + 3, 2) &&
           digits(p + 6, 2) && digits(p + 9, 3);
}

// A decimal number, optionally negative (ids and lines are printed with %d).
inline bool readNumber(const char* text, size_t size, size_t& at, int64_t& value) {
    size_t i = at;
    const bool negative = i < size && text[i] == '-';
    if (negative) ++i;
    const size_t first = i;
    uint64_t number = 0;
    for (unsigned digit; i < size && (digit = static_cast<unsigned char>(text[i] - '0')) <= 9; ++i)
        number = number * 10 + digit;
    // Rejects a lone "-" and more than 12 digits. A longer run may have wrapped `number`, which is
    // harmless as the value is discarded here; 12 digits fit well.
    if (i == first || i - first > 12) return false;
    value = negative ? -static_cast<int64_t>(number) : static_cast<int64_t>(number);
    at = i;
    return true;
}

void readIds(const char* text, size_t size, size_t& at, CLogRecord& record) {
    // Works on a copy of `at`, so that a half match such as "12/x" consumes nothing.
    size_t i = at;
    int64_t pid, tid;
    if (!readNumber(text, size, i, pid) || i >= size || text[i] != '/') return;
    ++i;
    if (!readNumber(text, size, i, tid) || i >= size || text[i] != ' ') return;
    record.hasIds = true;
    // A negative id wraps to its unsigned form: -1 becomes 4294967295.
    record.pid = static_cast<uint32_t>(pid);
    record.tid = static_cast<uint32_t>(tid);
    while (i < size && text[i] == ' ') ++i;
    at = i;
}

bool readLevel(const char* text, size_t size, size_t& at, CLogRecord& record) {
    if (at >= size) return false;
    const char first = text[at];
    for (const auto& entry : kLevels) {
        const size_t length = entry.length;
        // More than `length` bytes have to be left, because the character after the name is read
        // below.
        if (entry.name[0] != first || size - at <= length) continue;
        size_t same = 1;
        while (same < length && text[at + same] == entry.name[same]) ++same;
        if (same < length) continue;
        const char next = text[at + length];
        // Keeps "INFORMATION" from passing as INFO. A colon may follow directly when there is no
        // full name, as in "INFO: text".
        if (next != ' ' && next != ':') continue;
        record.hasLevel = true;
        record.level = entry.level;
        record.levelName = {text + at, length};
        at += length;
        while (at < size && text[at] == ' ') ++at;
        return true;
    }
    return false;
}

// "[file(line)]" or "[file(line):function]" at the end of the message.
void readLocation(CLogRecord& record) {
    const char* const message = record.message.data;
    const size_t size = record.message.size;
    if (size < 5 || message[size - 1] != ']') return;
    for (size_t open = size - 1; open-- > 0;) {
        if (message[open] != '[') continue;
        const char* paren = static_cast<const char*>(std::memchr(message + open, '(', size - open));
        if (!paren) continue;
        size_t at = static_cast<size_t>(paren - message) + 1;
        int64_t line;
        if (!readNumber(message, size, at, line) || at + 1 >= size || message[at] != ')') continue;
        ++at;
        const bool withFunction = message[at] == ':';
        // Without a function the ")" has to stand right before the final "]".
        if (!withFunction && at != size - 1) continue;
        record.hasLocation = true;
        record.file = {message + open + 1, static_cast<size_t>(paren - message) - open - 1};
        record.line = static_cast<int32_t>(line);
        record.hasFunction = withFunction;
        if (withFunction) record.function = {message + at + 1, size - at - 2};
        // Done last: "done[a.cpp(3)]" leaves the message "done".
        record.message.size = open;
        return;
    }
}

void notARecord(const char* text, size_t size, CLogRecord& record) {
    record = CLogRecord();
    record.message = {text, size};
}

}  // namespace

void parseRecord(const char* text, size_t size, CLogRecord& record) {
    // The flags say which fields hold; the other fields keep what they had.
    record.hasLevel = record.hasDate = record.hasTime = record.hasIds = false;
    record.hasLocation = record.hasFunction = false;
    record.time = record.levelName = record.fullName = record.file = record.function = CTextView();
    record.message = {text, size};
    size_t at = 0;
    if (isDate(text, size)) {
        record.hasDate = true;
        at = 11;
    }
    if (isTime(text + at, size - at)) {
        record.hasTime = true;
        // With a date the view starts at the date and spans 11 + 12 = 23 bytes.
        record.time = {text + (record.hasDate ? 0 : at), static_cast<size_t>(record.hasDate ? 23 : 12)};
        at += 12;
        if (at < size && text[at] == '(') {
            // The offset may take 8 bytes with its parentheses, as "(+03:00)" does. If no ")" is
            // found there, the record stays without level and the message is still the whole text.
            const void* close = std::memchr(text + at, ')', size - at < 8 ? size - at : 8);
            if (!close) return;
            at = static_cast<size_t>(static_cast<const char*>(close) - text) + 1;
        }
        if (at >= size || text[at] != ' ') return;
        ++at;
    } else if (record.hasDate) {
        record.time = {text, 10};
    }
    readIds(text, size, at, record);
    if (!readLevel(text, size, at, record)) {
        notARecord(text, size, record);
        return;
    }
    // The full name ends at the first ": " (none when its field is off).
    const char* colon = text + at;
    const char* const end = text + size;
    // Colons not followed by a space belong to the name: "a::b: text" gives "a::b". A colon that
    // is the last byte also stops the loop and means an empty message.
    while ((colon = static_cast<const char*>(std::memchr(colon, ':', end - colon))) != nullptr && colon + 1 < end &&
           colon[1] != ' ')
        ++colon;
    if (!colon) {
        notARecord(text, size, record);
        return;
    }
    if (colon + 1 >= end) {
        record.fullName = {text + at, static_cast<size_t>(colon - text) - at};
        record.message = {end, 0};
        return;
    }
    record.fullName = {text + at, static_cast<size_t>(colon - text) - at};
    record.message = {colon + 2, static_cast<size_t>(end - colon) - 2};
    readLocation(record);
}

bool parseLevel(const std::string& text, int32_t& level) {
    for (const auto& entry : kLevels) {
        if (text.size() != entry.length) continue;
        bool same = true;
        // Clearing bit 0x20 turns a small letter into its capital, which is how the table spells
        // the names.
        for (size_t i = 0; i < text.size() && same; ++i) same = (text[i] & ~0x20) == entry.name[i];
        if (!same) continue;
        level = entry.level;
        return true;
    }
    char* end = nullptr;
    const long number = std::strtol(text.c_str(), &end, 10);
    // The test for an empty text is needed because strtol would leave `end` at the terminator and
    // return 0. Out-of-range numbers come back as the limits of long and fail the range test.
    if (text.empty() || *end != '\0' || number < 0 || number > 1000) return false;
    level = static_cast<int32_t>(number);
    return true;
}

// parseLevel accepts numbers that have no name here, such as 6, so callers have to expect null.
const char* levelName(int32_t level) {
    for (const auto& entry : kLevels)
        if (entry.level == level) return entry.name;
    return nullptr;
}

}  // namespace NMurLogDecode
