// pathutil: module paths, long-path prefixes, directory parts and joins.
#include "murlog/MurLog.h"

namespace {
const char s_murlogSourceFile[] = "pathutil";
MURLOG_DECLARE_FACILITY(s_logger, 5, "SysUtil.PathUtil", "pathutil", 14);
}  // namespace

#include <windows.h>
#include <psapi.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "murlog/Profiler.h"
#include "murlog/ShellPath.h"
#include "murlog/_sysutil.h"
#include "sysutil/pathutil.h"

namespace {

const char kExtractDirPath[] = "NMurSysUtil::extractDirPath";
const char kPathAppend[] = "NMurSysUtil::pathAppend";
const size_t kMaxPath = 260;
const size_t kModulePathBuffer = 261;
const size_t kVolumeNameBuffer = 256;
const size_t kInitialModuleRoom = 128;
const char kUncPrefix[] = "\\\\?\\UNC\\";
const char kVolumePrefix[] = "\\\\?\\Volume";
const char kLongPrefix[] = "\\\\?\\";

// Held only while a cached string is tested, built and copied.
class CSpinLock {
public:
    // Takes the flag by spinning; Sleep(0) gives up the rest of the time slice between tries. The
    // acquire here pairs with the release in the destructor, so the next holder sees the string as
    // the last one left it. The lock is not recursive: taking the same flag twice on one thread
    // spins forever.
    explicit CSpinLock(std::atomic_flag& flag) : m_flag(flag) {
        while (m_flag.test_and_set(std::memory_order_acquire)) Sleep(0);
    }
    ~CSpinLock() { m_flag.clear(std::memory_order_release); }
    CSpinLock(const CSpinLock&) = delete;
    CSpinLock& operator=(const CSpinLock&) = delete;

private:
    std::atomic_flag& m_flag;
};

std::atomic_flag s_moduleFilePathLock = ATOMIC_FLAG_INIT;
// Empty means not known yet. Read and written only under s_moduleFilePathLock.
std::string s_moduleFilePath;
std::atomic_flag s_moduleDirPathLock = ATOMIC_FLAG_INIT;
std::string s_moduleDirPath;

bool startsWith(const std::string& text, const char* prefix) {
    // A text shorter than the prefix compares unequal, so short paths need no length check of
    // their own.
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The modules of this process; empty when the platform cannot list them.
std::vector<HMODULE> listProcessModules() {
    std::vector<HMODULE> modules(kInitialModuleRoom);
    for (;;) {
        DWORD needed = 0;
        if (!EnumProcessModules(GetCurrentProcess(), &modules[0],
                                static_cast<DWORD>(modules.size() * sizeof(HMODULE)), &needed))
            return std::vector<HMODULE>();
        const size_t count = needed / sizeof(HMODULE);
        // EnumProcessModules reports the bytes it needs even when the array is too small. With
        // room for 128 handles and 150 modules loaded, count is 150: the array grows to 150 and
        // the listing runs again, since modules may have been loaded meanwhile. When everything
        // fitted, the unused tail is cut off.
        if (count <= modules.size()) {
            modules.resize(count);
            return modules;
        }
        modules.resize(count);
    }
}

}  // namespace

namespace NMurSysUtil {

std::string extractDirPath(const std::string& path) {
    MURLOG_TRACER(tracer, kExtractDirPath);
    return NMurLogger::NMurSysUtil_::pathDirectory(path);
}

std::string pathAppend(const std::string& directory, const std::string& name) {
    MURLOG_TRACER(tracer, kPathAppend);
    // The copy below has no bound of its own, so this test protects it. At most 259 characters
    // pass, which leaves one zero byte of the cleared buffer as the terminator.
    if (directory.size() >= kMaxPath) {
        MURLOG_WARN(kPathAppend, NMurLogger::CLogFormat("%s : Path too long : [%s]") % kPathAppend % directory);
        return std::string();
    }
    char joined[kMaxPath] = {0};
    std::memcpy(joined, directory.data(), directory.size());
    if (!NMurLogger::NMurSysUtil_::NShellPath::append(joined, name.c_str())) {
        MURLOG_WARN(kPathAppend, NMurLogger::CLogFormat("%s : ::PathAppend() failed : [%s] [%s]") % kPathAppend %
                                     directory % name);
        return std::string();
    }
    return joined;
}

std::string normalizeLongPath(const std::string& path) {
    // The two longer prefixes must be tested before the plain "\\?\" that both begin with.
    // Position 7 is the backslash after "UNC", so "\\?\UNC\srv\dir" becomes "\" plus "\srv\dir",
    // that is "\\srv\dir".
    if (startsWith(path, kUncPrefix)) return "\\" + path.substr(7);
    if (startsWith(path, kVolumePrefix)) {
        for (char letter = 'A'; letter <= 'Z'; ++letter) {
            const std::string mountPoint = std::string(1, letter) + ":\\";
            char volume[kVolumeNameBuffer] = {0};
            // Letters without a mounted volume fail here and are passed over. The volume name
            // comes back with its closing backslash, as does the mount point, so the rest of the
            // path can be appended directly.
            if (!GetVolumeNameForVolumeMountPointA(mountPoint.c_str(), volume, sizeof(volume))) continue;
            if (startsWith(path, volume)) return mountPoint + path.substr(std::strlen(volume));
        }
    }
    if (startsWith(path, kLongPrefix)) return path.substr(4);
    return path;
}

std::string queryModuleFilePath() {
    // The module whose image holds this very function: the program itself, or
    // the shared library when the library is linked into one.
    const DWORD_PTR self = reinterpret_cast<DWORD_PTR>(&queryModuleFilePath);
    const std::vector<HMODULE> modules = listProcessModules();
    for (size_t i = 0; i < modules.size(); ++i) {
        MODULEINFO info = {};
        if (!GetModuleInformation(GetCurrentProcess(), modules[i], &info, sizeof(info))) continue;
        const DWORD_PTR base = reinterpret_cast<DWORD_PTR>(info.lpBaseOfDll);
        // The image covers base up to, but not including, base + SizeOfImage. Only the module with
        // this function's address inside that range gets past this line.
        if (base > self || base + info.SizeOfImage <= self) continue;
        char path[kModulePathBuffer] = {0};
        const DWORD length = GetModuleFileNameA(modules[i], path, sizeof(path));
        // GetModuleFileNameA returns the buffer size when the path was cut, so a length of 261 is
        // taken as 260 characters, without the terminator.
        return normalizeLongPath(std::string(path, length < sizeof(path) ? length : sizeof(path) - 1));
    }
    return std::string();
}

std::string getModuleFilePath() {
    CSpinLock lock(s_moduleFilePathLock);
    // A failed search leaves the string empty, so the next call searches again.
    if (s_moduleFilePath.empty()) s_moduleFilePath = queryModuleFilePath();
    return s_moduleFilePath;
}

std::string getModuleDirPath() {
    CSpinLock lock(s_moduleDirPathLock);
    // Takes the file path lock while holding the directory lock. Nothing may take them in the
    // opposite order, or two threads could wait for each other; hence the two separate flags.
    if (s_moduleDirPath.empty()) s_moduleDirPath = extractDirPath(getModuleFilePath());
    return s_moduleDirPath;
}

}  // namespace NMurSysUtil
