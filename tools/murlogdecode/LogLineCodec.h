// Encoded log lines: "!" + Base64(start byte, masked bytes) + CRLF.
// Portable C++17; shared by the file stream that writes them, the decoder
// tool and the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace NMurLogDecode {

// The masking generator: state = (kMaskMultiplier * state + kMaskIncrement) mod 256.
// Multiplier - 1 divisible by 4 and an odd increment give the full period of 256.
const unsigned kMaskMultiplier = 5;
const unsigned kMaskIncrement = 1;

inline uint8_t nextMaskState(uint8_t state) {
    return static_cast<uint8_t>(kMaskMultiplier * state + kMaskIncrement);
}

// The encoded line for `text` with the given start byte, without the "\r\n".
// `text` is taken as it is (the writer removes CRLF pairs before this).
std::string encodeLine(const std::string& text, uint8_t start);

// Decodes one line (a trailing "\r" is ignored). False when it is not an
// encoded line: no "!", bad Base64, or nothing after the "!".
bool decodeLine(const std::string& line, std::string& text);

// Decodes the Base64 text of an encoded line (what follows its "!", without
// the line end) and appends the unmasked text; false when it is not an
// encoded line (`text` may then hold a part).
bool decodeBody(const char* data, size_t size, std::string& text);

std::string base64Encode(const std::string& bytes);
bool base64Decode(const std::string& text, std::string& bytes);
bool base64Decode(const char* text, size_t size, std::string& bytes);
// The same, appending to `bytes`.
bool base64Append(const char* text, size_t size, std::string& bytes);
// Unmasks `size` bytes onto `text`, the generator going on from `state`.
void unmask(const char* raw, size_t size, uint8_t& state, std::string& text);

}  // namespace NMurLogDecode
