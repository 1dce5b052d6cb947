// Layout of a log line: configuration of a stream group, the general line and
// the two fixed layouts that streams fall back to.
#include "murlog/LogLayoutManager.h"

#include <cstdio>
#include <cstring>

#include <boost/bind/bind.hpp>
#include <boost/function.hpp>

#include "murlog/LogStream.h"
#include "murlog/LoggerManager.h"
#include "murlog/TryCatchImpl.h"
#include "murlog/_sysutil.h"

namespace NMurLogger {

namespace {

// Word i sets flag i and word LAYOUT_FLAG_COUNT + i clears it, so both halves must keep the order
// of the flag numbers.
const char* const kLayoutWords[2 * LAYOUT_FLAG_COUNT] = {
    "+Date", "+Time", "+PID", "+Facility", "+Function", "+LineNum", "+Message",
    "-Date", "-Time", "-PID", "-Facility", "-Function", "-LineNum", "-Message"};

const char kTimeOffsetOption[] = "toff://";
// A minimum, not a limit: "12/345" gets three spaces, and longer ids are kept whole.
const size_t kIdsWidth = 9;
// Applies to the two fixed layouts; the general layout writes the full text.
const size_t kFixedMessageLimit = 1024;

const char* orEmpty(const char* text) { return text ? text : ""; }

// A function of its own so that it can be bound and run inside the protected call.
size_t measureText(const char* text) { return strlen(text); }

// The text's length, measured as a protected call: a text pointer that cannot
// be read gives none.
boost::optional<size_t> protectedLength(const char* text) {
    return TryCatchRet<size_t>(boost::function<size_t()>(boost::bind(&measureText, text)), "MurLog",
                               false, false, true);
}

bool isDigit(char c, char lowest) { return c >= lowest && c <= '9'; }

// A lone sign, or a sign with one to three digits of which the first is not 0.
bool isValidTimeOffset(const std::string& offset) {
    // Four characters are the sign and three digits. "+120" passes, while "+012" fails on its
    // leading zero.
    if (offset.empty() || offset.size() > 4) return false;
    if (offset[0] != '+' && offset[0] != '-') return false;
    if (offset.size() > 1 && !isDigit(offset[1], '1')) return false;
    for (size_t i = 2; i < offset.size(); ++i)
        if (!isDigit(offset[i], '0')) return false;
    return true;
}

// The first option that starts with the prefix decides. If its offset is invalid the result is
// empty, even when a valid one follows.
std::string timeOffsetOf(const CRecordOptions& options) {
    const size_t prefixLength = sizeof kTimeOffsetOption - 1;
    for (size_t i = 0; i < options.size(); ++i) {
        if (options[i].compare(0, prefixLength, kTimeOffsetOption) == 0) {
            const std::string offset = options[i].substr(prefixLength);
            return isValidTimeOffset(offset) ? offset : std::string();
        }
    }
    return std::string();
}

std::string idsField(DWORD processId, DWORD threadId) {
    std::string ids = formatText("%d/%d", static_cast<int>(processId), static_cast<int>(threadId));
    if (ids.size() < kIdsWidth) ids.append(kIdsWidth - ids.size(), ' ');
    return ids;
}

// With the offset "+60" the field reads like "12:05:09.007(+60)"; an empty offset leaves the
// brackets out as well.
std::string timeField(const SYSTEMTIME& time, const std::string& offset) {
    if (offset.empty())
        return formatText("%02d:%02d:%02d.%03d", time.wHour, time.wMinute, time.wSecond,
                       time.wMilliseconds);
    return formatText("%02d:%02d:%02d.%03d(%s)", time.wHour, time.wMinute, time.wSecond,
                   time.wMilliseconds, offset.c_str());
}

// A null file still gives the number, as in "(42)", so this field is never empty.
std::string sourceField(const char* file, int32_t lineNumber) {
    return std::string(orEmpty(file)) + formatText("(%d)", static_cast<int>(lineNumber));
}

void appendSeparated(std::string& line, const char* field, size_t length) {
    // An empty field adds no space either, so switched-off parts leave no gaps in the line.
    if (length == 0) return;
    if (!line.empty()) line += ' ';
    line.append(field, length);
}

void appendSeparated(std::string& line, const std::string& field) {
    appendSeparated(line, field.data(), field.size());
}

// Writes the fixed head (time and ids) at the line's start; the level column
// is c = max(k - 6, smallestColumn) for the k characters written.
struct CFixedHead {
    bool withDate;
    size_t smallestColumn;
};

// The seven closing spaces carry even the shortest ids, such as "4/5", up to the level column, so
// no zero byte is left between head and level. With the date that head is 24 + 3 + 7 = 34
// characters long.
int printHead(std::string& line, const CFixedHead& head, const SYSTEMTIME& time, DWORD processId,
              DWORD threadId) {
    if (head.withDate)
        return _snprintf(&line[0], line.size(), "%04d/%02d/%02d %02d:%02d:%02d.%03d %d/%d       ",
                         time.wYear, time.wMonth, time.wDay, time.wHour, time.wMinute, time.wSecond,
                         time.wMilliseconds, static_cast<int>(processId), static_cast<int>(threadId));
    return _snprintf(&line[0], line.size(), "%02d:%02d:%02d.%03d %d/%d       ", time.wHour,
                     time.wMinute, time.wSecond, time.wMilliseconds, static_cast<int>(processId),
                     static_cast<int>(threadId));
}

// One attempt at the current size; false when the line must grow.
bool tryFixedLine(std::string& line, const CFixedHead& head, const SYSTEMTIME& time,
                  const char* fullName, DWORD processId, DWORD threadId, int32_t level,
                  const char* text, size_t messageLength, size_t& length) {
    const int headLength = printHead(line, head, time, processId, threadId);
    // Covers both ways of reporting a full buffer: a negative result, or the length that would
    // have been needed.
    if (headLength < 0 || static_cast<size_t>(headLength) >= line.size()) return false;
    const size_t k = static_cast<size_t>(headLength);
    // Compared by adding 6, because k - 6 would wrap for an unsigned k below 6. Ids of 5
    // characters after a dated head give k = 36 and column 34; ids of 11 give k = 42 and column
    // 36, one space after the ids.
    const size_t column = k >= head.smallestColumn + 6 ? k - 6 : head.smallestColumn;
    if (column >= line.size()) return false;
    const size_t room = line.size() - column;
    // Starts inside the head's closing spaces and overwrites the rest of them.
    const int levelLength =
        _snprintf(&line[column], room, "%s %s: ", lookupLogLevelName(level), orEmpty(fullName));
    if (levelLength < 0 || room - static_cast<size_t>(levelLength) < messageLength) return false;
    const size_t messageStart = column + static_cast<size_t>(levelLength);
    // Copies by length, since a shortened message has no terminator at its end; the first byte
    // replaces the one written after the level text.
    memcpy(&line[messageStart], text, messageLength);
    const size_t end = messageStart + messageLength;
    // The line end needs two bytes and no terminator follows it, so callers must use the returned
    // length.
    if (line.size() - end < 2) return false;
    line[end] = '\r';
    line[end + 1] = '\n';
    length = end + 2;
    return true;
}

size_t formatFixedLine(std::string& line, const CFixedHead& head, SYSTEMTIME time,
                       const char* fullName, DWORD processId, DWORD threadId, int32_t level,
                       const char* text) {
    const boost::optional<size_t> textLength = protectedLength(text);
    if (!textLength) {
        line.clear();
        return 0;
    }
    // A text of 5000 characters is cut to 1024, and the line end still follows it.
    const size_t messageLength = *textLength < kFixedMessageLimit ? *textLength : kFixedMessageLimit;
    // 256 bytes are a first guess for everything but the message. A message of 100 characters
    // starts with 356 bytes; a name of 300 does not fit, and the next attempt has 712.
    line.assign(messageLength + 256, '\0');
    size_t length = 0;
    while (!tryFixedLine(line, head, time, fullName, processId, threadId, level, text, messageLength,
                         length))
        line.resize(line.size() * 2);
    line.resize(length);
    return length;
}

}  // namespace

// Applies the layout words and the level first, then looks up each stream named in streamSpec and
// returns those found. A flag that layoutSpec does not mention keeps its value.
std::vector<boost::shared_ptr<CLogStream> > CLogLayoutManager::configure(
    const std::string& streamSpec, const std::string& layoutSpec, int32_t newLevel,
    const char* function, const char* file, int32_t line) {
    for (int index = 0; index < LAYOUT_FLAG_COUNT; ++index) {
        if (layoutSpec.find(kLayoutWords[index]) != std::string::npos) setFlag(index);
        // Runs after the set, so "-Date" wins when the text holds both forms.
        if (layoutSpec.find(kLayoutWords[LAYOUT_FLAG_COUNT + index]) != std::string::npos)
            clearFlag(index);
    }
    setLevel(newLevel);

    std::vector<boost::shared_ptr<CLogStream> > streams;
    std::vector<std::string> names;
    NMurSysUtil_::splitString(names, streamSpec.c_str(), ';');
    // The caller holds the manager's critical section; the manager may still be
    // under construction (its first configuration), so it is not asked to create itself.
    CLoggerManager* manager = CLoggerManager::existingInstance();
    // The flags and the level have been changed by now even when no stream can be returned.
    if (!manager) return streams;
    for (size_t i = 0; i < names.size(); ++i) {
        boost::shared_ptr<CLogStream> stream = manager->getStream(names[i], function, file, line);
        // A name without a stream is skipped and applies no preset.
        if (!stream) continue;
        streams.push_back(stream);
        // Runs once per stream found and after the layout words, so the order of the names decides
        // which preset is applied last.
        applyPreset(names[i] == "CONSOLE" || names[i] == "DEBUGGER" ? 1 : 0);
    }
    return streams;
}

CLogLayoutManagerImpl::CLogLayoutManagerImpl() {
    for (int i = 0; i < LAYOUT_FLAG_COUNT; ++i) flags[i] = true;
    flags[LAYOUT_FUNCTION] = false;
    flags[LAYOUT_LINENUM] = false;
}

// Prepares every part first, leaving switched-off ones empty, then reserves the total and appends
// them in a fixed order. The level has no flag and is written in each line.
size_t CLogLayoutManagerImpl::format(std::string& line, SYSTEMTIME time, const char* fullName,
                                     DWORD processId, DWORD threadId, const char* function,
                                     const char* file, int32_t lineNumber, int32_t recordLevel,
                                     const char* text, const CRecordOptions& options) {
    const std::string offset = timeOffsetOf(options);
    // Measured even when the message flag is off, so a text that cannot be read yields an empty
    // line and 0 in that case too.
    const boost::optional<size_t> textLength = protectedLength(text);
    if (!textLength) {
        line.clear();
        return 0;
    }
    const std::string date =
        flags[LAYOUT_DATE] ? formatText("%04d/%02d/%02d", time.wYear, time.wMonth, time.wDay) : std::string();
    const std::string clock = flags[LAYOUT_TIME] ? timeField(time, offset) : std::string();
    const std::string ids = flags[LAYOUT_PID] ? idsField(processId, threadId) : std::string();
    // The names are appended from where they are: no copy per record.
    const char* const levelName = lookupLogLevelName(recordLevel);
    const size_t levelLength = strlen(levelName);
    const char* const name = flags[LAYOUT_FACILITY] ? orEmpty(fullName) : "";
    const size_t nameLength = strlen(name);
    const char* const functionName = flags[LAYOUT_FUNCTION] ? orEmpty(function) : "";
    const size_t functionLength = strlen(functionName);
    const std::string source = flags[LAYOUT_LINENUM] ? sourceField(file, lineNumber) : std::string();
    const size_t messageLength = flags[LAYOUT_MESSAGE] ? *textLength : 0;

    line.clear();
    // The separators take at most 11 characters: four spaces, the colon and space, the brackets
    // with their colon, and the line end. The 24 spare ones therefore avoid a second allocation.
    line.reserve(date.size() + clock.size() + ids.size() + levelLength + nameLength + functionLength +
                 source.size() + messageLength + 24);
    line += date;
    appendSeparated(line, clock);
    appendSeparated(line, ids);
    appendSeparated(line, levelName, levelLength);
    appendSeparated(line, name, nameLength);
    if (!line.empty()) line += ": ";
    line.append(text, messageLength);
    // Gives "[main.cpp(42):Run]" with both parts, "[Run]" with the function alone, and nothing
    // when both are empty.
    if (functionLength != 0 || !source.empty()) {
        line += '[';
        line += source;
        if (functionLength != 0 && !source.empty()) line += ':';
        line.append(functionName, functionLength);
        line += ']';
    }
    line += "\r\n";
    return line.size();
}

size_t formatFixedLineWithDate(std::string& line, SYSTEMTIME time, const char* fullName,
                               DWORD processId, DWORD threadId, int32_t level, const char* text) {
    // Date, time and their spaces take 24 characters, so ids of up to 9 keep the level at column
    // 34 and consecutive lines align.
    const CFixedHead head = {true, 34};
    return formatFixedLine(line, head, time, fullName, processId, threadId, level, text);
}

size_t formatFixedLineWithoutDate(std::string& line, SYSTEMTIME time, const char* fullName,
                                  DWORD processId, DWORD threadId, int32_t level, const char* text) {
    // Without the date the ids start at 13 instead of 24, which moves the column from 34 to 23.
    const CFixedHead head = {false, 23};
    return formatFixedLine(line, head, time, fullName, processId, threadId, level, text);
}

}  // namespace NMurLogger
