// LibraryLoad: libraries from the system folder only. The program may run
// elevated from a folder that any user can write, so nothing is ever loaded
// by the platform's search order, which looks there first.
#pragma once

#include <windows.h>

#include <string>

namespace NMurLogger {
namespace NMurSysUtil_ {

// The process's default library search set to the system folder (when the
// platform offers it), and the current folder dropped from the old search.
// Runs during static initialisation before anything else; idempotent.
void restrictLibrarySearch();

// `name` (a bare file name) loaded from the system folder; null when absent.
HMODULE loadSystemLibrary(const wchar_t* name);

// The full name of `name` in the system folder; empty when it cannot be made.
std::wstring systemLibraryPath(const wchar_t* name);

// A library by its full name; libraries it imports come from its own folder
// and the system folder only.
HMODULE loadLibraryByFullPath(const std::wstring& path);

}  // namespace NMurSysUtil_
}  // namespace NMurLogger

namespace NMurLogger {
namespace NMurSysUtil_ {

enum EExportLookup { EXPORT_FOUND, EXPORT_MISSING, EXPORT_NO_IMAGE, EXPORT_NO_FILE };

// Whether the library file at `path` exports `name`, read from its export
// table as data: none of its code runs and nothing is mapped.
EExportLookup findExportByName(const std::wstring& path, const std::string& name);

}  // namespace NMurSysUtil_
}  // namespace NMurLogger
