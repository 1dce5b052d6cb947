/*
 * Turns bytes into texts that can be shown on one line. escapeControls is for text and leaves a
 * backslash alone, while showBytes is for undecodable bytes and escapes it too.
 */
#include "TextEscape.h"

namespace NMurLogDecode {
namespace {

const char kHexDigits[] = "0123456789abcdef";

}  // namespace

void appendHexEscape(std::string& out, unsigned char c) {
    out += "\\x";
    // The high half comes first: 0x1b becomes \x1b.
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 0x0f];
}

void appendEscapedControls(std::string& out, const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (isControl(c)) appendHexEscape(out, c);
        else out += static_cast<char>(c);
    }
}

std::string escapeControls(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    appendEscapedControls(out, text.data(), text.size());
    return out;
}

std::string showBytes(const std::string& start, uint64_t length) {
    std::string shown;
    for (size_t i = 0; i < start.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(start[i]);
        // A backslash becomes \x5c, so that a shown \xNN is always an escaped byte.
        if (c >= 0x20 && c < 0x7f && c != '\\') shown += static_cast<char>(c);
        else appendHexEscape(shown, c);
    }
    // With 100 bytes held of a line of 5000, "... (5000 bytes)" tells that the rest is left out.
    if (start.size() < length) shown += "... (" + std::to_string(length) + " bytes)";
    return shown;
}

}  // namespace NMurLogDecode
