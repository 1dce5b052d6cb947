// The files of one log's rotation set, in time order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace NMurLogDecode {

struct CRotatedFile {
    std::filesystem::path path;
    uint64_t size;      // as the folder lists them
    int64_t writeTime;
};

// Numbered backups NAME.NNN from the highest number (oldest) to .000, then
// dated copies NAME.YYYYMMDD by date, each followed by its NAME.YYYYMMDD.NNN
// copies in ascending order, then NAME itself (always last, even when missing).
// Each is named as `liveName` is, with its own file name.
std::vector<std::filesystem::path> rotationSetPaths(const std::filesystem::path& liveName);
// The same without the live file.
std::vector<CRotatedFile> rotatedFiles(const std::filesystem::path& liveName);

// The same for a name in the ANSI code page (on Windows), with the names
// given back in it.
std::vector<std::string> rotationSet(const std::string& liveName);

}  // namespace NMurLogDecode
