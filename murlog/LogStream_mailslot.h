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
    // Always false: a mailslot gives no delivery report.
    bool write(const std::string& line, SYSTEMTIME time, const char* facility, DWORD processId,
               DWORD threadId, const char* function, const char* file, int32_t sourceLine,
               int32_t level, const char* message, const CRecordOptions& options) override;

    const std::string& getMailslotName() const { return m_mailslotName; }
    size_t getBufferSize() const { return m_sendBuffer.size(); }
    bool isSending();

    static std::string makeMailslotName(const char* name, const char* function, const char* file,
                                        int32_t line);
    static HANDLE openMailslot(const std::string& name, const char* function, const char* file,
                               int32_t line);
    // 20480 bytes for a mailslot on this computer (a name beginning with "\\."), 424 for any other.
    static size_t sendBufferSizeFor(const std::string& mailslotName);

    // Test seam: the one write call that sends a message (WriteFile by default).
    // Returns the previous function; null restores WriteFile.
    typedef BOOL(WINAPI* CWriteFunction)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
    static CWriteFunction replaceWriteFunction(CWriteFunction function);

private:
    size_t fillSendBuffer(SYSTEMTIME time, const std::string& computer, const std::string& process,
                          const char* facility, size_t facilityLength, const char* function,
                          size_t functionLength, const char* file, size_t fileLength,
                          int32_t sourceLine, DWORD processId, DWORD threadId, int32_t level,
                          const char* message, size_t messageLength);

    std::string m_mailslotName;
    CCriticalSection m_section;
    std::vector<char> m_sendBuffer;
    CScopedHandle m_mailslotHandle;
};

}  // namespace NMurLogger
