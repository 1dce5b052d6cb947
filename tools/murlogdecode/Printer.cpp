/*
 * Writes decoded lines and reports of undecodable ones through a block buffer. The reader's calls
 * arrive as beginLine, text parts and endLine, and each is appended at once, so a line is never
 * held as a whole. Write errors are remembered and come out only at flush, which has to be called
 * for the last block to be written.
 */
#include "Printer.h"

#include <cstring>

#include "TextEscape.h"

namespace NMurLogDecode {
namespace {

// The first control character (below 0x20, or 0x7f) from `p` on, or `end`.
// Eight bytes at a time: a byte below n leaves its high bit in (x - n) & ~x.
const char* findControl(const char* p, const char* end) {
    const uint64_t ones = 0x0101010101010101ull;
    const uint64_t highs = 0x8080808080808080ull;
    for (; end - p >= 8; p += 8) {
        uint64_t word;
        std::memcpy(&word, p, sizeof word);
        // Bytes equal to 0x7f become zero, so the same test with n = 1 finds them.
        const uint64_t deletes = word ^ (ones * 0x7f);
        // `& ~word` keeps bytes from 0x80 up, as in UTF-8, from counting as controls. The loop
        // below then finds the exact byte, whatever the byte order.
        if (((word - ones * 0x20) & ~word & highs) | ((deletes - ones) & ~deletes & highs)) break;
    }
    while (p < end && !isControl(static_cast<unsigned char>(*p))) ++p;
    return p;
}

}  // namespace

// Less than one block waits between calls, so a further put of up to a block fits without
// reallocating.
COutputBuffer::COutputBuffer(std::FILE* out) : m_out(out), m_failed(false) { m_buffer.reserve(2 * kBlock); }

void COutputBuffer::writeOut() {
    // The buffer is emptied even after a failure, which keeps memory bounded.
    if (!m_buffer.empty() && std::fwrite(m_buffer.data(), 1, m_buffer.size(), m_out) != m_buffer.size())
        m_failed = true;
    m_buffer.clear();
}

bool COutputBuffer::flush() {
    writeOut();
    return std::fflush(m_out) == 0 && !std::ferror(m_out) && !m_failed;
}

CPrinter::CPrinter(std::FILE* out, bool withFileName, bool raw)
    : m_out(out), m_withFileName(withFileName), m_raw(raw), m_failures(0) {}

void CPrinter::beginLine(const std::string& source, uint64_t number) {
    if (m_withFileName) prefix(source, number);
}

void CPrinter::text(const char* data, size_t size) {
    if (m_raw) {
        put(data, size);
        return;
    }
    // Runs without control characters go out as they are.
    const char* const end = data + size;
    for (const char* p = data; p < end;) {
        const char* control = findControl(p, end);
        put(p, control - p);
        if (control == end) break;
        // Controls are escaped one by one: "ab\tcd" goes out as "ab", the escaped tab, then "cd".
        m_escaped.clear();
        appendEscapedControls(m_escaped, control, 1);
        put(m_escaped);
        p = control + 1;
    }
}

void CPrinter::endLine() { put(kNewline); }

void CPrinter::undecodable(const std::string& source, uint64_t number, const std::string& start, uint64_t length,
                           uint64_t printed) {
    ++m_failures;
    // The place is given even when file names are off for decoded lines.
    prefix(source, number);
    // The reader has already ended the partial line, so the report starts on a line of its own.
    if (printed)
        put("undecodable line; the line above is its first " + std::to_string(printed) + " bytes of text: ");
    else
        put("undecodable line: ");
    put(showBytes(start, length));
    put(kNewline);
}

void CPrinter::prefix(const std::string& source, uint64_t number) {
    put(escapeControls(source) + ":" + std::to_string(number) + ": ");
}

}  // namespace NMurLogDecode
