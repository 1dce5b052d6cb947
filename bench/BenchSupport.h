// Helpers shared by the benchmark programs: timing, the ~100-byte record
// text, and temporary folders.
#pragma once

#include <windows.h>

#include <string>

#include "murlog/ScopedHandle.h"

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

// Milliseconds from CreateProcess until `program`, started in `folder` with
// the event's name as its argument, signals the event from its entry point
// (bench/start_probe.cpp); the program runs to its end. -1 when it does not
// get there.
inline double startToEntry(const std::string& program, const std::string& folder, const std::string& eventName) {
    NMurLogger::CScopedHandle entered(CreateEventA(NULL, TRUE, FALSE, eventName.c_str()));
    std::string command = "\"" + program + "\" " + eventName;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    CStopwatch watch;
    if (!CreateProcessA(NULL, &command[0], NULL, NULL, FALSE, 0, NULL, folder.c_str(), &startup, &info)) return -1;
    NMurLogger::CScopedHandle process(info.hProcess), thread(info.hThread);
    HANDLE waits[2] = {entered.get(), process.get()};
    const DWORD which = WaitForMultipleObjects(2, waits, FALSE, 60000);
    const double ms = watch.elapsed() * 1e3;
    WaitForSingleObject(process.get(), 60000);
    return which == WAIT_OBJECT_0 ? ms : -1;
}

}  // namespace NBench
