// File stream: encoded lines, shared by processes, rotated by size or by day.
#pragma once

#include "murlog/LogStream.h"
#include "murlog/ScopedHandle.h"

namespace NMurLogger {

// What a stream name such as "app.log(4Mx4)" asks for.
struct CFileStreamSettings {
    std::string name;  // the name part, as configured
    bool sizeRotation;
    bool dayRotation;
    uint32_t maxSize;
    uint32_t count;
};

// A copy of the live file made whole under a name of its own (LogStream_file.cpp).
class CTemporaryCopy;

class CLogStream_file : public CLogStream {
public:
    // Raises std::string "Mutex Open failure" or "File Open failure".
    CLogStream_file(const std::string& name, bool silent, const char* function, const char* file,
                    int32_t line);
    ~CLogStream_file() override;
    bool write(const std::string& line, SYSTEMTIME time, const char* facility, DWORD processId,
               DWORD threadId, const char* function, const char* file, int32_t sourceLine,
               int32_t level, const char* message, const CRecordOptions& options) override;

    const std::string& getFileName() const { return fileName; }
    bool isSizeRotation() const { return sizeRotation; }
    bool isDayRotation() const { return dayRotation; }
    uint32_t getMaxSize() const { return maxSize; }
    uint32_t getCount() const { return count; }
    bool isWritable() const { return writable; }

    static CFileStreamSettings parseStreamName(const std::string& streamName);
    static std::string makeFileName(const std::string& name);
    // The same rule with another folder in place of the executable's.
    static std::string makeFileName(const std::string& name, const std::string& directory);
    // Empty when the name cannot be made absolute or the result would not fit.
    static std::string makeFileMutexName(const std::string& name);
    static std::string encodeLine(const std::string& line);
    // Where a rotation makes its copy of the live file before the copy takes
    // a backup's or a dated copy's name: "<file name>.tmp".
    static std::string temporaryCopyName(const std::string& fullName);
    // "CLogStream_file open log file <name> failed.(<error>)"
    static std::string openFailureText(const std::string& fullName, DWORD error);
    static HANDLE openLogFile(const std::string& fullName, const char* function, const char* file,
                              int32_t line, bool report);

private:
    void checkFilesizeAndRotate(uint64_t newSize, const char* function, const char* file,
                                int32_t line);
    bool rotateBySize(std::string& failure);
    void checkDaysAndRotate(const SYSTEMTIME& now, const char* function, const char* file,
                            int32_t line);
    void placeDatedCopy(const std::string& dated, const char* function, const char* file,
                        int32_t line);
    bool copyFile(const std::string& target, CTemporaryCopy& copy, const char* function,
                  const char* file, int32_t line);
    bool addFile(const std::string& target, const char* function, const char* file, int32_t line);
    bool mergeInto(HANDLE target, const char* function, const char* file, int32_t line);
    bool writeMergeChunk(HANDLE target, const char* bytes, size_t size, const char* function, const char* file,
                         int32_t line);
    bool truncateFile();
    void deleteOldDatedCopies(bool& searchFailed);
    void report(const std::string& message, const char* function, const char* file,
                int32_t line) const;

    bool silent;
    std::string fileName;
    // In day mode with a size limit: whether the file is below the limit, as
    // this process last saw it. Every process reads it from the file itself,
    // so whoever rotates, all resume.
    bool writable;
    bool sizeRotation;
    bool dayRotation;
    uint32_t maxSize;
    uint32_t count;
    CScopedHandle fileHandle;
    CScopedHandle streamMutex;
    // Set while a day rotation writes its notice, so that the notice's own
    // write does not look at the day again.
    bool m_rotatingDay;
    // The last postponed size rotation this process reported; a retry that
    // fails the same way is not reported again. Cleared once the file is
    // below the limit, whoever rotated it.
    std::string m_postponedRotation;
    // When this process's copy for a size rotation last failed (a full disk):
    // each try copies the whole, growing file under the file's lock, so the
    // next one waits a while instead of coming with the next record.
    bool m_copyFailed;
    DWORD m_copyFailedTick;
};

}  // namespace NMurLogger
