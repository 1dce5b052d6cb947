// Stream base: stream mutexes, the scoped lock, the fall-back layout, notices.
#include <windows.h>

#include <aclapi.h>

#include <string>

#include <gtest/gtest.h>

#include "murlog/LogLayoutManager.h"
#include "murlog/LogStream.h"
#include "murlog/ScopedHandle.h"
#include "tests/support/TestSupport.h"

using namespace NMurLogger;
using NTestSupport::CRecordingStream;

namespace {

SYSTEMTIME sampleTime() {
    SYSTEMTIME time = {2014, 3, 5, 7, 9, 5, 2, 31};
    return time;
}

std::string uniqueName(const char* stem) {
    static LONG counter = 0;
    char buffer[128];
    _snprintf(buffer, sizeof buffer, "%s_%lu_%ld", stem, GetCurrentProcessId(),
              InterlockedIncrement(&counter));
    return buffer;
}

DWORD WINAPI takeAndEnd(LPVOID mutex) {
    WaitForSingleObject(static_cast<HANDLE>(mutex), INFINITE);
    return 0;  // ends while holding it: the mutex is abandoned
}

// The rights a handle was opened with (the kernel's object basic information).
ACCESS_MASK grantedAccess(HANDLE handle) {
    struct CBasicInformation {
        ULONG attributes;
        ACCESS_MASK grantedAccess;
        ULONG reserved[20];
    } information = {};
    typedef LONG(WINAPI * CQueryObject)(HANDLE, int, void*, ULONG, ULONG*);
    CQueryObject query = reinterpret_cast<CQueryObject>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
    if (!query || query(handle, 0, &information, sizeof information, NULL) < 0) return ~0u;
    return information.grantedAccess;
}

}  // namespace

TEST(StreamMutex, DefaultNameIsPerKindAndProcess) {
    CScopedHandle first, second, other;
    ASSERT_TRUE(openStreamMutex(first.slot(), "console", "f", "file", 1, NULL, false, true));
    ASSERT_TRUE(openStreamMutex(second.slot(), "console", "f", "file", 2, NULL, false, true));
    ASSERT_TRUE(openStreamMutex(other.slot(), "debugger", "f", "file", 3, NULL, false, true));

    char name[64];
    _snprintf(name, sizeof name, "LogMutex_console_%08x", static_cast<unsigned>(GetCurrentProcessId()));
    CScopedHandle byName(OpenMutexA(SYNCHRONIZE, FALSE, name));
    EXPECT_TRUE(byName.valid()) << name;

    // One mutex per kind: the second console handle is held while the first
    // is owned by another thread.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(first.get(), 0));
    struct CProbe {
        static DWORD WINAPI run(LPVOID handle) {
            return WaitForSingleObject(static_cast<HANDLE>(handle), 0);
        }
    };
    CScopedHandle probeSame(CreateThread(NULL, 0, &CProbe::run, second.get(), 0, NULL));
    CScopedHandle probeOther(CreateThread(NULL, 0, &CProbe::run, other.get(), 0, NULL));
    WaitForSingleObject(probeSame.get(), INFINITE);
    WaitForSingleObject(probeOther.get(), INFINITE);
    DWORD same = 0, different = 0;
    GetExitCodeThread(probeSame.get(), &same);
    GetExitCodeThread(probeOther.get(), &different);
    EXPECT_EQ(WAIT_TIMEOUT, same);
    EXPECT_EQ(WAIT_OBJECT_0, different);  // that thread ends owning it: abandoned, harmless
    ReleaseMutex(first.get());
}

TEST(StreamMutex, ReopeningClosesTheOldHandle) {
    CScopedHandle mutex;
    const std::string a = uniqueName("StreamMutexA"), b = uniqueName("StreamMutexB");
    ASSERT_TRUE(openStreamMutex(mutex.slot(), "file", "f", "x", 1, a.c_str(), false, true));
    ASSERT_TRUE(openStreamMutex(mutex.slot(), "file", "f", "x", 1, b.c_str(), false, true));
    // The first name has no handle left, so the object is gone.
    CScopedHandle gone(OpenMutexA(SYNCHRONIZE, FALSE, a.c_str()));
    EXPECT_FALSE(gone.valid());
}

TEST(StreamMutex, MachineWideAsksForWaitAndReleaseOnly) {
    CScopedHandle mutex;
    const std::string name = "Global\\" + uniqueName("StreamMutexGlobal");
    ASSERT_TRUE(openStreamMutex(mutex.slot(), "file", "f", "x", 1, name.c_str(), true, true));
    EXPECT_EQ(static_cast<ACCESS_MASK>(SYNCHRONIZE | MUTEX_MODIFY_STATE), grantedAccess(mutex.get()));
    {
        CLogStreamLock lock(mutex.slot(), "file", "f", "x", 1, true, name.c_str());
        EXPECT_TRUE(lock.isLocked());
    }

    // The object's DACL: one entry, the world, wait and release only. (The
    // owner may always read the descriptor.)
    CScopedHandle reader(OpenMutexA(READ_CONTROL, FALSE, name.c_str()));
    ASSERT_TRUE(reader.valid());
    PACL dacl = NULL;
    PSECURITY_DESCRIPTOR descriptor = NULL;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              GetSecurityInfo(reader.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, NULL, NULL,
                              &dacl, NULL, &descriptor));
    ASSERT_TRUE(dacl != NULL);
    ASSERT_EQ(1u, dacl->AceCount);
    ACCESS_ALLOWED_ACE* ace = NULL;
    ASSERT_TRUE(GetAce(dacl, 0, reinterpret_cast<void**>(&ace)));
    EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, ace->Header.AceType);
    EXPECT_EQ(static_cast<ACCESS_MASK>(SYNCHRONIZE | MUTEX_MODIFY_STATE), ace->Mask);
    SID_IDENTIFIER_AUTHORITY worldAuthority = {SECURITY_WORLD_SID_AUTHORITY};
    PSID world = NULL;
    ASSERT_TRUE(AllocateAndInitializeSid(&worldAuthority, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0,
                                         &world));
    EXPECT_TRUE(EqualSid(world, &ace->SidStart));
    FreeSid(world);
    LocalFree(descriptor);

    // A second open of the same name shares the object.
    CScopedHandle shared;
    ASSERT_TRUE(openStreamMutex(shared.slot(), "file", "f", "x", 1, name.c_str(), true, true));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
}

TEST(StreamLock, NullHandleIsNotLocked) {
    HANDLE none = NULL;
    CLogStreamLock lock(&none, "console", "f", "x", 1, true, NULL);
    EXPECT_FALSE(lock.isLocked());
}

TEST(StreamLock, AbandonedMutexIsTaken) {
    CScopedHandle mutex;
    ASSERT_TRUE(openStreamMutex(mutex.slot(), "console", "f", "x", 1, "", false, true));
    CScopedHandle thread(CreateThread(NULL, 0, &takeAndEnd, mutex.get(), 0, NULL));
    WaitForSingleObject(thread.get(), INFINITE);
    {
        CLogStreamLock lock(mutex.slot(), "console", "f", "x", 1, true, NULL);
        EXPECT_TRUE(lock.isLocked());
    }
    // Released exactly once: another thread can take it now.
    struct CProbe {
        static DWORD WINAPI run(LPVOID handle) {
            const DWORD wait = WaitForSingleObject(static_cast<HANDLE>(handle), 0);
            if (wait == WAIT_OBJECT_0) ReleaseMutex(static_cast<HANDLE>(handle));
            return wait;
        }
    };
    CScopedHandle probe(CreateThread(NULL, 0, &CProbe::run, mutex.get(), 0, NULL));
    WaitForSingleObject(probe.get(), INFINITE);
    DWORD wait = 0;
    GetExitCodeThread(probe.get(), &wait);
    EXPECT_EQ(WAIT_OBJECT_0, wait);
}

TEST(StreamLock, ReentrantForTheHoldingThread) {
    CScopedHandle mutex;
    ASSERT_TRUE(openStreamMutex(mutex.slot(), "file", "f", "x", 1, "", false, true));
    {
        CLogStreamLock outer(mutex.slot(), "file", "f", "x", 1, true, "a.log");
        CLogStreamLock inner(mutex.slot(), "file", "f", "x", 1, true, "a.log");
        EXPECT_TRUE(outer.isLocked());
        EXPECT_TRUE(inner.isLocked());
    }
    struct CProbe {
        static DWORD WINAPI run(LPVOID handle) {
            const DWORD wait = WaitForSingleObject(static_cast<HANDLE>(handle), 0);
            if (wait == WAIT_OBJECT_0) ReleaseMutex(static_cast<HANDLE>(handle));
            return wait;
        }
    };
    CScopedHandle probe(CreateThread(NULL, 0, &CProbe::run, mutex.get(), 0, NULL));
    WaitForSingleObject(probe.get(), INFINITE);
    DWORD wait = 0;
    GetExitCodeThread(probe.get(), &wait);
    EXPECT_EQ(WAIT_OBJECT_0, wait);
}

TEST(LayoutLine, GivenLineIsKeptAndEmptyLineGetsTheFixedLayout) {
    const CRecordOptions none;
    EXPECT_EQ("given\r\n", layoutLine("given\r\n", "console", sampleTime(), "P.F", 12, 34, "fn",
                                      "src", 9, LOG_WARN, "text", none));
    std::string expected;
    formatFixedLineWithoutDate(expected, sampleTime(), "P.F", 12, 34, LOG_WARN, "text");
    EXPECT_EQ("09:05:02.031 12/34     WARN  P.F: text\r\n", expected);
    EXPECT_EQ(expected, layoutLine("", "console", sampleTime(), "P.F", 12, 34, "fn", "src", 9,
                                   LOG_WARN, "text", none));
}

TEST(StreamNotice, GoesThroughTheStreamsOwnWrite) {
    CRecordingStream stream;
    writeStreamNotice(stream, "hello notice", "Creator::fn", "creator", 77);
    const std::vector<NTestSupport::CRecord> records = stream.records();
    ASSERT_EQ(1u, records.size());
    const NTestSupport::CRecord& r = records[0];
    EXPECT_EQ("", r.line);
    EXPECT_EQ("LOGGER", r.facility);
    EXPECT_EQ("Creator::fn", r.function);
    EXPECT_EQ("creator", r.file);
    EXPECT_EQ(77, r.sourceLine);
    EXPECT_EQ(LOG_INFO, r.level);
    EXPECT_EQ("hello notice", r.message);
    EXPECT_EQ(GetCurrentProcessId(), r.processId);
    EXPECT_EQ(GetCurrentThreadId(), r.threadId);
}
