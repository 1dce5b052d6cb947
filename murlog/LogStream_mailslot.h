// Mailslot stream: each record as one binary message to a mailslot.
#pragma once

#include <vector>

#include "murlog/LogStream.h"
#include "murlog/ScopedHandle.h"

namespace NMurLogger {

class CLogStream_mailslot : public CLogStream {
public:
    // Raises std::string "File Open failure".
    CLogStream_mailslot(const char* name, const char* function, const char* file, int32_t line);
    ~CLogStream_mailslot() override;
    bool write(const std::string& line, SYSTEMTIME time, const char* facility, DWORD processId,
               DWORD threadId, const char* function, const char* file, int32_t sourceLine,
               int32_t level, const char* message, const CRecordOptions& options) override;

    const std::string& getMailslotName() const { return mailslotName; }
    size_t getBufferSize() const { return sendBuffer.size(); }

    static std::string makeMailslotName(const char* name, const char* function, const char* file,
                                        int32_t line);
    static HANDLE openMailslot(const std::string& name, const char* function, const char* file,
                               int32_t line);

private:
    std::string mailslotName;
    CCriticalSection section;
    std::vector<char> sendBuffer;
    CScopedHandle mailslotHandle;
};

}  // namespace NMurLogger
