#include "Printer.h"

#include "TextEscape.h"

namespace NMurLogDecode {
namespace {

#ifdef _WIN32
const char kNewline[] = "\r\n";
#else
const char kNewline[] = "\n";
#endif

}  // namespace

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
    size_t run = 0;
    for (size_t i = 0; i < size; ++i) {
        if (!isControl(static_cast<unsigned char>(data[i]))) continue;
        put(data + run, i - run);
        m_escaped.clear();
        appendEscapedControls(m_escaped, data + i, 1);
        put(m_escaped);
        run = i + 1;
    }
    put(data + run, size - run);
}

void CPrinter::endLine() { put(kNewline); }

void CPrinter::undecodable(const std::string& source, uint64_t number, const std::string& start, uint64_t length,
                           uint64_t printed) {
    ++m_failures;
    prefix(source, number);
    if (printed)
        put("undecodable line; the line above is its first " + std::to_string(printed) + " bytes of text: ");
    else
        put("undecodable line: ");
    put(showBytes(start, length));
    put(kNewline);
}

bool CPrinter::flush() { return std::fflush(m_out) == 0 && !std::ferror(m_out); }

void CPrinter::prefix(const std::string& source, uint64_t number) {
    put(escapeControls(source) + ":" + std::to_string(number) + ": ");
}

void CPrinter::put(const char* data, size_t size) {
    if (size) std::fwrite(data, 1, size, m_out);
}

}  // namespace NMurLogDecode
