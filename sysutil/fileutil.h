// File helpers of the system utility library.
#pragma once

#include <string>

namespace NMurSysUtil {

// True when `path` names an existing file that is not a directory.
bool isFileExist(const std::string& path);

}  // namespace NMurSysUtil
