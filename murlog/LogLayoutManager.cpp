// Layout of a log line (provisional).
#include "murlog/LogLayoutManager.h"

#include "murlog/LogStream.h"
#include "murlog/LoggerManager.h"

namespace NMurLogger {

std::vector<boost::shared_ptr<CLogStream> > CLogLayoutManager::configure(
    const std::string& streamSpec, const std::string& layoutSpec, int32_t newLevel,
    const char* function, const char* file, int32_t line) {
    setLevel(newLevel);
    return std::vector<boost::shared_ptr<CLogStream> >();
}

CLogLayoutManagerImpl::CLogLayoutManagerImpl() {}

size_t CLogLayoutManagerImpl::format(std::string& line, SYSTEMTIME time, const char* fullName,
                                     DWORD processId, DWORD threadId, const char* function,
                                     const char* file, int32_t lineNumber, int32_t recordLevel,
                                     const char* text, const CRecordOptions& options) {
    line = std::string(lookupLogLevelName(recordLevel)) + " " + fullName + ": " + text + "\r\n";
    return line.size();
}

size_t formatFixedLineWithDate(std::string& line, SYSTEMTIME time, const char* fullName,
                               DWORD processId, DWORD threadId, int32_t level, const char* text) {
    line = std::string(lookupLogLevelName(level)) + " " + fullName + ": " + text + "\r\n";
    return line.size();
}

size_t formatFixedLineWithoutDate(std::string& line, SYSTEMTIME time, const char* fullName,
                                  DWORD processId, DWORD threadId, int32_t level, const char* text) {
    return formatFixedLineWithDate(line, time, fullName, processId, threadId, level, text);
}

}  // namespace NMurLogger
