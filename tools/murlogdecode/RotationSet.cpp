#include "RotationSet.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace NMurLogDecode {
namespace {

namespace fs = std::filesystem;

bool allDigits(const std::string& text, size_t from, size_t count) {
    if (from + count != text.size()) return false;
    for (size_t i = from; i < text.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

bool samePrefix(const std::string& name, const std::string& prefix) {
    if (name.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
#ifdef _WIN32
        if (std::tolower(static_cast<unsigned char>(name[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
#else
        if (name[i] != prefix[i]) return false;
#endif
    }
    return true;
}

struct CEntry {
    std::string key;  // what sorts the entry within its group
    std::string path;
};

}  // namespace

std::vector<std::string> rotationSet(const std::string& liveName) {
    const fs::path live(liveName);
    fs::path directory = live.parent_path();
    const std::string base = live.filename().string() + ".";
    const std::string shownDirectory = liveName.substr(0, liveName.size() - live.filename().string().size());
    if (directory.empty()) directory = ".";

    std::vector<CEntry> backups, dated;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        if (!it->is_regular_file(error)) continue;
        const std::string name = it->path().filename().string();
        if (!samePrefix(name, base)) continue;
        const size_t n = base.size();
        const std::string path = shownDirectory + name;
        if (allDigits(name, n, 3)) {
            backups.push_back({name.substr(n), path});
        } else if (allDigits(name, n, 8)) {
            dated.push_back({name.substr(n) + " ", path});  // the date itself before its .NNN copies
        } else if (name.size() == n + 12 && name[n + 8] == '.' && allDigits(name.substr(0, n + 8), n, 8) &&
                   allDigits(name, n + 9, 3)) {
            dated.push_back({name.substr(n, 8) + "." + name.substr(n + 9), path});
        }
    }
    auto byKey = [](const CEntry& a, const CEntry& b) { return a.key < b.key; };
    std::sort(backups.begin(), backups.end(), [&](const CEntry& a, const CEntry& b) { return byKey(b, a); });
    std::sort(dated.begin(), dated.end(), byKey);

    std::vector<std::string> result;
    for (const CEntry& entry : backups) result.push_back(entry.path);
    for (const CEntry& entry : dated) result.push_back(entry.path);
    result.push_back(liveName);
    return result;
}

}  // namespace NMurLogDecode
