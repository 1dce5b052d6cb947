// Stream base and inter-process lock (provisional).
#include "murlog/LogStream.h"

namespace NMurLogger {

bool openStreamMutex(HANDLE* mutex, const char* kind, const char* function, const char* file,
                     int32_t line, const char* name, bool machineWide, bool report) {
    return false;
}

CLogStreamLock::CLogStreamLock(HANDLE* mutex_, const char* kind, const char* function,
                               const char* file, int32_t line, bool report, const char* name)
    : mutex(mutex_), locked(false) {}

CLogStreamLock::~CLogStreamLock() {}

std::string layoutLine(const std::string& line, const char* kind, SYSTEMTIME time,
                       const char* facility, DWORD processId, DWORD threadId, const char* function,
                       const char* file, int32_t sourceLine, int32_t level, const char* message,
                       const CRecordOptions& options) {
    return line;
}

void writeStreamNotice(CLogStream& stream, const char* text, const char* function, const char* file,
                       int32_t line) {}

}  // namespace NMurLogger
