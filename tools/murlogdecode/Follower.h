// Follows a live log file: prints the lines added to it, across rotations.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "FileAccess.h"
#include "LogReader.h"
#include "RotationSet.h"

namespace NMurLogDecode {

// The first bytes of a file tell one generation of a live file from another
// (every line begins with a random byte), also after it was copied.
const size_t kHeadBytes = 64;

// A rotated copy whose content has been printed: its first bytes and how
// much of it.
struct CCopyState {
    std::string head;
    uint64_t size;
};

// Each poll reads what was added to the live file since the last one. When
// the file was rotated in between, the rest of what it held is read from the
// copy that now holds it (also when that copy was appended to an older one,
// or was shifted on by a second rotation), then every copy made since that
// was never printed, then the new file. Nothing is skipped silently: lines
// that are in no copy any more are reported through `notify`.
class CFollower {
public:
    typedef std::function<void(const std::string&)> CNotify;

    CFollower(const fs::path& live, CLineSink& sink, CNotify notify, size_t heldText = kHeldText);
    // The copies that count as printed: `printed`, or when it is null, the
    // copies that exist now (old news to one who follows from now on).
    void start(const std::vector<CCopyState>* printed);
    void poll();

private:
    struct CSeen {
        std::string head;
        uint64_t size;
        uint64_t round;  // the last poll that listed it
    };
    struct CListed {
        CRotatedFile file;
        std::string head;
    };
    struct CCopy;
    struct CSegment;

    bool step();
    std::vector<CCopy> listCopies();
    bool checkRotation(uint64_t size, const std::string& head, const std::vector<CSegment>& segments);
    std::vector<CSegment> unprinted();
    bool printRest(std::vector<CSegment>& segments);
    void printWhole(const CSegment& segment);
    void readLive(CInputFile& live, const std::string& head);
    void remember(const std::string& head, uint64_t size);

    const fs::path m_live;
    const std::string m_liveName;
    CLineSink& m_sink;
    const CNotify m_notify;
    const size_t m_heldText;
    CLogReader m_reader;
    uint64_t m_offset;    // bytes of the live file's generation read
    std::string m_known;  // its first bytes
    std::vector<CSeen> m_seen;      // copies whose content is printed, or not to be
    std::vector<CListed> m_listed;  // the copies as last listed
    uint64_t m_round;
    bool m_missing;
    std::vector<char> m_buffer;
};

}  // namespace NMurLogDecode
