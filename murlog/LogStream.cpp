// Stream base: the stream mutex, its scoped lock, the fall-back layout and notices.
#include "murlog/LogStream.h"

#include <winternl.h>

#include "murlog/LogLayoutManager.h"
#include "murlog/_sysutil.h"

// ntdll's security routines, which advapi32's only wrap. ntdll is in every
// process; importing advapi32 for these would cost every start the load of
// advapi32 and the libraries it brings.
extern "C" {
// Common ground for the output streams: creating and holding the mutex that serialises writers,
// supplying a line when the group gave none, and writing the logger's own records. A stream opens
// its mutex once, then takes a scoped lock for each write and asks for the final line while
// holding it. Notices go back through the stream's own write, so they take the same lock and
// layout path as ordinary records. Failures are told to the internal log, not thrown.
NTSYSAPI NTSTATUS NTAPI RtlInitializeSid(PSID sid, PSID_IDENTIFIER_AUTHORITY authority, UCHAR subAuthorities);
NTSYSAPI PULONG NTAPI RtlSubAuthoritySid(PSID sid, ULONG subAuthority);
NTSYSAPI NTSTATUS NTAPI RtlCreateAcl(PACL acl, ULONG length, ULONG revision);
NTSYSAPI NTSTATUS NTAPI RtlAddAccessAllowedAce(PACL acl, ULONG revision, ACCESS_MASK mask, PSID sid);
NTSYSAPI NTSTATUS NTAPI RtlCreateSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, ULONG revision);
NTSYSAPI NTSTATUS NTAPI RtlSetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, BOOLEAN present, PACL dacl,
                                                     BOOLEAN defaulted);
}

namespace NMurLogger {

namespace {

// The longest a logging call blocks on a stuck owner; after that the lock reports itself as not
// held.
const DWORD kLockWaitMs = 10000;
// What every account may do with a machine-wide stream mutex: wait and release.
const DWORD kSharedMutexRights = SYNCHRONIZE | MUTEX_MODIFY_STATE;

// A security descriptor whose DACL grants the world only kSharedMutexRights.
// Everything lives in this object, so nothing has to be freed. When it is not
// valid, the thread's last error says why.
class CWorldMutexSecurity {
public:
    // Builds SID, ACL, entry and descriptor in that order, because each step uses the one before.
    // After the first failure the remaining steps are skipped and its status is kept.
    CWorldMutexSecurity() : m_valid(false) {
        SID_IDENTIFIER_AUTHORITY worldAuthority = {SECURITY_WORLD_SID_AUTHORITY};
        PSID world = reinterpret_cast<PSID>(m_sid);
        PACL acl = reinterpret_cast<PACL>(m_acl);
        NTSTATUS status = RtlInitializeSid(world, &worldAuthority, 1);
        // Initialising the SID only reserves room for the sub-authority. The value must be filled
        // in before the SID is copied into the access entry.
        if (NT_SUCCESS(status)) {
            *RtlSubAuthoritySid(world, 0) = SECURITY_WORLD_RID;
            status = RtlCreateAcl(acl, sizeof m_acl, ACL_REVISION);
        }
        if (NT_SUCCESS(status)) status = RtlAddAccessAllowedAce(acl, ACL_REVISION, kSharedMutexRights, world);
        if (NT_SUCCESS(status)) status = RtlCreateSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION);
        // TRUE marks the DACL as present; without one the mutex would be open to everybody for
        // everything. The descriptor keeps a pointer to m_acl, so this object must stay in place
        // until the mutex has been created.
        if (NT_SUCCESS(status)) status = RtlSetDaclSecurityDescriptor(&m_descriptor, TRUE, acl, FALSE);
        m_valid = NT_SUCCESS(status);
        // The Rtl routines return a status and do not set the last error, which openStreamMutex
        // reads for its report.
        if (!m_valid) SetLastError(RtlNtStatusToDosError(status));
        m_attributes.nLength = sizeof m_attributes;
        m_attributes.lpSecurityDescriptor = &m_descriptor;
        m_attributes.bInheritHandle = FALSE;
    }
    bool valid() const { return m_valid; }
    SECURITY_ATTRIBUTES* attributes() { return &m_attributes; }

private:
    // DWORD arrays give the SID and the ACL the alignment they need. The ACL takes 28 of its 256
    // bytes: 8 for the header and 20 for one entry with a 12-byte SID.
    DWORD m_sid[SECURITY_MAX_SID_SIZE / sizeof(DWORD)];
    DWORD m_acl[64];
    SECURITY_DESCRIPTOR m_descriptor;
    SECURITY_ATTRIBUTES m_attributes;
    bool m_valid;
};

// Kind "console" in process 4660 gives "LogMutex_console_00001234", so streams of one kind within
// a process share one mutex.
std::string defaultMutexName(const char* kind) {
    return (CLogFormat("LogMutex_%s_%08x") % kind % static_cast<unsigned long>(GetCurrentProcessId()))
        .str();
}

HANDLE createMachineWideMutex(const char* name) {
    CWorldMutexSecurity security;
    if (!security.valid()) return NULL;
    // Asks for no more than the DACL grants. When another account has already created the mutex,
    // this call opens it, and a request for full access would be denied.
    return CreateMutexExA(security.attributes(), name, 0, kSharedMutexRights);
}

std::string lockFailureSubject(const char* kind, const char* name) {
    std::string subject = (CLogFormat("CLogStream_%s mutex") % kind).str();
    if (name) subject += (CLogFormat(" for %s") % name).str();
    return subject;
}

}  // namespace

std::string mutexOpenFailureText(const char* kind, const std::string& name, DWORD error) {
    return (CLogFormat("CLogStream_%s open mutex %s failed.(0x%08x)") % kind % name %
            static_cast<unsigned long>(error))
        .str();
}

bool openStreamMutex(HANDLE* mutex, const char* kind, const char* function, const char* file,
                     int32_t line, const char* name, bool machineWide, bool report) {
    // The old handle is closed before the new one is made, so no lock may be held through this
    // slot during a reopen. After a failure the slot is NULL.
    if (*mutex) {
        CloseHandle(*mutex);
        *mutex = NULL;
    }
    const std::string mutexName = name ? std::string(name) : defaultMutexName(kind);
    // An empty name, unlike a null one, gives an unnamed mutex that no other opener can share.
    const char* namePointer = mutexName.empty() ? NULL : mutexName.c_str();
    *mutex = machineWide ? createMachineWideMutex(namePointer) : CreateMutexA(NULL, FALSE, namePointer);
    // The handle alone decides: opening a mutex that exists also succeeds, though it sets the last
    // error.
    if (!*mutex && report)
        logInternal(mutexOpenFailureText(kind, mutexName, GetLastError()), function, file, line);
    return *mutex != NULL;
}

CLogStreamLock::CLogStreamLock(HANDLE* mutex_, const char* kind, const char* function,
                               const char* file, int32_t line, bool report, const char* name)
    : mutex(mutex_), locked(false) {
    if (!*mutex) return;
    const DWORD wait = WaitForSingleObject(*mutex, kLockWaitMs);
    // An abandoned mutex was left by a thread that ended while owning it. The wait still passes
    // ownership to this thread, so it has to be released like any other.
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) {
        locked = true;
        return;
    }
    if (!report) return;
    // Read before the strings are built, since that work may change the last error.
    const DWORD error = GetLastError();
    const std::string subject = lockFailureSubject(kind, name);
    if (wait == WAIT_TIMEOUT)
        logInternal((CLogFormat("%s timeout") % subject).str(), function, file, line);
    else
        logInternal((CLogFormat("%s failed (0x%08x)") % subject % static_cast<unsigned long>(error)).str(),
                    function, file, line);
}

CLogStreamLock::~CLogStreamLock() {
    // Only a lock that was obtained is released, and by the thread that took it. The slot is read
    // again here, so it must still hold the same handle.
    if (locked) ReleaseMutex(*mutex);
}

std::string layoutLine(const std::string& line, const char* kind, SYSTEMTIME time,
                       const char* facility, DWORD processId, DWORD threadId, const char* function,
                       const char* file, int32_t sourceLine, int32_t level, const char* message,
                       const CRecordOptions& options) {
    std::string result(line);
    // A line from the group is used unchanged; the fixed layout is only for an empty one. If that
    // yields nothing too, the empty result tells the caller to write nothing.
    if (result.empty())
        formatFixedLineWithoutDate(result, time, facility, processId, threadId, level, message);
    if (result.empty())
        logInternal((CLogFormat("CLogStream_%s layouting message failed.") % kind).str(), function, file,
                    sourceLine);
    return result;
}

void writeLoggerRecord(CLogStream& stream, int32_t level, const char* text, const char* function,
                       const char* file, int32_t line) {
    SYSTEMTIME now;
    NMurSysUtil_::getLocalTime(now);
    const CRecordOptions noOptions;
    // The empty line makes the stream lay out the record itself. A thread that already holds the
    // stream's mutex may call this, because a Windows mutex can be taken again by its owner.
    stream.write(std::string(), now, "LOGGER", GetCurrentProcessId(), GetCurrentThreadId(), function,
                 file, line, level, text, noOptions);
}

void writeStreamNotice(CLogStream& stream, const char* text, const char* function, const char* file,
                       int32_t line) {
    writeLoggerRecord(stream, LOG_INFO, text, function, file, line);
}

}  // namespace NMurLogger
