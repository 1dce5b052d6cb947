#include "Follower.h"

#include <algorithm>

#include "RotationSet.h"

namespace NMurLogDecode {
namespace {

const size_t kReadChunk = 1 << 20;
// Rotations handled within one poll before the next waits for its turn.
const int kStepsPerPoll = 8;
// Polls after which a copy that is no longer listed is forgotten.
const uint64_t kForgetAfter = 20;

// Both texts begin the same: the start of one generation (a copy may hold
// less of it than the live file does, or more).
bool sameGeneration(const std::string& a, const std::string& b) {
    const size_t n = std::min(a.size(), b.size());
    return n > 0 && a.compare(0, n, b, 0, n) == 0;
}

bool isStartOf(const std::string& start, const std::string& text) {
    return !start.empty() && text.compare(0, start.size(), start) == 0;
}

uint64_t countLines(CInputFile& file, uint64_t end, std::vector<char>& buffer) {
    uint64_t lines = 0;
    for (uint64_t position = 0; position < end;) {
        size_t got = 0;
        const size_t wanted = static_cast<size_t>(std::min<uint64_t>(buffer.size(), end - position));
        if (!file.readAt(position, buffer.data(), wanted, got) || got == 0) break;
        lines += static_cast<uint64_t>(std::count(buffer.data(), buffer.data() + got, '\n'));
        position += got;
    }
    return lines;
}

}  // namespace

struct CFollower::CCopy {
    fs::path path;
    std::string head;
    uint64_t size;
};

// The part of a copy not printed yet: all of a new copy, or what was
// appended to a known one.
struct CFollower::CSegment {
    fs::path path;
    std::string copyHead;  // the copy's first bytes
    std::string head;      // the first bytes from `start` on
    uint64_t start;
    uint64_t size;         // of the copy
    bool printed;
};

CFollower::CFollower(const fs::path& live, CLineSink& sink, CNotify notify, size_t heldText)
    : m_live(live),
      m_liveName(shownName(live)),
      m_sink(sink),
      m_notify(notify),
      m_heldText(heldText),
      m_reader(sink, heldText),
      m_offset(0),
      m_round(0),
      m_missing(false),
      m_buffer(kReadChunk) {
    m_reader.setSource(m_liveName);
}

void CFollower::start(const std::vector<CCopyState>* printed) {
    CInputFile live;
    const std::string head = live.open(m_live) ? live.head(kHeadBytes) : std::string();
    std::vector<CCopyState> existing;
    if (!printed) {
        for (const CCopy& copy : listCopies()) existing.push_back({copy.head, copy.size});
        printed = &existing;
    }
    // A copy of what the live file holds now is still being made: it counts
    // once the live file has been emptied.
    m_seen.clear();
    for (const CCopyState& copy : *printed)
        if (!sameGeneration(copy.head, head)) remember(copy.head, copy.size);
}

void CFollower::poll() {
    ++m_round;
    for (int i = 0; i < kStepsPerPoll && step(); ++i) {
    }
    m_seen.erase(std::remove_if(m_seen.begin(), m_seen.end(),
                                [&](const CSeen& seen) { return seen.round + kForgetAfter < m_round; }),
                 m_seen.end());
}

// One look at the live file and its copies; true when a rotation was handled
// and the new file is to be read at once.
bool CFollower::step() {
    CInputFile live;
    uint64_t size = 0;
    std::string head;
    const bool open = live.open(m_live) && live.size(size);
    if (open) {
        head = live.head(kHeadBytes);
        m_missing = false;
    } else if (!m_missing) {
        m_missing = true;
        m_notify("cannot open " + m_liveName + ": " + live.error() + "; waiting for it");
    }
    std::vector<CSegment> segments = unprinted();
    const bool rotated = checkRotation(size, head, segments);
    if (rotated && !printRest(segments)) {
        segments = unprinted();  // the copy may have been made while the folder was listed
        if (!printRest(segments)) {
            m_reader.finish();
            m_notify(m_liveName + " was rotated, and what was written to it after byte " + std::to_string(m_offset) +
                     " before the rotation is in none of its rotated copies");
        }
    }
    // Copies never printed: generations that passed between two polls. Not
    // while a long line of the live file is half printed.
    if (rotated || !m_reader.printingLine())
        for (const CSegment& segment : segments)
            if (!segment.printed && !sameGeneration(segment.head, head)) printWhole(segment);
    if (rotated) {
        m_notify(m_liveName + " was rotated; following the new file");
        m_offset = 0;
        m_known.clear();
        m_reader.setSource(m_liveName);
        return true;
    }
    if (open) readLive(live, head);
    return false;
}

// True when the generation read so far has left the live file. A writer also
// cuts a failed write back to where its record began: then the file keeps
// its start and shrinks no further than the record being read, which is
// forgotten here, to be read again from its start.
bool CFollower::checkRotation(uint64_t size, const std::string& head, const std::vector<CSegment>& segments) {
    if (m_known.empty()) return false;
    const uint64_t pieceStart = m_offset - m_reader.pieceBytes();
    const size_t kept = static_cast<size_t>(std::min<uint64_t>(m_known.size(), pieceStart));
    if (size < pieceStart || head.compare(0, kept, m_known, 0, kept) != 0) return true;
    if (size >= m_offset && head.compare(0, m_known.size(), m_known) == 0) return false;
    // Cut back, or rotated while a record at its start was being read: a
    // copy of the generation tells.
    for (const CSegment& segment : segments)
        if (isStartOf(m_known, segment.head)) return true;
    m_reader.discardPiece();
    m_offset = pieceStart;
    m_known.resize(static_cast<size_t>(std::min<uint64_t>(m_known.size(), m_offset)));
    return false;
}

// The copies with their first bytes. A copy is opened only when it is new or
// changed since the last listing: a rotation must not find its backups open
// more than it has to (on some systems a file open elsewhere cannot be
// replaced, nor its name taken while a deletion waits for the last handle).
std::vector<CFollower::CCopy> CFollower::listCopies() {
    std::vector<CCopy> copies;
    std::vector<CListed> listed;
    for (const CRotatedFile& file : rotatedFiles(m_live)) {
        const CListed* before = nullptr;
        for (const CListed& entry : m_listed)
            if (entry.file.path == file.path && entry.file.size == file.size && entry.file.writeTime == file.writeTime)
                before = &entry;
        std::string head;
        if (before) {
            head = before->head;
        } else {
            CInputFile copy;
            if (!copy.open(file.path)) continue;
            head = copy.head(kHeadBytes);
        }
        listed.push_back({file, head});
        copies.push_back({file.path, head, file.size});
    }
    m_listed.swap(listed);
    return copies;
}

std::vector<CFollower::CSegment> CFollower::unprinted() {
    std::vector<CSegment> segments;
    for (const CCopy& copy : listCopies()) {
        uint64_t start = 0;
        for (CSeen& seen : m_seen) {
            if (!isStartOf(seen.head, copy.head)) continue;
            seen.round = m_round;
            start = seen.size;
            break;
        }
        if (start > 0 && copy.size <= start) continue;
        std::string head = copy.head;
        if (start > 0) {
            CInputFile file;
            head = file.open(copy.path) ? file.headAt(start, kHeadBytes) : std::string();
        }
        segments.push_back({copy.path, copy.head, head, start, copy.size, false});
    }
    return segments;
}

// The rest of the generation read so far, from the copy that holds it.
bool CFollower::printRest(std::vector<CSegment>& segments) {
    for (CSegment& segment : segments) {
        if (!isStartOf(m_known, segment.head)) continue;
        CInputFile copy;
        if (!copy.open(segment.path)) continue;
        const uint64_t before = segment.start ? countLines(copy, segment.start, m_buffer) : 0;
        m_reader.setSource(shownName(segment.path), before + m_reader.linesDone());
        uint64_t read = 0;
        if (!readToEnd(copy, segment.start + m_offset, [&](const char* data, size_t size) { m_reader.feed(data, size); },
                       read))
            m_notify("cannot read " + shownName(segment.path) + ": " + copy.error());
        m_reader.finish();
        remember(segment.copyHead, segment.start + m_offset + read);
        segment.printed = true;
        return true;
    }
    return false;
}

void CFollower::printWhole(const CSegment& segment) {
    const std::string name = shownName(segment.path);
    CInputFile copy;
    if (!copy.open(segment.path)) {
        m_notify("cannot open " + name + ": " + copy.error());
        remember(segment.copyHead, segment.size);  // said once, not at every look
        return;
    }
    CLogReader reader(m_sink, m_heldText);
    reader.setSource(name, segment.start ? countLines(copy, segment.start, m_buffer) : 0);
    uint64_t read = 0;
    if (!readToEnd(copy, segment.start, [&](const char* data, size_t size) { reader.feed(data, size); }, read))
        m_notify("cannot read " + name + ": " + copy.error());
    reader.finish();
    remember(segment.copyHead, segment.start + read);
}

void CFollower::readLive(CInputFile& live, const std::string& head) {
    for (;;) {
        size_t got = 0;
        if (!live.readAt(m_offset, m_buffer.data(), m_buffer.size(), got) || got == 0) return;
        // Still the generation taken so far? If it was rotated meanwhile,
        // these bytes are read from its copy.
        const std::string& identity = m_known.empty() ? head : m_known;
        if (!identity.empty() && live.head(identity.size()) != identity) return;
        if (m_known.size() < kHeadBytes) m_known.append(m_buffer.data(), std::min(got, kHeadBytes - m_known.size()));
        m_reader.feed(m_buffer.data(), got);
        m_offset += got;
    }
}

void CFollower::remember(const std::string& head, uint64_t size) {
    if (head.empty()) return;
    for (CSeen& seen : m_seen)
        if (isStartOf(seen.head, head)) {
            seen.head = head;
            seen.size = size;
            seen.round = m_round;
            return;
        }
    m_seen.push_back({head, size, m_round});
}

}  // namespace NMurLogDecode
