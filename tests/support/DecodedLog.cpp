// Encoded log files read back as text lines.
#include "tests/support/DecodedLog.h"

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"
#include "tools/murlogdecode/LogLineCodec.h"

namespace NTestSupport {
namespace {

// Turns encoded log files into text lines and back. The three readers share one loop that cuts the
// raw bytes at CRLF and decodes each piece, differing only in how they treat a piece that does not
// decode.
enum EUndecodable { UNDECODABLE_FAILS, UNDECODABLE_MARKED, UNDECODABLE_SKIPPED };

void addDecoded(const std::string& path, const std::string& raw, EUndecodable undecodable,
                std::vector<std::string>& lines) {
    std::string text;
    if (NMurLogDecode::decodeLine(raw, text)) {
        lines.push_back(text);
        return;
    }
    if (undecodable == UNDECODABLE_FAILS) {
        ADD_FAILURE() << path << ": " << raw.substr(0, 80);
        // The failure above is non-fatal, so an entry is still added and later lines keep their
        // index.
        lines.push_back(text);
    } else if (undecodable == UNDECODABLE_MARKED) {
        lines.push_back("UNDECODABLE " + raw);
    }
}

std::vector<std::string> readDecoded(const std::string& path, EUndecodable undecodable) {
    const std::string bytes = readFile(path);
    std::vector<std::string> lines;
    size_t start = 0;
    // With "a\r\nb\r\n" start goes 0, 3, 6 and ends at the size, so no tail remains; a lone \r or
    // \n does not split.
    for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2)
        addDecoded(path, bytes.substr(start, end - start), undecodable, lines);
    if (start == bytes.size()) return lines;
    if (undecodable == UNDECODABLE_FAILS)
        ADD_FAILURE() << path << " ends in an unterminated line";
    else
        addDecoded(path, bytes.substr(start), undecodable, lines);
    return lines;
}

}  // namespace

std::vector<std::string> decodedLogLines(const std::string& path) {
    return readDecoded(path, UNDECODABLE_FAILS);
}

std::vector<std::string> decodedLogLinesMarked(const std::string& path) {
    return readDecoded(path, UNDECODABLE_MARKED);
}

std::vector<std::string> decodableLogLines(const std::string& path) {
    return readDecoded(path, UNDECODABLE_SKIPPED);
}

void writeEncodedLog(const std::string& path, const std::vector<std::string>& texts) {
    std::string bytes;
    // The start byte wraps at 256: index 7 gives 259, stored as 3.
    for (size_t i = 0; i < texts.size(); ++i)
        bytes += NMurLogDecode::encodeLine(texts[i], static_cast<uint8_t>(i * 37)) + "\r\n";
    writeFile(path, bytes);
}

}  // namespace NTestSupport
