// Mailslot records as syslog messages of the current protocol version (RFC 5424).
#include "tools/murloglisten/SyslogMessage.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace NMurLogListen {

// Turns one mailslot record into the text of one syslog message and, as a separate step, adds the
// length prefix that stream transports need. formatSyslogMessage joins header, structured data and
// text in the fixed order of the protocol, with the timestamp, severity and escaped parameters
// coming from the helpers. Text from the record goes through ansiToUtf8 before it is cut, replaced
// or escaped. The functions share no changing state, so one message does not depend on another.
const char kSyslogSdId[] = "murlog@32473";

namespace {

const char kNilValue[] = "-";

// Header fields allow printable ASCII without spaces; anything else would
// split or corrupt the header, so it becomes '_'.
std::string headerField(const std::string& text, size_t maxLength) {
    if (text.empty()) return kNilValue;
    // The limit counts bytes. Cutting inside a UTF-8 character does no harm, since its bytes are
    // above 126 and the loop turns them into '_'.
    std::string field = text.substr(0, maxLength);
    for (size_t i = 0; i < field.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(field[i]);
        if (c < 33 || c > 126) field[i] = '_';
    }
    return field;
}

// Joins the two halves into one count of 100 ns units. When `valid` comes back false the result
// has no meaning, so callers must test it first.
uint64_t fileTimeOf(const SYSTEMTIME& time, bool& valid) {
    FILETIME fileTime;
    valid = SystemTimeToFileTime(&time, &fileTime) != FALSE;
    return (static_cast<uint64_t>(fileTime.dwHighDateTime) << 32) | fileTime.dwLowDateTime;
}

std::string utcOffset(const SYSTEMTIME& local) {
    SYSTEMTIME utc;
    if (!TzSpecificLocalTimeToSystemTime(NULL, &local, &utc)) return "Z";
    bool localValid = false, utcValid = false;
    // Local 14:00 against UTC 12:00 differs by 72000000000 units; divided by 600000000 units a
    // minute that is 120, written "+02:00".
    const int64_t difference =
        static_cast<int64_t>(fileTimeOf(local, localValid)) - static_cast<int64_t>(fileTimeOf(utc, utcValid));
    const long minutes = static_cast<long>(difference / 600000000LL);
    if (!localValid || !utcValid || minutes == 0) return "Z";
    char text[8];
    // The sign is written apart from the digits: -210 minutes would otherwise give -3 and -30
    // instead of "-03:30".
    _snprintf(text, sizeof text, "%c%02ld:%02ld", minutes < 0 ? '-' : '+', labs(minutes) / 60, labs(minutes) % 60);
    // _snprintf adds no terminator when the text fills the buffer.
    text[sizeof text - 1] = '\0';
    return text;
}

std::string sdParam(const char* name, const std::string& utf8) {
    return std::string(" ") + name + "=\"" + escapeSdValue(utf8) + "\"";
}

}  // namespace

int syslogSeverity(int32_t level) {
    if (level <= 1) return 2;  // FATAL: critical
    if (level <= 4) return 3;  // ERROR: error
    if (level <= 5) return 4;  // WARN: warning
    if (level <= 6) return 5;  // notice
    if (level <= 7) return 6;  // INFO: informational
    return 7;                  // DEBUG, DUMP
}

std::string syslogTimestamp(uint64_t localFileTime) {
    FILETIME fileTime;
    fileTime.dwLowDateTime = static_cast<DWORD>(localFileTime & 0xffffffffu);
    fileTime.dwHighDateTime = static_cast<DWORD>(localFileTime >> 32);
    SYSTEMTIME local;
    // A FILETIME can reach past the year 9999, which does not fit the four-digit year field.
    if (!FileTimeToSystemTime(&fileTime, &local) || local.wYear > 9999) return kNilValue;
    char text[32];
    _snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03u", local.wYear, local.wMonth, local.wDay,
              local.wHour, local.wMinute, local.wSecond, local.wMilliseconds);
    text[sizeof text - 1] = '\0';
    return text + utcOffset(local);
}

std::string escapeSdValue(const std::string& utf8) {
    std::string escaped;
    escaped.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size(); ++i) {
        // Testing single bytes is enough: in UTF-8 the bytes of a multi-byte character are 0x80 or
        // above and cannot equal one of these three.
        if (utf8[i] == '"' || utf8[i] == '\\' || utf8[i] == ']') escaped += '\\';
        escaped += utf8[i];
    }
    return escaped;
}

std::string formatSyslogMessage(const CMailslotRecord& record) {
    // An ERROR record has severity 3, so 1 * 8 + 3 gives "<11>".
    const int priority = kSyslogFacilityUser * 8 + syslogSeverity(record.level);
    std::string message = "<" + std::to_string(priority) + ">1 " + syslogTimestamp(record.fileTime) + " " +
                          headerField(ansiToUtf8(record.computer), 255) + " " +
                          headerField(ansiToUtf8(record.process), 48) + " " +
                          std::to_string(record.processId) + " " + kNilValue + " [" + kSyslogSdId;
    message += sdParam("facility", ansiToUtf8(record.facility));
    message += sdParam("function", ansiToUtf8(record.function));
    message += sdParam("file", ansiToUtf8(record.file));
    message += sdParam("line", std::to_string(record.line));
    message += sdParam("tid", std::to_string(record.threadId));
    message += sdParam("level", std::to_string(record.level));
    message += "]";
    // The separating space belongs to the text, so both are left out together.
    if (!record.message.empty()) message += " " + ansiToUtf8(record.message);
    return message;
}

std::string frameOctetCounted(const std::string& message) {
    // The length is in bytes, not characters: a two-byte UTF-8 letter counts as 2.
    return std::to_string(message.size()) + " " + message;
}

}  // namespace NMurLogListen
