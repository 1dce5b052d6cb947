// ShellPath: the platform's shell path functions (append, exists, relative,
// remove extension, unquote), taken from where the running system keeps
// them. From Windows 8 on they live in kernelbase, which every process has
// loaded, and shlwapi only forwards to it; shlwapi itself brings user32 and
// gdi32 with it, whose start-up is most of a process start under some
// platforms. Only where kernelbase lacks them (Windows 7) is shlwapi loaded,
// from the system folder, on first use.
#pragma once

namespace NMurLogger {
namespace NMurSysUtil_ {
namespace NShellPath {

// Each behaves as the platform function of the same name. Where neither
// library has the function (no supported system), append fails, exists and
// isRelative answer false, and the in-place edits leave the text unchanged.
bool append(char* path, const char* more);
bool fileExists(const char* path);
bool isRelative(const char* path);
void removeExtension(char* path);
void unquoteSpaces(char* path);

}  // namespace NShellPath
}  // namespace NMurSysUtil_
}  // namespace NMurLogger
