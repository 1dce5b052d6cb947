// Mailslot stream (provisional).
#include "murlog/LogStream_mailslot.h"

namespace NMurLogger {
CLogStream_mailslot::CLogStream_mailslot(const char* name, const char* function, const char* file,
                                         int32_t line) {
    throw std::string("File Open failure");
}
CLogStream_mailslot::~CLogStream_mailslot() {}
bool CLogStream_mailslot::write(const std::string&, SYSTEMTIME, const char*, DWORD, DWORD, const char*,
                                const char*, int32_t, int32_t, const char*, const CRecordOptions&) {
    return false;
}
std::string CLogStream_mailslot::makeMailslotName(const char*, const char*, const char*, int32_t) {
    return std::string();
}
HANDLE CLogStream_mailslot::openMailslot(const std::string&, const char*, const char*, int32_t) {
    return NULL;
}
}  // namespace NMurLogger
