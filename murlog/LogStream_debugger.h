// Debugger and break streams.
#pragma once

#include "murlog/LogStream.h"
#include "murlog/ScopedHandle.h"

namespace NMurLogger {

class CLogStream_debugger : public CLogStream {
public:
    // Raises std::string "Mutex Open failure".
    CLogStream_debugger(const char* function, const char* file, int32_t line);
    ~CLogStream_debugger() override;
    bool write(const std::string& line, SYSTEMTIME time, const char* facility, DWORD processId,
               DWORD threadId, const char* function, const char* file, int32_t sourceLine,
               int32_t level, const char* message, const CRecordOptions& options) override;

private:
    CScopedHandle m_streamMutex;
};

// Stops an attached debugger in the logging thread. Without a debugger the
// break is skipped: an unhandled break-point would end the process.
class CLogStream_break : public CLogStream {
public:
    CLogStream_break() {}
    bool write(const std::string& line, SYSTEMTIME time, const char* facility, DWORD processId,
               DWORD threadId, const char* function, const char* file, int32_t sourceLine,
               int32_t level, const char* message, const CRecordOptions& options) override;
};

}  // namespace NMurLogger
