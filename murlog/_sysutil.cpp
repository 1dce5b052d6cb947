// Small operating-system helpers of the logging framework.
#include "murlog/_sysutil.h"

#include <cstring>

#include "murlog/MurLog.h"
#include "murlog/Profiler.h"
#include "murlog/ShellPath.h"

namespace {
// Gives the logging framework its Win32 services: mutexes, path editing, module and computer
// names, and time. In-place path edits run on a stack copy of kMaxPath bytes, and a path that does
// not fit is logged and comes back as an empty string. The module's directory and name are both
// cut from its one full path. Local time goes through a replaceable source pointer shared by all
// threads, while file time comes straight from the system.
const char s_murlogSourceFile[] = "_sysutil";
MURLOG_DECLARE_FACILITY(s_logger, 17, "MurLog._sysutil", "_sysutil", 23);

// A failed lookup gives length 0 and so an empty string. System messages usually end in a line
// break, which is cut along with other trailing bytes up to 32.
std::string trimmedSystemMessage(DWORD code) {
    char buffer[1024] = {0};
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, code,
                       MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buffer, sizeof buffer - 1, NULL);
    std::string text(buffer, length < sizeof buffer ? length : 0);
    // Without the cast, bytes from 128 up would be negative where char is signed and would be
    // trimmed as well.
    while (!text.empty() && static_cast<unsigned char>(text[text.size() - 1]) <= 32)
        text.erase(text.size() - 1);
    return text;
}

void warnPathTooLong(const char* function, const std::string& path) {
    MURLOG_WARN(function, NMurLogger::CLogFormat("%s : Path too long : [%s]") % function % path);
}

// Applies an in-place shell path function to a bounded copy of the path.
template <typename Function>
std::string boundedInPlace(const char* function, const std::string& path, Function apply) {
    NMurLogger::CExceptionTracer tracer(function, __LINE__);
    // At most 259 bytes pass, so the zeroed 260-byte buffer still ends in a zero after the copy.
    if (path.size() >= NMurLogger::NMurSysUtil_::kMaxPath) {
        warnPathTooLong(function, path);
        return std::string();
    }
    char buffer[NMurLogger::NMurSysUtil_::kMaxPath] = {0};
    memcpy(buffer, path.data(), path.size());
    apply(buffer);
    return buffer;
}

size_t lastSeparator(const std::string& path) { return path.find_last_of("/\\"); }

// Null means the system clock. Zero-initialised, so it holds before any
// static constructor runs (records are timed during static initialisation).
NMurLogger::NMurSysUtil_::CLocalTimeSource volatile s_localTimeSource = 0;
}  // namespace

namespace NMurLogger {
namespace NMurSysUtil_ {

// A null name creates an unnamed mutex. If the named mutex already exists, Windows opens it and
// ignores initialOwner, so a returned handle alone does not prove ownership. The caller must close
// the handle.
HANDLE CMMutex::createOrOpen(const char* name, bool initialOwner, SECURITY_ATTRIBUTES* security) {
    static const char kFunction[] = "NMurLogger::NMurSysUtil_::CMMutex::createOrOpen";
    CExceptionTracer tracer(kFunction, __LINE__);
    HANDLE mutex = CreateMutexA(security, initialOwner ? TRUE : FALSE, name);
    if (mutex) return mutex;
    const DWORD error = GetLastError();  // the caller reads it after the log line
    MURLOG_FATAL(kFunction, CLogFormat("CreateMutex %s failed. (%s)") % (name ? name : "") %
                                trimmedSystemMessage(error));
    // The message lookup and the logging may have changed the thread's last error, so the saved
    // code is put back.
    SetLastError(error);
    return NULL;
}

std::string pathAppend(const std::string& directory, const std::string& part) {
    static const char kFunction[] = "NMurLogger::NMurSysUtil_::pathAppend";
    CExceptionTracer tracer(kFunction, __LINE__);
    if (directory.size() >= kMaxPath) {
        warnPathTooLong(kFunction, directory);
        return std::string();
    }
    char buffer[kMaxPath] = {0};
    memcpy(buffer, directory.data(), directory.size());
    // append edits the buffer in place and is not told its size, so the buffer must not be made
    // smaller than kMaxPath.
    if (NShellPath::append(buffer, part.c_str())) return buffer;
    MURLOG_WARN(kFunction, CLogFormat("%s : ::PathAppend() failed : [%s] [%s]") % kFunction %
                               directory % part);
    return std::string();
}

bool pathFileExists(const std::string& path) {
    CExceptionTracer tracer("NMurLogger::NMurSysUtil_::pathFileExists", __LINE__);
    return NShellPath::fileExists(path.c_str());
}

bool pathIsRelative(const std::string& path) {
    CExceptionTracer tracer("NMurLogger::NMurSysUtil_::pathIsRelative", __LINE__);
    return NShellPath::isRelative(path.c_str());
}

std::string pathRemoveExtension(const std::string& path) {
    return boundedInPlace("NMurLogger::NMurSysUtil_::pathRemoveExtension", path,
                          [](char* buffer) { NShellPath::removeExtension(buffer); });
}

std::string pathUnquoteSpaces(const std::string& path) {
    return boundedInPlace("NMurLogger::NMurSysUtil_::pathUnquoteSpaces", path,
                          [](char* buffer) { NShellPath::unquoteSpaces(buffer); });
}

// The separator itself is dropped: "C:\logs\a.txt" gives "C:\logs".
std::string pathDirectory(const std::string& path) {
    const size_t separator = lastSeparator(path);
    return separator == std::string::npos ? std::string("./") : path.substr(0, separator);
}

std::string pathFileName(const std::string& path) {
    const size_t separator = lastSeparator(path);
    return separator == std::string::npos ? std::string("./") : path.substr(separator + 1);
}

std::string getModuleFileName() {
    char buffer[kMaxPath] = {0};
    const DWORD length = GetModuleFileNameA(NULL, buffer, sizeof buffer);
    // A truncated name may leave the buffer without its terminating zero.
    return std::string(buffer, length < sizeof buffer ? length : strnlen(buffer, sizeof buffer));
}

std::string getModuleDirectory() { return pathDirectory(getModuleFileName()); }

std::string getModuleName() { return pathFileName(getModuleFileName()); }

std::string getComputerName() {
    char buffer[16] = {0};
    // Goes in as the capacity, 15 characters plus the zero, and comes out as the length without
    // the zero.
    DWORD size = sizeof buffer;
    if (!GetComputerNameA(buffer, &size)) return std::string();
    return std::string(buffer, size);
}

SYSTEMTIME& getLocalTime(SYSTEMTIME& time) {
    // The pointer is read once, so a switch back to null between the test and the call cannot lead
    // to a null call.
    const CLocalTimeSource source = s_localTimeSource;
    if (source)
        source(&time);
    else
        GetLocalTime(&time);
    return time;
}

// A call that has already read the old source may still be running it, so that function must stay
// callable after the switch.
void replaceLocalTimeSource(CLocalTimeSource source) {
    s_localTimeSource = source;
}

uint64_t getSystemTimeAsFileTime() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined. High 1 and low 2
    // give 4294967298.
    return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

}  // namespace NMurSysUtil_
}  // namespace NMurLogger
