// Debugger and break streams (provisional).
#include "murlog/LogStream_debugger.h"

namespace NMurLogger {
CLogStream_debugger::CLogStream_debugger(const char* function, const char* file, int32_t line) {
    throw std::string("Mutex Open failure");
}
CLogStream_debugger::~CLogStream_debugger() {}
bool CLogStream_debugger::write(const std::string&, SYSTEMTIME, const char*, DWORD, DWORD, const char*,
                                const char*, int32_t, int32_t, const char*, const CRecordOptions&) {
    return false;
}
bool CLogStream_break::write(const std::string&, SYSTEMTIME, const char*, DWORD, DWORD, const char*,
                             const char*, int32_t, int32_t, const char*, const CRecordOptions&) {
    return false;
}
}  // namespace NMurLogger
