// File stream (provisional).
#include "murlog/LogStream_file.h"

namespace NMurLogger {
CLogStream_file::CLogStream_file(const std::string& name, bool silent_, const char* function,
                                 const char* file, int32_t line)
    : silent(silent_), writable(true), sizeRotation(false), dayRotation(false), maxSize(0), count(0) {
    throw std::string("File Open failure");
}
CLogStream_file::~CLogStream_file() {}
bool CLogStream_file::write(const std::string&, SYSTEMTIME, const char*, DWORD, DWORD, const char*,
                            const char*, int32_t, int32_t, const char*, const CRecordOptions&) {
    return false;
}
std::string CLogStream_file::makeFileName(const std::string& name) { return name; }
std::string CLogStream_file::makeFileMutexName(const std::string& name) { return name; }
std::string CLogStream_file::encodeLine(const std::string& line) { return line; }
HANDLE CLogStream_file::openLogFile(const std::string&, const char*, const char*, int32_t, bool) {
    return NULL;
}
}  // namespace NMurLogger
