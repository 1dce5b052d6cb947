#include "LogReader.h"

#include <algorithm>
#include <cstring>

#include "LogLineCodec.h"

namespace NMurLogDecode {
namespace {

// Decoding waits for this many Base64 characters, so it runs in blocks.
const size_t kDecodeBatch = 1024;
// Held back until the line ends: the last quad, which may carry padding, and
// the CR of the line end.
const size_t kHeldBack = 5;

// The first LF or "!" from `p` on, or `end`. Eight bytes at a time: a byte
// equal to the one looked for leaves a zero byte in the exclusive or.
const char* findLineOrRecord(const char* p, const char* end) {
    const uint64_t ones = 0x0101010101010101ull;
    const uint64_t highs = 0x8080808080808080ull;
    const uint64_t lineFeeds = ones * '\n';
    const uint64_t marks = ones * '!';
    for (; end - p >= 8; p += 8) {
        uint64_t word;
        std::memcpy(&word, p, sizeof word);
        const uint64_t a = word ^ lineFeeds;
        const uint64_t b = word ^ marks;
        if (((a - ones) & ~a & highs) | ((b - ones) & ~b & highs)) break;
    }
    while (p < end && *p != '\n' && *p != '!') ++p;
    return p;
}

}  // namespace

void CLineDecoder::reset() {
    m_pending.clear();
    m_begun = false;
    m_haveStart = false;
    m_bad = false;
    m_state = 0;
}

bool CLineDecoder::fail() {
    m_bad = true;
    m_pending.clear();
    return false;
}

bool CLineDecoder::decode(size_t count, bool last, std::string& text) {
    if (!last && std::memchr(m_pending.data(), '=', count)) return false;  // padding before the end
    if (!base64Decode(m_pending.data(), count, m_raw)) return false;
    size_t first = 0;
    if (!m_haveStart && !m_raw.empty()) {
        m_state = static_cast<uint8_t>(m_raw[0]);
        m_haveStart = true;
        first = 1;
    }
    unmask(m_raw.data() + first, m_raw.size() - first, m_state, text);
    return true;
}

bool CLineDecoder::feed(const char* data, size_t size, std::string& text) {
    if (m_bad) return false;
    if (size == 0) return true;
    if (!m_begun) {
        if (data[0] != '!') return fail();
        m_begun = true;
        ++data;
        --size;
    }
    m_pending.append(data, size);
    if (m_pending.size() < kDecodeBatch + kHeldBack) return true;
    const size_t count = (m_pending.size() - kHeldBack) / 4 * 4;
    if (!decode(count, false, text)) return fail();
    m_pending.erase(0, count);
    return true;
}

bool CLineDecoder::finish(std::string& text) {
    if (m_bad || !m_begun) return fail();
    if (!m_pending.empty() && m_pending[m_pending.size() - 1] == '\r') m_pending.erase(m_pending.size() - 1);
    if (!decode(m_pending.size(), true, text) || !m_haveStart) return fail();
    m_pending.clear();
    return true;
}

CLogReader::CLogReader(CLineSink& sink, size_t heldText)
    : m_sink(sink), m_heldText(heldText), m_number(0), m_inLine(false) {
    beginPiece();
}

void CLogReader::setSource(const std::string& name, uint64_t linesBefore) {
    m_source = name;
    m_number = linesBefore + (m_inLine ? 1 : 0);
}

void CLogReader::feed(const char* data, size_t size) {
    const char* p = data;
    const char* const end = data + size;
    while (p < end) {
        if (!m_inLine) {
            m_inLine = true;
            ++m_number;
            beginPiece();
        }
        // A piece ends at LF, or where a "!" that is not its own first byte
        // starts the next.
        const char* stop = findLineOrRecord(m_length == 0 && *p == '!' ? p + 1 : p, end);
        if (stop != end && m_length == 0 && decodeWhole(p, stop)) {
            // The usual case: a whole record in the input at hand.
            p = stop;
            if (*stop == '\n') {
                m_inLine = false;
                ++p;
            }
            continue;
        }
        addToPiece(p, stop - p);
        if (stop == end) break;
        p = stop;
        if (*stop == '!') {
            endPiece(false);
            beginPiece();
            continue;
        }
        endPiece(true);
        m_inLine = false;
        ++p;
    }
}

void CLogReader::finish() {
    if (!m_inLine) return;
    endPiece(true);
    m_inLine = false;
}

// A piece that lies whole in the input, decoded at once; false (nothing
// passed on) when it does not decode, which the piece-wise path then reports.
bool CLogReader::decodeWhole(const char* begin, const char* end) {
    const size_t size = static_cast<size_t>(end - begin);
    if (size < 2 || *begin != '!' || size > m_heldText) return false;
    const size_t body = size - 1 - (end[-1] == '\r' ? 1 : 0);
    m_text.clear();
    if (!decodeBody(begin + 1, body, m_text)) {
        m_text.clear();
        return false;
    }
    m_sink.beginLine(m_source, m_number);
    if (!m_text.empty()) m_sink.text(m_text.data(), m_text.size());
    m_sink.endLine();
    m_text.clear();
    return true;
}

void CLogReader::discardPiece() {
    if (m_passing) m_sink.endLine();
    beginPiece();
}

void CLogReader::beginPiece() {
    m_decoder.reset();
    m_text.clear();
    m_shown.clear();
    m_length = 0;
    m_printed = 0;
    m_bad = false;
    m_passing = false;
    m_last = 0;
}

void CLogReader::addToPiece(const char* data, size_t size) {
    if (size == 0) return;
    if (m_shown.size() < kShownBytes) m_shown.append(data, std::min(size, kShownBytes - m_shown.size()));
    m_length += size;
    m_last = data[size - 1];
    if (m_bad) return;
    if (!m_decoder.feed(data, size, m_text)) {
        m_bad = true;
        m_text.clear();
        return;
    }
    if (!m_passing && m_text.size() <= m_heldText) return;
    if (!m_passing) m_sink.beginLine(m_source, m_number);
    m_passing = true;
    m_sink.text(m_text.data(), m_text.size());
    m_printed += m_text.size();
    m_text.clear();
}

void CLogReader::endPiece(bool lineEnd) {
    if (!m_bad && m_decoder.finish(m_text)) {
        if (!m_passing) m_sink.beginLine(m_source, m_number);
        if (!m_text.empty()) m_sink.text(m_text.data(), m_text.size());
        m_sink.endLine();
    } else {
        if (m_passing) m_sink.endLine();
        // The CR of the line's own CR LF end is not shown.
        std::string start = m_shown;
        uint64_t length = m_length;
        if (lineEnd && length > 0 && m_last == '\r') {
            --length;
            if (start.size() > length) start.resize(static_cast<size_t>(length));
        }
        m_sink.undecodable(m_source, m_number, start, length, m_printed);
    }
    m_passing = false;
    m_text.clear();
}

}  // namespace NMurLogDecode
