// Runs a GUI program as a child, answers its message boxes and reports them.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

namespace NE2E {

// What one message box of the child showed.
struct CBoxReport {
    std::wstring caption;
    std::wstring text;           // the box's text control (0xFFFF)
    std::string captionAnsi;     // the same, read in this thread's ANSI code page
    std::string textAnsi;
    bool owned;                  // has an owner window
    bool okButton;               // IDOK exists and is visible
    std::vector<int> otherButtonIds;
    bool iconControl;            // a visible SS_ICON static holding an icon
    std::string iconKind;        // "hand", "question", "exclamation", "asterisk" or ""
    bool childAlive;             // the child still ran when the box was found
    bool closed;                 // the box went away after OK was pressed
};

struct CRunReport {
    bool started;
    bool timedOut;
    DWORD exitCode;  // full 32-bit exit code
    std::vector<CBoxReport> boxes;
};

// Starts `commandLine` in `workingDirectory` with this process's environment
// changed by `environment` (an empty value removes a variable), presses OK on
// each message box of the child, and waits for its end (terminated after
// `timeoutMs`).
CRunReport runAnsweringBoxes(const std::wstring& commandLine, const std::string& workingDirectory,
                             const std::map<std::string, std::string>& environment,
                             DWORD timeoutMs = 30000);

// One line per fact, for people and logs.
std::string describe(const CRunReport& report);

}  // namespace NE2E
