// Stream base: the output target of a stream group.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include <boost/noncopyable.hpp>

#include "murlog/MurLog.h"

namespace NMurLogger {

class CLogStream : boost::noncopyable {
public:
    virtual ~CLogStream() = 0;
    // One record; the line may be empty (the stream then lays it out itself).
    virtual bool write(const std::string& line, SYSTEMTIME time, const char* facility, DWORD processId,
                       DWORD threadId, const char* function, const char* file, int32_t sourceLine,
                       int32_t level, const char* message, const CRecordOptions& options) = 0;
};

inline CLogStream::~CLogStream() {}

}  // namespace NMurLogger

namespace NMurLogger {

// "CLogStream_<kind> open mutex <name> failed.(<error>)", as a stream and the
// configuration checker report it.
std::string mutexOpenFailureText(const char* kind, const std::string& name, DWORD error);

// Opens (or reopens) a stream mutex. A null name gives "LogMutex_<kind>_<pid>";
// machine-wide mutexes grant the world only synchronise and modify-state.
bool openStreamMutex(HANDLE* mutex, const char* kind, const char* function, const char* file,
                     int32_t line, const char* name, bool machineWide, bool report);

// Scoped hold of a stream mutex: at most 10 s; an abandoned mutex counts as taken.
class CLogStreamLock : boost::noncopyable {
public:
    CLogStreamLock(HANDLE* mutex, const char* kind, const char* function, const char* file,
                   int32_t line, bool report, const char* name);
    ~CLogStreamLock();
    bool isLocked() const { return locked; }

private:
    HANDLE* mutex;
    bool locked;
};

// The line to write: the group's line, or the fixed layout without date.
std::string layoutLine(const std::string& line, const char* kind, SYSTEMTIME time,
                       const char* facility, DWORD processId, DWORD threadId, const char* function,
                       const char* file, int32_t sourceLine, int32_t level, const char* message,
                       const CRecordOptions& options);

// A record of the framework itself (facility "LOGGER", no layout) straight into a stream.
void writeLoggerRecord(CLogStream& stream, int32_t level, const char* text, const char* function,
                       const char* file, int32_t line);

// A stream writes about itself through its own write (INFO).
void writeStreamNotice(CLogStream& stream, const char* text, const char* function, const char* file,
                       int32_t line);

// The framework's diagnostic log (no-op until the manager exists / when off).
void logInternal(const char* message, const char* function, const char* file, int32_t line);
inline void logInternal(const std::string& message, const char* function, const char* file,
                        int32_t line) {
    logInternal(message.c_str(), function, file, line);
}

}  // namespace NMurLogger
