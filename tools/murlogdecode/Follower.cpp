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

struct CCopy {
    fs::path path;
    std::string head;
    uint64_t size;
};

std::vector<CCopy> listCopies(const fs::path& live) {
    std::vector<fs::path> names = rotationSetPaths(live);
    names.pop_back();
    std::vector<CCopy> copies;
    for (const fs::path& name : names) {
        CInputFile copy;
        uint64_t size = 0;
        if (copy.open(name) && copy.size(size)) copies.push_back({name, copy.head(kHeadBytes), size});
    }
    return copies;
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

// The part of a copy not printed yet: all of a new copy, or what was
// appended to a known one.
struct CFollower::CSegment {
    fs::path path;
    std::string copyHead;  // the copy's first bytes
    std::string head;      // the first bytes from `start` on
    uint64_t start;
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
        for (const CCopy& copy : listCopies(m_live)) existing.push_back({copy.head, copy.size});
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
    const bool rotated = !m_known.empty() && (size < m_offset || head.compare(0, m_known.size(), m_known) != 0);

    std::vector<CSegment> segments = unprinted();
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

std::vector<CFollower::CSegment> CFollower::unprinted() {
    std::vector<CSegment> segments;
    for (const CCopy& copy : listCopies(m_live)) {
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
        segments.push_back({copy.path, copy.head, head, start, false});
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
