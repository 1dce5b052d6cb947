// Mailslot stream: sends the fields of each record, not a laid-out line, so the
// receiver can lay records of many programs out its own way.
#include "murlog/LogStream_mailslot.h"

#include <cstring>

#include "murlog/LoggerManager.h"

namespace NMurLogger {

namespace {

// A destructor receives no caller position, so the closing notice reports these fixed values as
// its source.
const char kSourceFile[] = "LogStream_mailslot";
const char kDestructorName[] = "NMurLogger::CLogStream_mailslot::~CLogStream_mailslot";
const int32_t kDestructorLine = 184;

const uint32_t kFormatTag = 0x00010000;
// Bytes of a record that do not depend on the texts: tag 4, time 8, six length prefixes 24, and
// source line, process id, thread id and level 16, together 52. Adding or removing a field in
// fillSendBuffer must change this number too, because write relies on it for the bounds check.
const size_t kFixedPartSize = 52;
const size_t kLocalBufferSize = 20480;
// A remote mailslot message travels as a datagram: keep it below the size
// every receiving computer accepts.
const size_t kRemoteBufferSize = 424;
const DWORD kNetworkPathNotFound = 53;  // ERROR_BAD_NETPATH

const size_t kPrefixLength = 8;  // "MAILSLOT"; the character after it is never looked at
const char kDefaultSlot[] = "MurLog";

// Shared by all mailslot streams; it is never null, since replaceWriteFunction turns null back
// into WriteFile.
CLogStream_mailslot::CWriteFunction s_writeFunction = &WriteFile;

// A null text counts as empty, so write accepts null for facility, function, file and message.
size_t textLength(const char* text) { return text ? strlen(text) : 0; }

// An empty slot falls back to the default, giving "//./mailslot/MurLog"; slot "a" gives
// "//./mailslot/a".
std::string localName(const std::string& slot) {
    return "//./mailslot/" + (slot.empty() ? std::string(kDefaultSlot) : slot);
}

// text is everything after "//": host, then optionally "/path".
std::string remoteName(const std::string& text) {
    // "host" alone gets the default slot. For "host/a/b" the slash stays with the path, so the
    // result is "//host/mailslot/a/b".
    const size_t slash = text.find('/');
    if (slash == std::string::npos) return "//" + text + "/mailslot/" + kDefaultSlot;
    return "//" + text.substr(0, slash) + "/mailslot" + text.substr(slash);
}

std::string toBackslashes(std::string name) {
    for (size_t i = 0; i < name.size(); ++i)
        if (name[i] == '/') name[i] = '\\';
    return name;
}

// The record's local calendar time as a file-time count, deliberately not
// converted to UTC: the receiver shows the sender's wall clock.
uint64_t localFileTime(const SYSTEMTIME& time) {
    FILETIME fileTime;
    if (!SystemTimeToFileTime(&time, &fileTime)) return 0;
    return (static_cast<uint64_t>(fileTime.dwHighDateTime) << 32) | fileTime.dwLowDateTime;
}

// Appends fields to a caller's buffer without checking its end. The caller has to prove beforehand
// that everything fits.
class CRecordWriter {
public:
    explicit CRecordWriter(char* buffer) : m_cursor(buffer), m_start(buffer) {}
    void putUint32(uint32_t value) {
        // Low byte first, whatever the machine's own order: 0x00010000 is stored as 00 00 01 00.
        for (int i = 0; i < 4; ++i) *m_cursor++ = static_cast<char>((value >> (8 * i)) & 0xff);
    }
    void putInt32(int32_t value) { putUint32(static_cast<uint32_t>(value)); }
    void putBytes(const char* text, size_t length) {
        // A null text arrives here with length 0 and must not reach memcpy, which requires valid
        // pointers even for zero bytes.
        if (length) memcpy(m_cursor, text, length);
        m_cursor += length;
    }
    // The length goes first and no terminator follows, so a text cut short needs only the smaller
    // length.
    void putText(const char* text, size_t length) {
        putUint32(static_cast<uint32_t>(length));
        putBytes(text, length);
    }
    size_t size() const { return static_cast<size_t>(m_cursor - m_start); }

private:
    char* m_cursor;
    char* m_start;
};

// The two functions below return references, so the fallback needs an object that outlives the
// call; a temporary would dangle.
const std::string& emptyText() {
    static const std::string empty;
    return empty;
}

// The manager may be in its first reload (instance() would wait for itself)
// or already gone at process exit: only read an existing one.
const std::string& managerComputerName() {
    const CLoggerManager* manager = CLoggerManager::existingInstance();
    return manager ? manager->computerName() : emptyText();
}

const std::string& managerExecutableName() {
    const CLoggerManager* manager = CLoggerManager::existingInstance();
    return manager ? manager->executableName() : emptyText();
}

}  // namespace

CLogStream_mailslot::CLogStream_mailslot(const char* name, const char* function, const char* file,
                                         int32_t line)
    : m_mailslotName(makeMailslotName(name, function, file, line)),
      m_sendBuffer(sendBufferSizeFor(m_mailslotName)) {
    // An unusable name came back empty, so opening fails and this constructor throws. The
    // destructor then does not run, and no closing notice is written for a stream that never
    // opened.
    m_mailslotHandle.reset(openMailslot(m_mailslotName, function, file, line));
    if (!m_mailslotHandle.valid()) throw std::string("File Open failure");
    writeStreamNotice(*this, "Log Mailslot opened.", function, file, line);
}

CLogStream_mailslot::~CLogStream_mailslot() {
    // Written in the destructor body because the members, the handle and buffer among them, are
    // released only after it ends.
    writeStreamNotice(*this, "Log Mailslot closed.", kDestructorName, kSourceFile, kDestructorLine);
}

std::string CLogStream_mailslot::makeMailslotName(const char* name, const char* function,
                                                  const char* file, int32_t line) {
    if (!name || !*name) {
        logInternal("CLogStream_mailslot no name.", function, file, line);
        return std::string();
    }
    const std::string text(name);
    if (text.size() < kPrefixLength) {
        logInternal("CLogStream_mailslot invalid name.", function, file, line);
        return std::string();
    }
    if (text.size() >= 11 && text[9] == '/' && text[10] == '/')
        return toBackslashes(remoteName(text.substr(11)));
    if (text.size() >= 10 && text[9] == '/') return toBackslashes(localName(text.substr(10)));
    if (text.size() >= 9) return toBackslashes(localName(text.substr(9)));
    return toBackslashes(localName(std::string()));
}

size_t CLogStream_mailslot::sendBufferSizeFor(const std::string& mailslotName) {
    // Looks for two backslashes and a dot, so it works only on a name already passed through
    // toBackslashes. An empty name gets the remote size.
    return mailslotName.compare(0, 3, "\\\\.") == 0 ? kLocalBufferSize : kRemoteBufferSize;
}

HANDLE CLogStream_mailslot::openMailslot(const std::string& name, const char* function,
                                         const char* file, int32_t line) {
    HANDLE handle = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (handle != INVALID_HANDLE_VALUE) return handle;
    // Read at once, before formatting or logging can replace the thread's last error.
    const DWORD error = GetLastError();
    logInternal((CLogFormat("CLogStream_mailslot open log mailslot %s failed.(0x%08x)") % name %
                 static_cast<unsigned long>(error))
                    .str(),
                function, file, line);
    return NULL;
}

// Null restores WriteFile. The previous function is returned so that the caller can put it back.
CLogStream_mailslot::CWriteFunction CLogStream_mailslot::replaceWriteFunction(
    CWriteFunction function) {
    CWriteFunction previous = s_writeFunction;
    s_writeFunction = function ? function : &WriteFile;
    return previous;
}

bool CLogStream_mailslot::isSending() {
    CCriticalSectionLock lock(m_section);
    return m_mailslotHandle.valid();
}

// Fills the one buffer all threads share, so the caller must hold m_section and have checked the
// sizes. The order of the calls is the record's layout, which the receiver depends on.
size_t CLogStream_mailslot::fillSendBuffer(SYSTEMTIME time, const std::string& computer,
                                           const std::string& process, const char* facility,
                                           size_t facilityLength, const char* function,
                                           size_t functionLength, const char* file,
                                           size_t fileLength, int32_t sourceLine, DWORD processId,
                                           DWORD threadId, int32_t level, const char* message,
                                           size_t messageLength) {
    CRecordWriter writer(&m_sendBuffer[0]);
    const uint64_t fileTime = localFileTime(time);
    writer.putUint32(kFormatTag);
    writer.putUint32(static_cast<uint32_t>(fileTime & 0xffffffffu));
    writer.putUint32(static_cast<uint32_t>(fileTime >> 32));
    writer.putText(computer.data(), computer.size());
    writer.putText(process.data(), process.size());
    writer.putText(facility, facilityLength);
    writer.putText(function, functionLength);
    writer.putText(file, fileLength);
    writer.putInt32(sourceLine);
    writer.putUint32(processId);
    writer.putUint32(threadId);
    writer.putInt32(level);
    writer.putText(message, messageLength);
    return writer.size();
}

bool CLogStream_mailslot::write(const std::string& line, SYSTEMTIME time, const char* facility,
                                DWORD processId, DWORD threadId, const char* function,
                                const char* file, int32_t sourceLine, int32_t level,
                                const char* message, const CRecordOptions& options) {
    const std::string& computer = managerComputerName();
    const std::string& process = managerExecutableName();
    const size_t facilityLength = textLength(facility);
    const size_t functionLength = textLength(function);
    const size_t fileLength = textLength(file);
    const size_t messageLength = textLength(message);
    const size_t fixedPart = kFixedPartSize + computer.size() + process.size() + facilityLength +
                             functionLength + fileLength;

    // The handle is tested under the section: another thread may have just
    // closed it after error 53.
    CCriticalSectionLock lock(m_section);
    if (!m_mailslotHandle.valid()) return false;
    // This check and the cut below are what keep the unchecked writer inside the buffer. An exact
    // fit passes and sends an empty message.
    if (fixedPart > m_sendBuffer.size()) {
        logInternal((CLogFormat("CLogStream_mailslot sendbuffer too short %s.") % m_mailslotName).str(),
                    function, file, sourceLine);
        return false;
    }
    const size_t room = m_sendBuffer.size() - fixedPart;
    // Only the message is shortened. With a 424-byte buffer and a fixed part of 112, room is 312:
    // a 500-byte message loses its last 188 bytes, and a 100-byte one goes out whole in a 212-byte
    // record.
    const size_t sentLength = messageLength < room ? messageLength : room;
    const size_t size =
        fillSendBuffer(time, computer, process, facility, facilityLength, function, functionLength,
                       file, fileLength, sourceLine, processId, threadId, level, message, sentLength);
    DWORD written = 0;
    // Error 53 closes the handle, so later calls stop at the test above instead of trying the
    // network for each record. After other errors the handle stays open: this record is dropped
    // and the next one is tried.
    if (!s_writeFunction(m_mailslotHandle.get(), &m_sendBuffer[0], static_cast<DWORD>(size), &written,
                         NULL) &&
        GetLastError() == kNetworkPathNotFound)
        m_mailslotHandle.reset();
    return false;
}

}  // namespace NMurLogger
