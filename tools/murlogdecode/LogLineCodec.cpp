/*
 * Turns a text into one encoded line and such lines back into text. Both directions XOR the bytes
 * with successive states of a small generator and agree because the start byte travels unmasked as
 * the first Base64 byte. Encoding steps the generator by arithmetic; decoding looks the start byte
 * up in a table and walks on from there. When base64Append or decodeBody returns false, partial
 * output may remain after the old end of the string, so the caller has to drop it.
 */
#include "LogLineCodec.h"

namespace NMurLogDecode {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr bool hasFullPeriod() {
    unsigned state = 0;
    for (unsigned i = 1; i <= 256; ++i) {
        state = (kMaskMultiplier * state + kMaskIncrement) & 0xFFu;
        // A step with an odd multiplier is reversible mod 256, so the states form a loop through
        // 0. Coming back first at step 256 means that every value was visited.
        if (state == 0) return i == 256;
    }
    return false;
}
static_assert(hasFullPeriod(), "the masking generator must visit every byte value");

// Tables built once at compile time: decoding is table lookups only.
struct CTables {
    int8_t index[256];       // Base64 character -> value, -1 for others
    uint8_t cycle[256];      // the generator's states in the order it visits them
    uint8_t position[256];   // where each state stands in `cycle`
};

constexpr CTables makeTables() {
    CTables tables{};
    // Filled with -1 first, since 0 is a real value, that of "A".
    for (unsigned c = 0; c < 256; ++c) tables.index[c] = -1;
    for (unsigned i = 0; i < 64; ++i) tables.index[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    unsigned state = 0;
    for (unsigned i = 0; i < 256; ++i) {
        // The states run 0, 1, 6, 31, 156, so cycle[3] is 31 and position[31] is 3. Only a full
        // period fills every entry of `position`.
        tables.cycle[i] = static_cast<uint8_t>(state);
        tables.position[state] = static_cast<uint8_t>(i);
        state = (kMaskMultiplier * state + kMaskIncrement) & 0xFFu;
    }
    return tables;
}

constexpr CTables kTables = makeTables();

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
        // One byte left gives two characters and "==", two give three and "=".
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
    return base64Decode(text.data(), text.size(), bytes);
}

bool base64Decode(const char* text, size_t size, std::string& bytes) {
    bytes.clear();
    return base64Append(text, size, bytes);
}

bool base64Append(const char* text, size_t size, std::string& bytes) {
    if (size % 4 != 0) return false;
    // Has to come before `size - 4`, which would wrap for an empty text.
    if (size == 0) return true;
    // Every quad but the last is four alphabet characters; the last may end in "=" or "==".
    const size_t whole = size - 4;
    const size_t at = bytes.size();
    // Three bytes for every quad, padding included; the surplus is cut at the end. `out` is taken
    // after this because resizing can move the buffer.
    bytes.resize(at + size / 4 * 3);
    unsigned char* out = reinterpret_cast<unsigned char*>(&bytes[at]);
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
    int bad = 0;
    for (size_t i = 0; i < whole; i += 4, out += 3) {
        const int a = kTables.index[in[i]], b = kTables.index[in[i + 1]];
        const int c = kTables.index[in[i + 2]], d = kTables.index[in[i + 3]];
        // Values are 0 to 63, so a single -1 turns `bad` negative for good and the loop needs no
        // branch per quad. "=" also maps to -1, which rejects padding before the last quad.
        bad |= a | b | c | d;
        const uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                           (static_cast<uint32_t>(c) << 6) | static_cast<uint32_t>(d);
        out[0] = static_cast<unsigned char>(v >> 16);
        out[1] = static_cast<unsigned char>(v >> 8);
        out[2] = static_cast<unsigned char>(v);
    }
    if (bad < 0) return false;
    const unsigned char* last = in + whole;
    // For "QQ==" pad is 2: 16 << 18 | 16 << 12 is 0x410000, whose top byte is "A", and the other
    // two bytes are dropped. In "QQ=Q" pad is 0, and the "=" fails at the lookup.
    const int pad = last[3] != '=' ? 0 : last[2] != '=' ? 1 : 2;
    uint32_t v = 0;
    for (int k = 0; k < 4 - pad; ++k) {
        const int index = kTables.index[last[k]];
        if (index < 0) return false;
        v |= static_cast<uint32_t>(index) << (18 - 6 * k);
    }
    out[0] = static_cast<unsigned char>(v >> 16);
    out[1] = static_cast<unsigned char>(v >> 8);
    out[2] = static_cast<unsigned char>(v);
    bytes.resize(bytes.size() - static_cast<size_t>(pad));
    return true;
}

void unmask(const char* raw, size_t size, uint8_t& state, std::string& text) {
    const size_t at = text.size();
    text.resize(at + size);
    char* out = &text[at];
    // `state` is the last mask used, so the first byte takes its successor: 6 stands at position
    // 2, and the mask is cycle[3], 31. Storing the last mask back lets the next call go on where
    // this one ended.
    unsigned position = kTables.position[state];
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>(static_cast<uint8_t>(raw[i]) ^ kTables.cycle[++position & 0xFFu]);
    state = kTables.cycle[position & 0xFFu];
}

bool decodeBody(const char* data, size_t size, std::string& text) {
    // Decoded in place: the start byte, then the masked bytes, each moved one
    // back as it is unmasked.
    const size_t at = text.size();
    // An empty body is valid Base64 but has no start byte, hence the size check.
    if (!base64Append(data, size, text) || text.size() == at) return false;
    char* bytes = &text[at];
    const size_t count = text.size() - at - 1;
    unsigned position = kTables.position[static_cast<uint8_t>(bytes[0])];
    // Has to run upwards, so that each write lands on a byte already read.
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<char>(static_cast<uint8_t>(bytes[i + 1]) ^ kTables.cycle[++position & 0xFFu]);
    text.resize(text.size() - 1);
    return true;
}

std::string encodeLine(const std::string& text, uint8_t start) {
    std::string raw;
    raw.reserve(text.size() + 1);
    raw += static_cast<char>(start);
    uint8_t state = start;
    for (char c : text) {
        // Stepped before use, as in decoding: "A" with start 0 is masked with 1 to 0x40, and the
        // bytes 00 40 give "!AEA=".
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
    return decodeBody(line.data() + 1, end - 1, text);
}

}  // namespace NMurLogDecode
