// Console stream (provisional).
#include "murlog/LogStream_console.h"

namespace NMurLogger {
CLogStream_console::CLogStream_console(const char* function, const char* file, int32_t line)
    : consoleHandle(NULL) {
    throw std::string("Console Open failure");
}
CLogStream_console::~CLogStream_console() {}
bool CLogStream_console::write(const std::string&, SYSTEMTIME, const char*, DWORD, DWORD, const char*,
                               const char*, int32_t, int32_t, const char*, const CRecordOptions&) {
    return false;
}
HANDLE CLogStream_console::openConsole(const char*, const char*, int32_t) { return NULL; }
}  // namespace NMurLogger
