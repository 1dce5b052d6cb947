// Console stream: lines on standard error (a console is made when needed).
#pragma once

#include "murlog/LogStream.h"
#include "murlog/ScopedHandle.h"

namespace NMurLogger {

class CLogStream_console : public CLogStream {
public:
    // Raises std::string "Mutex Open failure" or "Console Open failure".
    CLogStream_console(const char* function, const char* file, int32_t line);
    ~CLogStream_console() override;
    bool write(const std::string& line, SYSTEMTIME time, const char* facility, DWORD processId,
               DWORD threadId, const char* function, const char* file, int32_t sourceLine,
               int32_t level, const char* message, const CRecordOptions& options) override;

    static HANDLE openConsole(const char* function, const char* file, int32_t line);

private:
    HANDLE m_consoleHandle;  // the process's standard error: not ours to close
    CScopedHandle m_streamMutex;
};

}  // namespace NMurLogger
