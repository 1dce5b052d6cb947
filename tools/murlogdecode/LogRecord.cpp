#include "LogRecord.h"

#include <cstdlib>
#include <cstring>

namespace NMurLogDecode {
namespace {

const struct {
    const char* name;
    size_t length;
    int32_t level;
} kLevels[] = {{"DISABLED", 8, 0}, {"FATAL", 5, 1}, {"ERROR", 5, 4}, {"WARN", 4, 5},
               {"INFO", 4, 7},     {"DEBUG", 5, 8}, {"DUMP", 4, 13}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// True when `text` from `at` has the shape of `pattern`, where "9" is any
// digit and every other character stands for itself.
template <size_t N>
bool hasShape(const char* text, size_t size, size_t at, const char (&pattern)[N]) {
    const size_t length = N - 1;
    if (size - at < length) return false;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[at + i];
        if (pattern[i] == '9' ? !isDigit(c) : c != pattern[i]) return false;
    }
    return true;
}

// A decimal number, optionally negative (ids and lines are printed with %d).
bool readNumber(const char* text, size_t size, size_t& at, int64_t& value) {
    size_t i = at;
    const bool negative = i < size && text[i] == '-';
    if (negative) ++i;
    const size_t first = i;
    value = 0;
    while (i < size && isDigit(text[i]) && i - first < 12) value = value * 10 + (text[i++] - '0');
    if (i == first) return false;
    if (negative) value = -value;
    at = i;
    return true;
}

void readIds(const char* text, size_t size, size_t& at, CLogRecord& record) {
    size_t i = at;
    int64_t pid, tid;
    if (!readNumber(text, size, i, pid) || i >= size || text[i] != '/') return;
    ++i;
    if (!readNumber(text, size, i, tid) || i >= size || text[i] != ' ') return;
    record.hasIds = true;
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
        if (entry.name[0] != first || size - at <= length || std::memcmp(text + at, entry.name, length) != 0)
            continue;
        const char next = text[at + length];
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
        if (!withFunction && at != size - 1) continue;
        record.hasLocation = true;
        record.file = {message + open + 1, static_cast<size_t>(paren - message) - open - 1};
        record.line = static_cast<int32_t>(line);
        record.hasFunction = withFunction;
        if (withFunction) record.function = {message + at + 1, size - at - 2};
        record.message.size = open;
        return;
    }
}

}  // namespace

void parseRecord(const char* text, size_t size, CLogRecord& record) {
    record = CLogRecord();
    record.message = {text, size};
    size_t at = 0;
    if (hasShape(text, size, 0, "9999/99/99 ")) {
        record.hasDate = true;
        at = 11;
    }
    if (hasShape(text, size, at, "99:99:99.999")) {
        record.hasTime = true;
        record.time = {text + (record.hasDate ? 0 : at), static_cast<size_t>(record.hasDate ? 23 : 12)};
        at += 12;
        if (at < size && text[at] == '(') {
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
        record = CLogRecord();
        record.message = {text, size};
        return;
    }
    // The full name ends at the first ": " (none when its field is off).
    size_t colon = at;
    while (colon + 1 < size && !(text[colon] == ':' && text[colon + 1] == ' ')) ++colon;
    if (colon + 1 >= size) {
        if (colon < size && text[colon] == ':') {
            record.fullName = {text + at, colon - at};
            record.message = {text + size, 0};
            return;
        }
        record = CLogRecord();
        record.message = {text, size};
        return;
    }
    record.fullName = {text + at, colon - at};
    record.message = {text + colon + 2, size - colon - 2};
    readLocation(record);
}

bool parseLevel(const std::string& text, int32_t& level) {
    for (const auto& entry : kLevels) {
        if (text.size() != entry.length) continue;
        bool same = true;
        for (size_t i = 0; i < text.size() && same; ++i) same = (text[i] & ~0x20) == entry.name[i];
        if (!same) continue;
        level = entry.level;
        return true;
    }
    char* end = nullptr;
    const long number = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || number < 0 || number > 1000) return false;
    level = static_cast<int32_t>(number);
    return true;
}

const char* levelName(int32_t level) {
    for (const auto& entry : kLevels)
        if (entry.level == level) return entry.name;
    return nullptr;
}

}  // namespace NMurLogDecode
