// The files the decoder reads and writes, by their native names: UTF-16 on
// Windows (any character, and paths longer than 260 characters), bytes on
// other systems.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#ifdef _WIN32
#include "murlog/ScopedHandle.h"
#endif

namespace NMurLogDecode {

namespace fs = std::filesystem;

// A name as the decoder's messages and line prefixes show it: in the ANSI
// code page on Windows (that of the decoded texts; a character it lacks
// becomes "?"), the bytes themselves elsewhere.
std::string shownName(const fs::path& name);
// The reverse, for a name given in the ANSI code page.
fs::path pathFromAnsi(const std::string& name);

// A file open for reading. It is shared with writers, and on Windows also
// with renames and deletions, so that a reader never holds up a rotation.
class CInputFile {
public:
    CInputFile();
    ~CInputFile();
    CInputFile(const CInputFile&) = delete;
    CInputFile& operator=(const CInputFile&) = delete;

    bool open(const fs::path& name);
    bool size(uint64_t& bytes);
    // Up to `size` bytes at `offset`; `got` is 0 at the end of the file.
    bool readAt(uint64_t offset, char* buffer, size_t size, size_t& got);
    // At most `size` bytes from `offset` on; fewer when the file is shorter or
    // cannot be read.
    std::string headAt(uint64_t offset, size_t size);
    std::string head(size_t size) { return headAt(0, size); }
    // Why the last call failed.
    const std::string& error() const { return m_error; }

private:
#ifdef _WIN32
    NMurLogger::CScopedHandle m_file;
#else
    int m_file;
#endif
    std::string m_error;
};

// Reads from `offset` to the end of the file in chunks and hands each to
// `take`; `read` counts the bytes handed over. False on a read error.
bool readToEnd(CInputFile& file, uint64_t offset, const std::function<void(const char*, size_t)>& take,
               uint64_t& read);

struct CDirectoryEntry {
    fs::path name;  // without the folder
    bool regularFile;
    uint64_t size;
    int64_t writeTime;  // last write, in the system's own unit
};

// The entries of a folder; false (with the reason) when it cannot be listed.
bool listDirectory(const fs::path& folder, std::vector<CDirectoryEntry>& entries, std::string& error);

// Opens `name` for writing, emptied; null (with the reason) on failure.
std::FILE* openOutput(const fs::path& name, std::string& error);

}  // namespace NMurLogDecode
