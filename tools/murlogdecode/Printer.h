// The decoder's output: decoded lines, and the places of lines that did not
// decode.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "LogReader.h"

namespace NMurLogDecode {

// Bytes written to a file in large blocks.
class COutputBuffer {
public:
    explicit COutputBuffer(std::FILE* out);
    void put(const std::string& bytes) { put(bytes.data(), bytes.size()); }
    void put(const char* data, size_t size) {
        m_buffer.append(data, size);
        if (m_buffer.size() >= kBlock) writeOut();
    }
    // False when the output could not be written.
    bool flush();

private:
    static const size_t kBlock = 1 << 16;
    void writeOut();

    std::FILE* m_out;
    std::string m_buffer;
    bool m_failed;
};

// Where the decoded lines go: the lines themselves, JSON or a summary.
class COutput : public CLineSink {
public:
    // At the end of the input, before the last flush.
    virtual void finish() {}
    // False when the output could not be written.
    virtual bool flush() = 0;
    // Lines that did not decode.
    virtual uint64_t failures() const = 0;
};

#ifdef _WIN32
const char kNewline[] = "\r\n";
#else
const char kNewline[] = "\n";
#endif

class CPrinter : public COutput {
public:
    // `raw`: decoded texts as they are, control characters included.
    CPrinter(std::FILE* out, bool withFileName, bool raw);

    void beginLine(const std::string& source, uint64_t number) override;
    void text(const char* data, size_t size) override;
    void endLine() override;
    void undecodable(const std::string& source, uint64_t number, const std::string& start, uint64_t length,
                     uint64_t printed) override;

    bool flush() override { return m_out.flush(); }
    uint64_t failures() const override { return m_failures; }

private:
    void prefix(const std::string& source, uint64_t number);
    void put(const std::string& bytes) { m_out.put(bytes); }
    void put(const char* data, size_t size) { m_out.put(data, size); }

    COutputBuffer m_out;
    bool m_withFileName;
    bool m_raw;
    std::string m_escaped;
    uint64_t m_failures;
};

}  // namespace NMurLogDecode
