// fileutil: file existence.
#include "murlog/MurLog.h"

namespace {
const char s_murlogSourceFile[] = "fileutil";
MURLOG_DECLARE_FACILITY(s_logger, 4, "SysUtil.FileUtil", "fileutil", 18);
}  // namespace

#include <windows.h>

#include "murlog/Profiler.h"
#include "sysutil/fileutil.h"

namespace {
const char kIsFileExist[] = "NMurSysUtil::isFileExist";
}  // namespace

namespace NMurSysUtil {

bool isFileExist(const std::string& path) {
    MURLOG_TRACER(tracer, kIsFileExist);
    const DWORD attributes = GetFileAttributesA(path.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit included, so it is compared as a
    // whole first. A path whose attributes cannot be read, for whatever reason, counts as not
    // existing.
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace NMurSysUtil
