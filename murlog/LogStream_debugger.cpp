// Debugger and break streams: lines to the debug-output channel, records that
// stop the debugger.
#include "murlog/LogStream_debugger.h"

namespace NMurLogger {

namespace {
// Two streams for use under a debugger: one sends each line to the debug output, the other halts
// the calling thread. The first lays out its text under a per-process mutex like the console
// stream, with notices at start and end. The second ignores the record's content and needs no
// setup.
const char kKind[] = "debugger";
}  // namespace

CLogStream_debugger::CLogStream_debugger(const char* function, const char* file, int32_t line) {
    if (!openStreamMutex(m_streamMutex.slot(), kKind, function, file, line, NULL, false, true))
        throw std::string("Mutex Open failure");
    // Goes through write, which takes the mutex, so the mutex has to be open by now.
    writeStreamNotice(*this, "Log to debugger started.", function, file, line);
}

CLogStream_debugger::~CLogStream_debugger() {
    writeStreamNotice(*this, "Log to debugger stopped.",
                      "NMurLogger::CLogStream_debugger::~CLogStream_debugger", "LogStream_debugger",
                      48);
}

// Always false: a group that holds only this stream never reports success.
bool CLogStream_debugger::write(const std::string& line, SYSTEMTIME time, const char* facility,
                                DWORD processId, DWORD threadId, const char* function,
                                const char* file, int32_t sourceLine, int32_t level,
                                const char* message, const CRecordOptions& options) {
    // Held until return, so layout and output of one line finish before another thread's line
    // starts.
    CLogStreamLock lock(m_streamMutex.slot(), kKind, function, file, sourceLine, true, NULL);
    if (!lock.isLocked()) return false;
    const std::string text = layoutLine(line, kKind, time, facility, processId, threadId, function,
                                        file, sourceLine, level, message, options);
    // An empty text has already been reported by layoutLine. The call takes a zero-terminated
    // string, so output ends at the first zero byte.
    if (!text.empty()) OutputDebugStringA(text.c_str());
    return false;
}

bool CLogStream_break::write(const std::string&, SYSTEMTIME, const char*, DWORD, DWORD, const char*,
                             const char*, int32_t, int32_t, const char*, const CRecordOptions&) {
    // No stream mutex is taken here, so a thread halted at the break does not hold one on this
    // stream's account.
    if (IsDebuggerPresent()) DebugBreak();
    return false;
}

}  // namespace NMurLogger
