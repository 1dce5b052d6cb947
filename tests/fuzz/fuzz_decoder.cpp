// libFuzzer target for the log-line codec (tools/murlogdecode/LogLineCodec.cpp),
// the decoder's line-by-parts decoding (LogReader.cpp) and the reading of a
// record's fields (LogRecord.cpp).
// Any input: decoding must not fault, and what decodes must have the shape of
// an encoded line; the input taken as start byte and text must round-trip;
// decoded in parts cut anywhere, it gives what decoding it whole gives; every
// field read from a text lies within it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "LogLineCodec.h"
#include "LogReader.h"
#include "LogRecord.h"

namespace {

bool isBase64Character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

void check(bool holds) {
    if (!holds) __builtin_trap();
}

void checkDecodedShape(const std::string& line, const std::string& text) {
    std::string payload = line.substr(1);
    if (!payload.empty() && payload[payload.size() - 1] == '\r') payload.erase(payload.size() - 1);
    check(line[0] == '!');
    check(payload.size() % 4 == 0);
    size_t padding = 0;
    for (size_t i = 0; i < payload.size(); ++i) {
        if (payload[i] == '=') {
            check(i + 2 >= payload.size());
            ++padding;
        } else {
            check(isBase64Character(payload[i]));
        }
    }
    check(payload.size() / 4 * 3 - padding - 1 == text.size());
}

// Cuts the input in three at places taken from its first two bytes.
void checkDecodedInParts(const std::string& input, bool whole, const std::string& wholeText) {
    if (input.size() < 2) return;
    const size_t first = static_cast<uint8_t>(input[0]) % (input.size() + 1);
    const size_t second = first + static_cast<uint8_t>(input[1]) * 37 % (input.size() - first + 1);
    NMurLogDecode::CLineDecoder decoder;
    std::string text;
    bool sound = decoder.feed(input.data(), first, text);
    sound = decoder.feed(input.data() + first, second - first, text) && sound;
    sound = decoder.feed(input.data() + second, input.size() - second, text) && sound;
    sound = decoder.finish(text) && sound;
    check(sound == whole);
    if (whole) check(text == wholeText);
}

void checkWithin(const std::string& text, const NMurLogDecode::CTextView& view) {
    if (view.size == 0) return;
    check(view.data >= text.data() && view.data + view.size <= text.data() + text.size());
}

void checkRecordFields(const std::string& text) {
    NMurLogDecode::CLogRecord record;
    NMurLogDecode::parseRecord(text.data(), text.size(), record);
    for (const NMurLogDecode::CTextView* view :
         {&record.time, &record.levelName, &record.fullName, &record.message, &record.file, &record.function})
        checkWithin(text, *view);
    if (!record.hasLevel) check(record.message.size == text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    std::string text;
    const bool whole = NMurLogDecode::decodeLine(input, text);
    if (whole) checkDecodedShape(input, text);
    checkDecodedInParts(input, whole, text);
    checkRecordFields(input);

    std::string bytes;
    if (NMurLogDecode::base64Decode(input, bytes)) check(NMurLogDecode::base64Encode(bytes).size() == input.size());

    if (size > 0) {
        const std::string plain = input.substr(1);
        const std::string line = NMurLogDecode::encodeLine(plain, data[0]);
        std::string back;
        check(NMurLogDecode::decodeLine(line, back) && back == plain);
        check(NMurLogDecode::decodeLine(line + "\r", back) && back == plain);
    }
    return 0;
}
