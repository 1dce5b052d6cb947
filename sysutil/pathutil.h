// Path helpers of the system utility library (ANSI code page paths).
#pragma once

#include <string>

namespace NMurSysUtil {

// Directory part of `path` (text before its last "/" or "\"); "./" when none.
std::string extractDirPath(const std::string& path);

// `directory` and `name` joined by one backslash; empty (with a WARN line) when
// the directory has 260 characters or more or the join does not fit.
std::string pathAppend(const std::string& directory, const std::string& name);

// Full file path of the module holding this library's code, cached once known.
std::string getModuleFilePath();
// Its directory, without a trailing separator, cached once known.
std::string getModuleDirPath();
// The module file path worked out afresh; empty when not found.
std::string queryModuleFilePath();
// `path` without a "\\?\UNC\", "\\?\Volume{...}\" or "\\?\" prefix.
std::string normalizeLongPath(const std::string& path);

}  // namespace NMurSysUtil
