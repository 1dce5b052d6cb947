// Small operating-system helpers of the logging framework.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "murlog/StringSplit.h"

namespace NMurLogger {
namespace NMurSysUtil_ {

const size_t kMaxPath = 260;

class CMMutex {
public:
    static HANDLE createOrOpen(const char* name, bool initialOwner, SECURITY_ATTRIBUTES* security);
};

std::string pathAppend(const std::string& directory, const std::string& part);
bool pathFileExists(const std::string& path);
bool pathIsRelative(const std::string& path);
std::string pathRemoveExtension(const std::string& path);
std::string pathUnquoteSpaces(const std::string& path);
std::string pathDirectory(const std::string& path);
std::string pathFileName(const std::string& path);
std::string getModuleFileName();
std::string getModuleDirectory();
std::string getModuleName();
std::string getComputerName();
// The framework's one clock: every record's time and the file stream's day
// come from here.
SYSTEMTIME& getLocalTime(SYSTEMTIME& time);
// For tests: replaces the system clock behind getLocalTime (null restores it).
typedef void(WINAPI* CLocalTimeSource)(LPSYSTEMTIME);
void replaceLocalTimeSource(CLocalTimeSource source);
uint64_t getSystemTimeAsFileTime();

}  // namespace NMurSysUtil_
}  // namespace NMurLogger
