// SafeFile: files of a folder that others may write, opened without following
// a link someone planted there. The program may run elevated; a link named
// like its log or dump file would make it write wherever the link points.
#pragma once

#include <windows.h>

#include <string>

namespace NMurLogger {
namespace NMurSysUtil_ {

// The error a refused file gives: it is a link (a reparse point, or a name
// whose final path is another file's) or has more than one name.
const DWORD kLinkedFileRefused = ERROR_CANT_ACCESS_FILE;

// Opens `name` as CreateFileA would, without following a reparse point and
// with the identification level for a named pipe, and refuses (closing it
// again) a file that is a link or has more than one hard link. The handle, or
// INVALID_HANDLE_VALUE with the error in `error`.
// On success the last error is the open's own (ERROR_ALREADY_EXISTS for an
// existing file opened with OPEN_ALWAYS).
HANDLE openUnlinkedFile(const std::string& name, DWORD access, DWORD share, DWORD disposition, DWORD& error);

// Deletes `name` through a handle opened as openUnlinkedFile opens it: a link
// is refused, never deleted (some platforms would delete what it leads to).
// False with the reason in the last error, as DeleteFileA answers.
bool deleteUnlinkedFile(const std::string& name);

}  // namespace NMurSysUtil_
}  // namespace NMurLogger
