// Test helper for the configuration watcher and for reloads under load.
//   watch_probe watch OUT EVENTS
//     writes "RELOAD <generation> LEVEL <level of Orvello.Orvello>" whenever a
//     reload has run. The test's auto-reset events EVENTS "poll", "polled" and
//     "quit": on "poll" the watcher polls at once and the probe writes
//     "POLLED <generation> LEVEL <level>", then signals "polled"; on "quit" it
//     stops the watcher and writes "STOP <ms>".
//   watch_probe storm OUT THREADS RECORDS RELOADS
//     THREADS threads log RECORDS numbered records each through the "Orvello"
//     logger while the main thread reloads RELOADS times; writes "DONE".
//   watch_probe exitinreload OUT
//     holds the file mutex of held.log on another thread, lets the watcher
//     reload (whose stream notices then wait for that mutex), writes "EXIT"
//     and exits; every look of the watcher at a file after that appends
//     "LATE" to OUT.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "murlog/LogStream_file.h"
#include "murlog/LoggerManager.h"
#include "murlog/MurLog.h"
#include "murlog/ScopedHandle.h"

using namespace NMurLogger;

namespace {
const char s_murlogSourceFile[] = "watch_probe";

// Wine reports the archive attribute of every file as set and cannot clear
// it; the probe keeps it in a flag file "<name>.archive" instead.
DWORD WINAPI emulatedGetAttributes(LPCSTR path) {
    const DWORD real = GetFileAttributesA(path);
    if (real == INVALID_FILE_ATTRIBUTES) return real;
    const std::string flag = std::string(path) + ".archive";
    const bool archive = GetFileAttributesA(flag.c_str()) != INVALID_FILE_ATTRIBUTES;
    return (real & ~FILE_ATTRIBUTE_ARCHIVE) | (archive ? FILE_ATTRIBUTE_ARCHIVE : 0);
}

BOOL WINAPI emulatedSetAttributes(LPCSTR path, DWORD attributes) {
    const std::string flag = std::string(path) + ".archive";
    if (attributes & FILE_ATTRIBUTE_ARCHIVE) {
        FILE* file = fopen(flag.c_str(), "wb");
        if (file) fclose(file);
    } else {
        DeleteFileA(flag.c_str());
    }
    return TRUE;
}

CLogger* orvelloLogger() { return getFacilityLogger("Orvello", "", "watch_probe", 1, "", "", ""); }

CScopedHandle openEvent(const std::string& prefix, const char* name) {
    return CScopedHandle(OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, (prefix + name).c_str()));
}

void writeState(FILE* out, const char* what) {
    fprintf(out, "%s %ld LEVEL %d\n", what, CLoggerManager::instance().reloadGeneration(),
            static_cast<int>(orvelloLogger()->level));
    fflush(out);
}

int watch(FILE* out, const std::string& events) {
    CLoggerManager& manager = CLoggerManager::instance();
    const CScopedHandle poll = openEvent(events, "poll");
    const CScopedHandle polled = openEvent(events, "polled");
    const CScopedHandle quit = openEvent(events, "quit");
    if (!poll.valid() || !polled.valid() || !quit.valid()) return 4;
    const HANDLE wakers[2] = {quit.get(), poll.get()};
    LONG seen = 0;
    for (;;) {
        if (manager.reloadGeneration() != seen) {
            seen = manager.reloadGeneration();
            writeState(out, "RELOAD");
        }
        const DWORD woken = WaitForMultipleObjects(2, wakers, FALSE, 50);
        if (woken == WAIT_OBJECT_0 || woken == WAIT_FAILED) break;
        if (woken != WAIT_OBJECT_0 + 1) continue;
        writeState(out, manager.pollWatchedFilesNow(30000) ? "POLLED" : "NOT POLLED");
        SetEvent(polled.get());
    }
    const DWORD before = GetTickCount();
    manager.stopWatcher();
    fprintf(out, "STOP %lu\n", GetTickCount() - before);
    return 0;
}

// Plain storage: static objects with destructors may be gone when the late look comes.
char s_outputName[MAX_PATH];
volatile LONG s_exiting = 0;
HANDLE s_looked = NULL;

// Every file counts as watched (archive attribute clear); a look after the
// program began to exit is noted. The path is not read: it may be gone.
DWORD WINAPI lookingGetAttributes(LPCSTR path) {
    if (s_exiting) {
        const CScopedHandle file(CreateFileA(s_outputName, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                             NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL));
        DWORD written = 0;
        WriteFile(file.get(), "LATE\n", 5, &written, NULL);
    }
    SetEvent(s_looked);
    const DWORD real = GetFileAttributesA(path);
    return real == INVALID_FILE_ATTRIBUTES ? real : (real & ~FILE_ATTRIBUTE_ARCHIVE);
}

// Made before the logger manager (ahead of every facility row), so destroyed
// after it: a watcher that outlives the manager's destruction has a moment to
// show itself before the process ends.
struct CAfterTheManager {
    ~CAfterTheManager() {
        if (s_exiting) Sleep(1000);
    }
};
CAfterTheManager s_afterTheManager __attribute__((init_priority(101)));

// Holds the stream mutex of held.log for 3 s (longer than the stop wait).
DWORD WINAPI holdStreamMutex(void* held) {
    const CScopedHandle mutex(CreateMutexA(NULL, FALSE, CLogStream_file::makeFileMutexName("held.log").c_str()));
    if (WaitForSingleObject(mutex.get(), 10000) != WAIT_OBJECT_0) return 1;
    SetEvent(held);
    Sleep(3000);
    ReleaseMutex(mutex.get());
    return 0;
}

int exitInReload(FILE* out, const char* outputName) {
    lstrcpynA(s_outputName, outputName, sizeof s_outputName);
    const CScopedHandle looked(CreateEventA(NULL, FALSE, FALSE, NULL));
    const CScopedHandle held(CreateEventA(NULL, FALSE, FALSE, NULL));
    s_looked = looked.get();
    orvelloLogger();
    CLoggerManager::replaceAttributeAccess(&lookingGetAttributes, NULL);
    const CScopedHandle holder(CreateThread(NULL, 0, &holdStreamMutex, held.get(), 0, NULL));
    if (WaitForSingleObject(held.get(), 10000) != WAIT_OBJECT_0) return 4;
    CLoggerManager::instance().pollWatchedFilesNow(0);
    if (WaitForSingleObject(looked.get(), 10000) != WAIT_OBJECT_0) return 5;
    Sleep(500);  // the reload's stream notices now wait for the held mutex
    fprintf(out, "EXIT\n");
    fflush(out);
    InterlockedExchange(&s_exiting, 1);
    return 0;
}

struct CStormWorker {
    int index;
    int records;
};

DWORD WINAPI stormThread(void* parameter) {
    const CStormWorker* worker = static_cast<const CStormWorker*>(parameter);
    CLogger* logger = orvelloLogger();
    for (int n = 0; n < worker->records; ++n)
        MURLOG_LOG(logger, LOG_INFO, "stormThread", CLogFormat("T%d R%d") % worker->index % n);
    return 0;
}

int storm(FILE* out, int threads, int records, int reloads) {
    std::vector<CStormWorker> workers(threads);
    std::vector<HANDLE> handles;
    for (int t = 0; t < threads; ++t) {
        workers[t].index = t;
        workers[t].records = records;
        handles.push_back(CreateThread(NULL, 0, &stormThread, &workers[t], 0, NULL));
    }
    for (int r = 0; r < reloads; ++r) {
        CLoggerManager::instance().log_reload(std::string(), "storm", "watch_probe", 1);
        Sleep(5);
    }
    const DWORD result = WaitForMultipleObjects(threads, &handles[0], TRUE, 120000);
    for (HANDLE handle : handles) CloseHandle(handle);
    // Logging resumes after the last reload.
    MURLOG_LOG(orvelloLogger(), LOG_INFO, "storm", "after the storm");
    fprintf(out, result == WAIT_TIMEOUT ? "STUCK\n" : "DONE\n");
    return result == WAIT_TIMEOUT ? 1 : 0;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    FILE* out = fopen(argv[2], "wb");
    if (!out) return 3;
    const std::string mode = argv[1];
    if (GetEnvironmentVariableA("WATCH_PROBE_EMULATE_ARCHIVE", NULL, 0))
        CLoggerManager::replaceAttributeAccess(&emulatedGetAttributes, &emulatedSetAttributes);
    int status = 2;
    if (mode == "watch" && argc >= 4) status = watch(out, argv[3]);
    if (mode == "exitinreload") status = exitInReload(out, argv[2]);
    if (mode == "storm" && argc >= 6) status = storm(out, atoi(argv[3]), atoi(argv[4]), atoi(argv[5]));
    fclose(out);
    return status;
}
