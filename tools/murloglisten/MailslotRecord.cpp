// Decoding and printing of the record messages that the mailslot stream sends.
#include "tools/murloglisten/MailslotRecord.h"

#include <windows.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "tools/murlogdecode/TextEscape.h"

namespace NMurLogListen {

namespace {

using NMurLogDecode::appendHexEscape;

// Turns one received binary message into a record and a record into printable text.
// parseRecordMessage checks size and format tag, then walks the bytes with a bounds-checked
// cursor, filling the fields in wire order and accepting the message only if it is used up
// exactly. formatRecordLine and formatRecordJson take such a record and share the time and
// level-name helpers. They differ in how they treat texts: the line escapes control bytes and
// otherwise keeps the received encoding, while the JSON converts to UTF-8 first. No state is kept
// between calls.
bool isC1(unsigned char c) { return c >= 0x80 && c <= 0x9f; }

// Keeps a received text from moving the cursor or switching terminal modes:
// C0 controls as the decoder escapes them, and C1 controls too, as single
// bytes and in their UTF-8 form (C2 80 to C2 9F), which terminals also obey.
// Characters of a double-byte ANSI code page pass whole: their bytes may lie
// in the C1 range without being controls.
std::string escapeControls(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Reads as 0 at the end of the text, which is not a C1 value, so a final lone C2 falls
        // through to the last branch.
        const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        // This test has to come first: C2 can itself be a lead byte in a double-byte code page,
        // and its pair must then not be taken for a UTF-8 control.
        if (i + 1 < text.size() && IsDBCSLeadByte(c)) {
            out += text[i];
            out += text[++i];
        } else if (c == 0xc2 && isC1(next)) {
            // Both bytes are escaped together, so C2 9B does not leave a stray C2 in the output.
            appendHexEscape(out, c);
            appendHexEscape(out, next);
            ++i;
        } else if (isC1(c)) {
            appendHexEscape(out, c);
        } else {
            NMurLogDecode::appendEscapedControls(out, &text[i], 1);
        }
    }
    return out;
}

// A cursor over memory it does not own. The getters return false instead of reading past the end,
// so calls can be chained with || and stop at the first shortage.
class CRecordReader {
public:
    CRecordReader(const unsigned char* data, size_t size) : m_data(data), m_left(size) {}

    bool getUint32(uint32_t& value) {
        if (m_left < 4) return false;
        // Built byte by byte, least significant first, so neither alignment nor host byte order
        // matters: 00 00 01 00 gives 0x00010000. The casts come before the shifts because a byte
        // promoted to int could overflow at << 24.
        value = static_cast<uint32_t>(m_data[0]) | (static_cast<uint32_t>(m_data[1]) << 8) |
                (static_cast<uint32_t>(m_data[2]) << 16) | (static_cast<uint32_t>(m_data[3]) << 24);
        advance(4);
        return true;
    }
    bool getInt32(int32_t& value) {
        uint32_t raw;
        if (!getUint32(raw)) return false;
        value = static_cast<int32_t>(raw);
        return true;
    }
    bool getText(std::string& text) {
        uint32_t length;
        // The length is compared with what is left before the pointer moves. A length of 10 with 6
        // bytes left fails, with the length itself already consumed.
        if (!getUint32(length) || length > m_left) return false;
        text.assign(reinterpret_cast<const char*>(m_data), length);
        advance(length);
        return true;
    }
    size_t left() const { return m_left; }

private:
    void advance(size_t count) {
        m_data += count;
        m_left -= count;
    }

    const unsigned char* m_data;
    size_t m_left;
};

// The order of the reads is the wire format and differs from the order of the struct's members. On
// failure the record keeps the fields read so far.
bool parseFields(CRecordReader& reader, CMailslotRecord& record) {
    uint32_t low, high, processId, threadId;
    if (!reader.getUint32(low) || !reader.getUint32(high)) return false;
    record.fileTime = (static_cast<uint64_t>(high) << 32) | low;
    if (!reader.getText(record.computer) || !reader.getText(record.process) ||
        !reader.getText(record.facility) || !reader.getText(record.function) ||
        !reader.getText(record.file))
        return false;
    if (!reader.getInt32(record.line) || !reader.getUint32(processId) ||
        !reader.getUint32(threadId) || !reader.getInt32(record.level))
        return false;
    record.processId = processId;
    record.threadId = threadId;
    return reader.getText(record.message);
}

bool fileTimeToText(uint64_t fileTime, char separator, std::string& text) {
    FILETIME value;
    value.dwLowDateTime = static_cast<DWORD>(fileTime & 0xffffffffu);
    value.dwHighDateTime = static_cast<DWORD>(fileTime >> 32);
    SYSTEMTIME time;
    // No time zone is applied here, so the sender's local time is printed as it came. On failure
    // the text is left untouched and the caller picks a substitute.
    if (!FileTimeToSystemTime(&value, &time)) return false;
    char buffer[32];
    _snprintf(buffer, sizeof buffer, "%04u-%02u-%02u%c%02u:%02u:%02u.%03u", time.wYear, time.wMonth,
              time.wDay, separator, time.wHour, time.wMinute, time.wSecond, time.wMilliseconds);
    // _snprintf writes no terminator when the output fills the buffer. The usual 23 characters fit
    // well within 32.
    buffer[sizeof buffer - 1] = '\0';
    text = buffer;
    return true;
}

}  // namespace

EParseResult parseRecordMessage(const void* data, size_t size, CMailslotRecord& record) {
    // 52 bytes are the tag (4), the time (8), five text lengths (20), four numbers (16) and the
    // message length (4), so a record with empty texts passes exactly. This check is also why the
    // result of reading the tag can be ignored.
    if (size < kRecordFixedPart) return PARSE_TOO_SHORT;
    CRecordReader reader(static_cast<const unsigned char*>(data), size);
    uint32_t tag;
    reader.getUint32(tag);
    if (tag != kRecordTag) return PARSE_BAD_TAG;
    // Also the result when texts use up so many bytes that a later number no longer fits.
    if (!parseFields(reader, record)) return PARSE_LENGTH_OVERRUN;
    return reader.left() == 0 ? PARSE_OK : PARSE_TRAILING_BYTES;
}

const char* describeParseResult(EParseResult result) {
    switch (result) {
    case PARSE_OK: return "well-formed";
    case PARSE_TOO_SHORT: return "shorter than a record";
    case PARSE_BAD_TAG: return "unknown format tag";
    case PARSE_LENGTH_OVERRUN: return "a length runs past the end";
    case PARSE_TRAILING_BYTES: return "bytes after the message text";
    }
    return "unknown";
}

// Returns null for a number without a name, such as 2; both formatters test for that.
const char* levelName(int32_t level) {
    switch (level) {
    case 0: return "DISABLED";
    case 1: return "FATAL";
    case 4: return "ERROR";
    case 5: return "WARN";
    case 7: return "INFO";
    case 8: return "DEBUG";
    case 13: return "DUMP";
    default: return 0;
    }
}

std::string formatRecordLine(const CMailslotRecord& record) {
    std::string time;
    if (!fileTimeToText(record.fileTime, ' ', time)) time = "(invalid time)";
    const char* name = levelName(record.level);
    char level[16];
    // Pads to at least five columns to keep the lines aligned: 7 gives "INFO " and an unnamed 3
    // gives "L3   ". Longer names such as DISABLED are not cut.
    if (name) _snprintf(level, sizeof level, "%-5s", name);
    else _snprintf(level, sizeof level, "L%-4d", static_cast<int>(record.level));
    level[sizeof level - 1] = '\0';
    return time + " " + escapeControls(record.computer) + " " + escapeControls(record.process) + " " +
           std::to_string(record.processId) + "/" + std::to_string(record.threadId) + " " +
           level + " " + escapeControls(record.facility) + " " + escapeControls(record.message) +
           " [" + escapeControls(record.function) + " " + escapeControls(record.file) + "(" +
           std::to_string(record.line) + ")]";
}

std::string formatRecordJson(const CMailslotRecord& record) {
    std::string time;
    const bool validTime = fileTimeToText(record.fileTime, 'T', time);
    const char* name = levelName(record.level);
    // The ordered type keeps the keys in the order written here. An invalid time or unnamed level
    // becomes null, so every key is present in each object.
    const nlohmann::ordered_json object = {
        {"time", validTime ? nlohmann::ordered_json(time) : nlohmann::ordered_json()},
        {"computer", ansiToUtf8(record.computer)},
        {"process", ansiToUtf8(record.process)},
        {"pid", record.processId},
        {"tid", record.threadId},
        {"level", record.level},
        {"levelName", name ? nlohmann::ordered_json(name) : nlohmann::ordered_json()},
        {"facility", ansiToUtf8(record.facility)},
        {"message", ansiToUtf8(record.message)},
        {"function", ansiToUtf8(record.function)},
        {"file", ansiToUtf8(record.file)},
        {"line", record.line}};
    // ASCII with \u escapes, as readers of the earlier hand-made form expect.
    return object.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

std::string ansiToUtf8(const std::string& text) {
    if (text.empty()) return std::string();
    const int size = static_cast<int>(text.size());
    std::wstring wide;
    // Called with no buffer to learn the length, then again to fill it. The explicit size means no
    // terminator is counted and zero bytes inside the text survive.
    const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), size, NULL, 0);
    if (length <= 0) {
        // Unconvertible: keep every byte as its own code point.
        for (size_t i = 0; i < text.size(); ++i) wide += static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
    } else {
        wide.assign(static_cast<size_t>(length), L'\0');
        MultiByteToWideChar(CP_ACP, 0, text.data(), size, &wide[0], length);
    }
    const int wideSize = static_cast<int>(wide.size());
    const int utf8Length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideSize, NULL, 0, NULL, NULL);
    if (utf8Length <= 0) return std::string();
    std::string utf8(static_cast<size_t>(utf8Length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideSize, &utf8[0], utf8Length, NULL, NULL);
    return utf8;
}

}  // namespace NMurLogListen
