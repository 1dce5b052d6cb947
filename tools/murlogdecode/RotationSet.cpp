/*
 * Finds the rotated copies beside a live log file by the shape of their names and puts them in
 * time order. rotatedFiles lists the folder once, sorts the matches into numbered backups and
 * dated copies, and orders each group by a text key. rotationSetPaths adds the live file at the
 * end, and rotationSet wraps that for names in the ANSI code page.
 */
#include "RotationSet.h"

#include <algorithm>

#ifdef _WIN32
#include <windows.h>
#endif

#include "FileAccess.h"

namespace NMurLogDecode {
namespace {

typedef fs::path::string_type CName;

// True when exactly `count` characters are left from `from` on and all are digits; a longer or
// shorter rest fails.
bool allDigits(const CName& text, size_t from, size_t count) {
    if (from + count != text.size()) return false;
    for (size_t i = from; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// File names compare as the file system does: without case on Windows.
bool samePrefix(const CName& name, const CName& prefix) {
    // The comparison below reads prefix.size() characters of the name, so a shorter name must be
    // turned away first.
    if (name.size() < prefix.size()) return false;
#ifdef _WIN32
    return CompareStringOrdinal(name.data(), static_cast<int>(prefix.size()), prefix.data(),
                                static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL;
#else
    return name.compare(0, prefix.size(), prefix) == 0;
#endif
}

struct CEntry {
    CName key;  // what sorts the entry within its group
    CRotatedFile file;
};

}  // namespace

std::vector<CRotatedFile> rotatedFiles(const fs::path& liveName) {
    const CName& live = liveName.native();
    const CName fileName = liveName.filename().native();
    // The folder is cut from the name as it was given, so results look alike: "logs/app.log" gives
    // "logs/". For a bare "app.log" it is empty, and "." is listed instead.
    const CName shownFolder = live.substr(0, live.size() - fileName.size());
    const fs::path folder = shownFolder.empty() ? fs::path(".") : liveName.parent_path();
    // With its dot the base keeps out neighbours such as "app.log2".
    const CName base = fileName + static_cast<fs::path::value_type>('.');
    const size_t n = base.size();

    std::vector<CEntry> backups, dated;
    std::vector<CDirectoryEntry> entries;
    std::string error;
    listDirectory(folder, entries, error);  // an unreadable folder has no copies to offer
    for (const CDirectoryEntry& entry : entries) {
        const CName& name = entry.name.native();
        if (!entry.regularFile || !samePrefix(name, base)) continue;
        const CRotatedFile file = {fs::path(shownFolder + name), entry.size, entry.writeTime};
        if (allDigits(name, n, 3)) {
            backups.push_back({name.substr(n), file});
        } else if (allDigits(name, n, 8)) {
            // A space sorts before a dot, so "20240131 " comes before "20240131.000".
            dated.push_back({name.substr(n) + static_cast<fs::path::value_type>(' '), file});  // the date before its .NNN
        } else if (name.size() == n + 12 && name[n + 8] == '.' && allDigits(name.substr(0, n + 8), n, 8) &&
                   allDigits(name, n + 9, 3)) {
            // The date was checked on a name cut off behind it, because allDigits only accepts
            // digits that reach the end.
            dated.push_back({name.substr(n, 8) + static_cast<fs::path::value_type>('.') + name.substr(n + 9), file});
        }
    }
    auto byKey = [](const CEntry& a, const CEntry& b) { return a.key < b.key; };
    // Swapped arguments sort downwards: .002 is older than .001. Equal widths make text order
    // number order.
    std::sort(backups.begin(), backups.end(), [&](const CEntry& a, const CEntry& b) { return byKey(b, a); });
    std::sort(dated.begin(), dated.end(), byKey);

    std::vector<CRotatedFile> result;
    for (const CEntry& entry : backups) result.push_back(entry.file);
    for (const CEntry& entry : dated) result.push_back(entry.file);
    return result;
}

std::vector<fs::path> rotationSetPaths(const fs::path& liveName) {
    std::vector<fs::path> result;
    for (const CRotatedFile& file : rotatedFiles(liveName)) result.push_back(file.path);
    // The last place is relied on: when a set is followed, the caller drops the last entry and
    // follows that file.
    result.push_back(liveName);
    return result;
}

std::vector<std::string> rotationSet(const std::string& liveName) {
    std::vector<std::string> names;
    for (const fs::path& path : rotationSetPaths(pathFromAnsi(liveName))) names.push_back(shownName(path));
    return names;
}

}  // namespace NMurLogDecode
