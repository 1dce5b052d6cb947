// Encoded log text read as a stream: split into lines, each decoded as its
// bytes arrive, in memory bounded whatever the size of the input or a line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace NMurLogDecode {

// Decodes one encoded line handed over in parts. However the line is cut, the
// answer is that of decodeLine on the whole line.
class CLineDecoder {
public:
    CLineDecoder() { reset(); }
    void reset();
    // Appends the text decoded so far to `text`. False, now and from then on,
    // once the bytes cannot be the start of an encoded line.
    bool feed(const char* data, size_t size, std::string& text);
    // The line ends here: appends the rest; true when it was an encoded line.
    bool finish(std::string& text);

private:
    bool fail();
    bool decode(size_t count, bool last, std::string& text);

    std::string m_pending;  // Base64 characters not decoded yet
    std::string m_raw;
    bool m_begun;      // the "!" was seen
    bool m_haveStart;  // the start byte was decoded
    bool m_bad;
    uint8_t m_state;
};

// Receives what a CLogReader finds, in the order of the input.
class CLineSink {
public:
    virtual ~CLineSink() {}
    // A decoded line: beginLine, its text in one or more parts, endLine.
    virtual void beginLine(const std::string& source, uint64_t number) = 0;
    virtual void text(const char* data, size_t size) = 0;
    virtual void endLine() = 0;
    // Bytes that are not an encoded line: the first of them (at most
    // kShownBytes) and their length. `printed`: how much decoded text of
    // them was already passed on as a line (a line longer than the reader
    // holds, found bad only after that).
    virtual void undecodable(const std::string& source, uint64_t number, const std::string& start,
                             uint64_t length, uint64_t printed) = 0;
};

const size_t kShownBytes = 200;
const size_t kHeldText = 1 << 20;

// Splits the input into lines at LF and decodes them. A "!" inside a line
// starts a record of its own: a record torn by a failed write and followed
// by the next record on the same line loses only itself. Decoded text is
// held until its line proves sound, up to `heldText` bytes; the rest of a
// longer line is passed on as it decodes.
class CLogReader {
public:
    explicit CLogReader(CLineSink& sink, size_t heldText = kHeldText);
    // Names the source of the bytes that follow; `linesBefore` is the number
    // of its lines before them. A line begun in the previous source goes on.
    void setSource(const std::string& name, uint64_t linesBefore = 0);
    void feed(const char* data, size_t size);
    // End of the input: a last line without LF is still a line.
    void finish();
    // Lines ended so far in the current source.
    uint64_t linesDone() const { return m_inLine ? m_number - 1 : m_number; }
    // A long line has been begun at the sink and is not ended yet.
    bool printingLine() const { return m_passing; }
    // The bytes of the record (or other piece of a line) being read, which
    // `discardPiece` forgets, as if they had not been fed.
    uint64_t pieceBytes() const { return m_length; }
    void discardPiece();

private:
    bool decodeWhole(const char* begin, const char* end);
    void beginPiece();
    void addToPiece(const char* data, size_t size);
    void endPiece(bool lineEnd);

    CLineSink& m_sink;
    const size_t m_heldText;
    std::string m_source;
    uint64_t m_number;
    bool m_inLine;
    // The piece of the current line being read.
    CLineDecoder m_decoder;
    std::string m_text;
    std::string m_shown;
    uint64_t m_length;
    uint64_t m_printed;
    bool m_bad;
    bool m_passing;
    char m_last;
};

}  // namespace NMurLogDecode
