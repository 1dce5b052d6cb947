// Console stream: each line goes to the process's standard error handle.
#include "murlog/LogStream_console.h"

namespace NMurLogger {

namespace {
// Writes each record to standard error under a mutex named after the process, so lines from its
// threads do not mix. Construction obtains the handle and the mutex, and only then announces the
// stream through its own write. Each write locks, settles the text, sends it and flushes, and the
// destructor sends a last notice by the same path.
const char kKind[] = "console";
}  // namespace

CLogStream_console::CLogStream_console(const char* function, const char* file, int32_t line)
    : m_consoleHandle(openConsole(function, file, line)) {
    // The console handle has been fetched by now but is judged only after the mutex, so if both
    // fail, the mutex failure is the one thrown.
    if (!openStreamMutex(m_streamMutex.slot(), kKind, function, file, line, NULL, false, true))
        throw std::string("Mutex Open failure");
    if (!m_consoleHandle) throw std::string("Console Open failure");
    // Must come last, since write needs both the handle and the mutex. A throw above means the
    // destructor never runs, so no stop notice appears without a start.
    writeStreamNotice(*this, "Log to console started.", function, file, line);
}

CLogStream_console::~CLogStream_console() {
    // Sent from the destructor body, while the mutex member is still open and write still resolves
    // to this class.
    writeStreamNotice(*this, "Log to console stopped.",
                      "NMurLogger::CLogStream_console::~CLogStream_console", "LogStream_console", 74);
    // The console handle is the process's standard error: it stays open.
}

bool CLogStream_console::write(const std::string& line, SYSTEMTIME time, const char* facility,
                               DWORD processId, DWORD threadId, const char* function,
                               const char* file, int32_t sourceLine, int32_t level,
                               const char* message, const CRecordOptions& options) {
    CLogStreamLock lock(m_streamMutex.slot(), kKind, function, file, sourceLine, true, NULL);
    if (!lock.isLocked()) return false;
    const std::string text = layoutLine(line, kKind, time, facility, processId, threadId, function,
                                        file, sourceLine, level, message, options);
    if (text.empty()) return false;
    DWORD written = 0;
    if (WriteFile(m_consoleHandle, text.data(), static_cast<DWORD>(text.size()), &written, NULL)) {
        // Matters when standard error is redirected to a file. On a real console the flush fails,
        // so its result is ignored.
        FlushFileBuffers(m_consoleHandle);
    } else {
        logInternal((CLogFormat("CLogStream_console WriteFile failed(0x%08x).") %
                     static_cast<unsigned long>(GetLastError()))
                        .str(),
                    function, file, sourceLine);
    }
    return true;
}

HANDLE CLogStream_console::openConsole(const char* function, const char* file, int32_t line) {
    AllocConsole();  // fails harmlessly when the process already has a console
    const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    // Turned into NULL so that the constructor has one value to test; a process without a standard
    // error handle gets NULL from GetStdHandle directly.
    if (handle == INVALID_HANDLE_VALUE) {
        logInternal((CLogFormat("CLogStream_console open console failed.(0x%08x)") %
                     static_cast<unsigned long>(GetLastError()))
                        .str(),
                    function, file, line);
        return NULL;
    }
    return handle;
}

}  // namespace NMurLogger
