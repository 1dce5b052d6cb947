// Decoding and printing of the record messages that the mailslot stream sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace NMurLogListen {

struct CMailslotRecord {
    uint64_t fileTime;  // sender's local wall clock, 100 ns since 1601-01-01
    std::string computer;
    std::string process;
    std::string facility;
    std::string function;
    std::string file;
    int32_t line;
    uint32_t processId;
    uint32_t threadId;
    int32_t level;
    std::string message;
};

enum EParseResult {
    PARSE_OK,
    PARSE_TOO_SHORT,        // shorter than the smallest record
    PARSE_BAD_TAG,          // not a record of this format
    PARSE_LENGTH_OVERRUN,   // a length runs past the end of the message
    PARSE_TRAILING_BYTES    // bytes left after the message text
};

const uint32_t kRecordTag = 0x00010000;
const size_t kRecordFixedPart = 52;

// Never reads outside [data, data + size).
EParseResult parseRecordMessage(const void* data, size_t size, CMailslotRecord& record);
const char* describeParseResult(EParseResult result);

const char* levelName(int32_t level);

// "2024-05-01 12:34:56.789 HOST process pid/tid LEVEL facility message [function file(line)]";
// control characters of the texts are shown escaped.
std::string formatRecordLine(const CMailslotRecord& record);
// One JSON object, no line end. Texts are read in the ANSI code page and
// written as ASCII with \u escapes.
std::string formatRecordJson(const CMailslotRecord& record);

// A text of the sender's ANSI code page in UTF-8.
std::string ansiToUtf8(const std::string& text);

}  // namespace NMurLogListen
