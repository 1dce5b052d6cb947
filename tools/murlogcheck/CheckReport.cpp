/*
 * Turns the result of a configuration check into plain text: a list of problems with a closing
 * count, and a table of the loggers. Both reports only read the check. The problem list rests on
 * isInformational, which separates routine notices from problems by their wording, so problemCount
 * and formatProblems agree on what counts. The logger table is built from the outside in, from
 * logger to stream group to layout and streams, with a small helper for each level.
 */
#include "CheckReport.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "murlog/LogLayoutManager.h"

using namespace NMurLogger;

namespace NMurLogCheck {

namespace {

const uint32_t kMiB = 1048576;

// The length is tested first because the subtraction is unsigned and would wrap around for a text
// shorter than the tail.
bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string levelName(int32_t level) {
    // The looked-up name can end in padding spaces, which would otherwise stand before the colon
    // or comma in the report.
    std::string name = lookupLogLevelName(level);
    while (!name.empty() && name[name.size() - 1] == ' ') name.erase(name.size() - 1);
    return name;
}

std::string number(unsigned long long value) {
    // The largest 64-bit value has 20 digits, so the buffer has room to spare.
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%llu", value);
    return buffer;
}

std::string sizeText(uint32_t bytes) {
    if (bytes == 0) return "no size limit";
    std::string text = "max " + number(bytes) + " bytes";
    // The MiB figure appears only for whole multiples: 2097152 adds "(2 MiB)", while 1572864 is
    // shown in bytes alone, as integer division would turn it into 1.
    if (bytes % kMiB == 0) text += " (" + number(bytes / kMiB) + " MiB)";
    return text;
}

std::string rotationText(const CFileStreamSettings& settings) {
    // Size rotation is tested first, so settings with both flags set are described as size
    // rotation.
    if (settings.sizeRotation)
        return "rotation: size, " + sizeText(settings.maxSize) + ", " + number(settings.count) +
               " backups";
    if (settings.dayRotation)
        return "rotation: day, " + sizeText(settings.maxSize) + ", " + number(settings.count) +
               " dated copies kept";
    return "rotation: none";
}

std::string streamLine(const CLogStream& stream) {
    // Only a stream of the description type carries the kind, names and settings to print. Any
    // other stream gets a fixed text.
    const CLogStreamDescription* description = dynamic_cast<const CLogStreamDescription*>(&stream);
    if (!description) return "(live stream)";
    switch (description->kind) {
        case STREAM_DEFAULT_CONSOLE:
        case STREAM_CONSOLE:
            return "console   " + description->name;
        case STREAM_DEBUGGER:
            return "debugger  " + description->name;
        case STREAM_BREAK:
            return "break     " + description->name;
        case STREAM_MAILSLOT:
            return "mailslot  " + description->name + " -> " + description->mailslotName +
                   " (buffer " + number(description->sendBufferSize) + " bytes)";
        case STREAM_NONE:
            return "none      " + description->name;
        case STREAM_FILE:
            return "file      " + description->fileName + " (" + rotationText(description->settings) +
                   ")";
    }
    // Reached for a kind that has no case above; the bare name is printed.
    return description->name;
}

std::string layoutFields(const CLogLayoutManager& layout) {
    // The names are matched to the layout flags by position, so their order must follow the flag
    // indexes. If the flag count grew without a new name here, the added entry would be a null
    // pointer.
    static const char* const kFieldNames[LAYOUT_FLAG_COUNT] = {
        "Date", "Time", "PID", "Facility", "Function", "LineNum", "Message"};
    std::string text;
    for (int i = 0; i < LAYOUT_FLAG_COUNT; ++i) {
        if (!layout.flags[i]) continue;
        if (!text.empty()) text += ' ';
        text += kFieldNames[i];
    }
    return text.empty() ? "none" : text;
}

std::string groupLines(const CStreamGroup& group) {
    // The type of the layout decides the wording: fields are listed only for the built-in
    // implementation. The group must have a layout, since it is dereferenced without a test.
    const bool builtIn = dynamic_cast<const CLogLayoutManagerImpl*>(group.layout.get()) != 0;
    std::string text = "    group " + levelName(group.layout->getLevel()) + ", " +
                       (builtIn ? "built-in layout, fields: " + layoutFields(*group.layout)
                                : std::string("plug-in layout")) +
                       "\n";
    for (const boost::shared_ptr<CLogStream>& stream : group.streams)
        text += "      " + streamLine(*stream) + "\n";
    return text;
}

}  // namespace

bool isInformational(const std::string& message) {
    // Comparing at most 8 characters from position 0 also works for shorter messages, which simply
    // do not match. A stream notice is routine only with one of these two endings, so a "Stream: "
    // message that ends otherwise counts as a problem.
    if (message.compare(0, 8, "Stream: ") == 0)
        return endsWith(message, ", Enabled") || endsWith(message, ", Console, Enabled, DEBUG");
    return message.compare(0, 8, "Logger: ") == 0;
}

size_t problemCount(const CConfigurationCheck& check) {
    size_t count = 0;
    for (const CCheckMessage& message : check.messages)
        if (!isInformational(message.text)) ++count;
    return count;
}

std::string formatProblems(const CConfigurationCheck& check) {
    // Sorting works on copies, so the check keeps its messages in the order they were found.
    std::vector<CCheckMessage> problems;
    for (const CCheckMessage& message : check.messages)
        if (!isInformational(message.text)) problems.push_back(message);
    // A nesting error is found at the end of the file but placed where its
    // condition opened: show every problem in line order.
    std::stable_sort(problems.begin(), problems.end(),
                     [](const CCheckMessage& a, const CCheckMessage& b) { return a.line < b.line; });
    std::string text;
    for (const CCheckMessage& message : problems) {
        // Gives the form "name(12): text", with the line number in parentheses.
        text += message.fileName + "(" + number(static_cast<unsigned long long>(message.line)) +
                "): " + message.text + "\n";
    }
    const size_t count = problems.size();
    // Zero, one and several problems each get their own wording, so the report ends with a summary
    // line even when nothing was found.
    text += count == 0 ? std::string("No problems found.\n")
                       : number(count) + (count == 1 ? " problem found.\n" : " problems found.\n");
    return text;
}

std::string formatLoggerTable(const CConfigurationCheck& check, const std::string& processName) {
    std::string text = "Loggers of " + processName + ":\n";
    for (const auto& entry : check.loggers) {
        // Each entry must hold a logger, as it is dereferenced unchecked. A logger without stream
        // groups gets just its name and level.
        const CLoggerImpl& logger = *entry.second;
        text += "  " + logger.fullName + ": " + levelName(logger.level) + "\n";
        for (const CStreamGroup& group : logger.streamGroups) text += groupLines(group);
    }
    return text;
}

}  // namespace NMurLogCheck
