// Texts made safe to show: the escapes of the decoder and the mailslot listener.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace NMurLogDecode {

inline bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Control characters (below 0x20, and 0x7f) become \n, \r, \t or \xNN; every
// other byte stays as it is (so texts of any ANSI code page keep their
// characters). A text can then neither move the cursor, nor change the
// terminal's state, nor forge a line.
std::string escapeControls(const std::string& text);
void appendEscapedControls(std::string& out, const char* data, size_t size);

// One byte as \xNN.
void appendHexEscape(std::string& out, unsigned char c);

// Bytes that are not text of a record: printable ASCII stays, backslash and
// every other byte become \xNN. `start` is the beginning of `length` bytes;
// when it is shorter, "... (<length> bytes)" follows.
std::string showBytes(const std::string& start, uint64_t length);

}  // namespace NMurLogDecode
