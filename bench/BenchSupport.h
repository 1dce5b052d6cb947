// Helpers shared by the benchmark programs: timing, the ~100-byte record
// text, and temporary folders.
#pragma once

#include <windows.h>

#include <string>

namespace NBench {

inline double seconds(const LARGE_INTEGER& start, const LARGE_INTEGER& end) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(end.QuadPart - start.QuadPart) / frequency.QuadPart;
}

class CStopwatch {
public:
    CStopwatch() { QueryPerformanceCounter(&m_start); }
    double elapsed() const {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        return seconds(m_start, now);
    }

private:
    LARGE_INTEGER m_start;
};

inline const std::string& recordText() {
    static const std::string text(100, 'r');
    return text;
}

// "<temp>\<name>_<pid>", created.
inline std::string makeTempFolder(const std::string& name) {
    char base[MAX_PATH];
    GetTempPathA(MAX_PATH, base);
    const std::string folder = std::string(base) + name + "_" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(folder.c_str(), NULL);
    return folder;
}

// Removes a folder made by makeTempFolder and the files in it.
inline void removeFolder(const std::string& folder) {
    WIN32_FIND_DATAA entry;
    const HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &entry);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                DeleteFileA((folder + "\\" + entry.cFileName).c_str());
        } while (FindNextFileA(search, &entry));
        FindClose(search);
    }
    RemoveDirectoryA(folder.c_str());
}

}  // namespace NBench
