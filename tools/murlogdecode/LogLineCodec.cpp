#include "LogLineCodec.h"

namespace NMurLogDecode {
namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr bool hasFullPeriod() {
    unsigned state = 0;
    for (unsigned i = 1; i <= 256; ++i) {
        state = (kMaskMultiplier * state + kMaskIncrement) & 0xFFu;
        if (state == 0) return i == 256;
    }
    return false;
}
static_assert(hasFullPeriod(), "the masking generator must visit every byte value");

int alphabetIndex(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64Encode(const std::string& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) |
                           (static_cast<uint8_t>(bytes[i + 1]) << 8) | static_cast<uint8_t>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest) {
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

bool base64Decode(const std::string& text, std::string& bytes) {
    bytes.clear();
    if (text.size() % 4 != 0) return false;
    bytes.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            int index;
            if (c == '=' && last && k >= 2) {
                ++pad;
                index = 0;
            } else {
                if (pad) return false;  // data after padding
                index = alphabetIndex(c);
                if (index < 0) return false;
            }
            v = (v << 6) | static_cast<uint32_t>(index);
        }
        bytes += static_cast<char>((v >> 16) & 0xFF);
        if (pad < 2) bytes += static_cast<char>((v >> 8) & 0xFF);
        if (pad < 1) bytes += static_cast<char>(v & 0xFF);
    }
    return true;
}

std::string encodeLine(const std::string& text, uint8_t start) {
    std::string raw;
    raw.reserve(text.size() + 1);
    raw += static_cast<char>(start);
    uint8_t state = start;
    for (char c : text) {
        state = nextMaskState(state);
        raw += static_cast<char>(static_cast<uint8_t>(c) ^ state);
    }
    return "!" + base64Encode(raw);
}

bool decodeLine(const std::string& line, std::string& text) {
    text.clear();
    size_t end = line.size();
    if (end && line[end - 1] == '\r') --end;
    if (end < 1 || line[0] != '!') return false;
    std::string raw;
    if (!base64Decode(line.substr(1, end - 1), raw) || raw.empty()) return false;
    uint8_t state = static_cast<uint8_t>(raw[0]);
    text.reserve(raw.size() - 1);
    for (size_t i = 1; i < raw.size(); ++i) {
        state = nextMaskState(state);
        text += static_cast<char>(static_cast<uint8_t>(raw[i]) ^ state);
    }
    return true;
}

}  // namespace NMurLogDecode
