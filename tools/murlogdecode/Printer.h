// The decoder's output: decoded lines, and the places of lines that did not
// decode.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "LogReader.h"

namespace NMurLogDecode {

class CPrinter : public CLineSink {
public:
    // `raw`: decoded texts as they are, control characters included.
    CPrinter(std::FILE* out, bool withFileName, bool raw);

    void beginLine(const std::string& source, uint64_t number) override;
    void text(const char* data, size_t size) override;
    void endLine() override;
    void undecodable(const std::string& source, uint64_t number, const std::string& start, uint64_t length,
                     uint64_t printed) override;

    // False when the output could not be written.
    bool flush();
    uint64_t failures() const { return m_failures; }

private:
    void prefix(const std::string& source, uint64_t number);
    void put(const std::string& bytes) { put(bytes.data(), bytes.size()); }
    void put(const char* data, size_t size);

    std::FILE* m_out;
    bool m_withFileName;
    bool m_raw;
    std::string m_escaped;
    uint64_t m_failures;
};

}  // namespace NMurLogDecode
