// MiniDump: dump files of failures, rotated and serialized across processes.
#include "murlog/MiniDump.h"

#include <algorithm>

#include <boost/format.hpp>
#include <boost/noncopyable.hpp>

#include "murlog/DbgHelpLib.h"
#include "murlog/MurLog.h"
#include "murlog/MurLogDefs.h"
#include "murlog/Profiler.h"
#include "murlog/SafeFile.h"
#include "murlog/ScopedHandle.h"
#include "murlog/_sysutil.h"

namespace {
const char s_murlogSourceFile[] = "MiniDump";
MURLOG_DECLARE_FACILITY(s_logger, 18, "MurLog.MiniDump", "MiniDump", 15);

const char kOptionWrite[] = "NMurLogger::CMiniDumpOption::WriteMiniDumpOfException";
const char kWrite[] = "NMurLogger::WriteMiniDumpOfException";
const char kGetDmpFileWOExt[] = "NMurLogger::GetDmpFileWOExt";
const char kGetDmpFileName[] = "NMurLogger::GetDmpFileName";
const char kRotateDmpFiles[] = "NMurLogger::RotateDmpFiles";
const char kDefsGetBoolean[] = "NMurLogger::CDefs::GetBoolean";
const char kDefsGetInteger[] = "NMurLogger::CDefs::GetInteger";
const char kDefsGetPathName[] = "NMurLogger::CDefs::GetPathName";

const char kEnableMiniDump[] = "EnableMiniDump";
const char kMiniDumpDir[] = "MiniDumpDir";
const char kMiniDumpRotation[] = "MiniDumpRotation";
const char kMiniDumpType[] = "MiniDumpType";
const char kDumpExtension[] = ".dmp";
// Longer than a dump of another process takes (~25 s under Wine).
const DWORD kDumpLockWaitMs = 60000;

}  // namespace

namespace NMurLogger {
namespace {

// The definitions bound to an option name: "<name>.<key>" wins over "<key>".
class CDefs : boost::noncopyable {
public:
    CDefs(const CMurLogDefs& defs, const std::string& name) : m_defs(defs), m_name(name) {}

    bool GetBoolean(const std::string& key, bool defaultValue) const {
        MURLOG_TRACER(tracer, kDefsGetBoolean);
        return m_defs.GetBoolean(prefixed(key), m_defs.GetBoolean(key, defaultValue));
    }
    int32_t GetInteger(const std::string& key, int32_t defaultValue) const {
        MURLOG_TRACER(tracer, kDefsGetInteger);
        return m_defs.GetInteger(prefixed(key), m_defs.GetInteger(key, defaultValue));
    }
    std::string GetPathName(const std::string& key, const std::string& defaultValue) const {
        MURLOG_TRACER(tracer, kDefsGetPathName);
        return m_defs.GetPathName(prefixed(key), m_defs.GetPathName(key, defaultValue));
    }

private:
    std::string prefixed(const std::string& key) const { return m_name + "." + key; }

    const CMurLogDefs& m_defs;
    const std::string& m_name;
};

// Owns the dump file's handle. The dump folder may be writable by others: a
// link under the dump's name goes (deleting a link leaves its target), and
// the dump is a new file that no link can stand in for.
class CWriteFile : boost::noncopyable {
public:
    explicit CWriteFile(const std::string& fileName) : m_error(0) {
        if (!NMurSysUtil_::deleteUnlinkedFile(fileName) && GetLastError() == NMurSysUtil_::kLinkedFileRefused) {
            m_error = NMurSysUtil_::kLinkedFileRefused;
            return;
        }
        m_file.reset(NMurSysUtil_::openUnlinkedFile(fileName, GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, m_error));
    }
    // A link (or a file of several names) stands under the dump's name.
    bool refused() const { return m_error == NMurSysUtil_::kLinkedFileRefused; }
    HANDLE get() const { return m_file.get(); }
    bool isOpen() const { return m_file.valid(); }

private:
    CScopedHandle m_file;
    DWORD m_error;
};

// Holds the machine-wide mutex of one dump base. Any process of any user can
// hold that mutex, so the wait is bounded: the failing call must return.
// Without a mutex the dump is written unserialized.
class CDumpBaseLock : boost::noncopyable {
public:
    explicit CDumpBaseLock(const std::string& base)
        : m_name(mutexNameOf(base)),
          m_mutex(NMurSysUtil_::CMMutex::createOrOpen(m_name.c_str(), false, NULL)),
          m_owned(false) {
        if (!m_mutex.valid()) return;
        const DWORD wait = WaitForSingleObject(m_mutex.get(), kDumpLockWaitMs);
        m_owned = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    }
    ~CDumpBaseLock() {
        if (m_owned) ReleaseMutex(m_mutex.get());
    }
    // Another process keeps the dump base past the bound.
    bool busy() const { return m_mutex.valid() && !m_owned; }
    const std::string& name() const { return m_name; }

private:
    static std::string mutexNameOf(std::string base) {
        std::replace(base.begin(), base.end(), '\\', '/');
        return "Global\\" + base;
    }

    std::string m_name;
    CScopedHandle m_mutex;
    bool m_owned;
};

}  // namespace

CMiniDumpOption::CMiniDumpOption(const std::string& name) : m_name(name) {}

bool CMiniDumpOption::WriteMiniDumpOfException(EXCEPTION_POINTERS* exceptionInfo, bool dumpByDefault) {
    MURLOG_TRACER(tracer, kOptionWrite);
    const CMurLogDefs reader;
    const CDefs defs(reader, m_name);
    const bool enable = defs.GetBoolean(kEnableMiniDump, dumpByDefault);
    const std::string directory = defs.GetPathName(kMiniDumpDir, ".");
    const int32_t rotation = defs.GetInteger(kMiniDumpRotation, 10);
    const int32_t type = defs.GetInteger(kMiniDumpType, 4);
    if (!enable) return true;

    const std::string base = GetDmpFileWOExt(directory, m_name);
    CDumpBaseLock lock(base);
    if (lock.busy()) {
        MURLOG_FATAL(kOptionWrite, CLogFormat("Mini-dump skipped: the dump lock %s was not free within %u s") %
                                       lock.name() % static_cast<unsigned>(kDumpLockWaitMs / 1000));
        return false;
    }
    RotateDmpFiles(base, rotation);
    return NMurLogger::WriteMiniDumpOfException(exceptionInfo, GetDmpFileName(base, 0), type);
}

bool WriteMiniDumpOfException(EXCEPTION_POINTERS* exceptionInfo, const std::string& fileName, int32_t type) {
    MURLOG_TRACER(tracer, kWrite);
    CWriteFile file(fileName);
    MINIDUMP_EXCEPTION_INFORMATION exception;
    exception.ThreadId = GetCurrentThreadId();
    exception.ExceptionPointers = exceptionInfo;
    exception.ClientPointers = FALSE;
    MURLOG_INFO(kWrite, CLogFormat("Write mini-dump file: [%s] [%Xh]") % fileName % type);
    if (file.refused())
        MURLOG_ERROR(kWrite, CLogFormat("Mini-dump file refused: %s is a link, or a file with more than one name.") %
                                 fileName);
    // Some dump writers answer true for a file that never opened.
    const bool written =
        file.isOpen() &&
        CDbgHelp::Instance().MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file.get(),
                                               static_cast<MINIDUMP_TYPE>(type), &exception, NULL, NULL) != FALSE;
    if (written) {
        MURLOG_INFO(kWrite, "MiniDumpWriteDump() succeeded.");
    } else {
        MURLOG_ERROR(kWrite, CLogFormat("MiniDumpWriteDump() failed : [%s]") % fileName);
    }
    return written;
}

std::string GetDmpFileWOExt(const std::string& directory, const std::string& name) {
    MURLOG_TRACER(tracer, kGetDmpFileWOExt);
    const std::string folder = NMurSysUtil_::pathIsRelative(directory)
                                   ? NMurSysUtil_::pathAppend(NMurSysUtil_::getModuleDirectory(), directory)
                                   : directory;
    std::string base =
        NMurSysUtil_::pathRemoveExtension(NMurSysUtil_::pathAppend(folder, NMurSysUtil_::getModuleName()));
    if (!name.empty()) base += "_" + name;
    return base;
}

std::string GetDmpFileName(const std::string& base, int32_t index) {
    MURLOG_TRACER(tracer, kGetDmpFileName);
    if (index == 0) return base + kDumpExtension;
    return (boost::format("%s_%03d%s") % base % index % kDumpExtension).str();
}

void RotateDmpFiles(const std::string& base, int32_t rotation) {
    MURLOG_TRACER(tracer, kRotateDmpFiles);
    if (rotation <= 0) return;
    int32_t freeSlot = 0;
    while (freeSlot < rotation && NMurSysUtil_::pathFileExists(GetDmpFileName(base, freeSlot))) ++freeSlot;
    for (int32_t j = freeSlot; j >= 1; --j)
        MoveFileExA(GetDmpFileName(base, j - 1).c_str(), GetDmpFileName(base, j).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

}  // namespace NMurLogger
