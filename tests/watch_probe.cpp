// Test helper for the configuration watcher and for reloads under load.
//   watch_probe watch OUT SECONDS
//     writes "RELOAD <generation> LEVEL <level of Orvello.Orvello>" whenever a
//     reload has run, then stops the watcher and writes "STOP <ms>".
//   watch_probe storm OUT THREADS RECORDS RELOADS
//     THREADS threads log RECORDS numbered records each through the "Orvello"
//     logger while the main thread reloads RELOADS times; writes "DONE".
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "murlog/LoggerManager.h"
#include "murlog/MurLog.h"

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

int watch(FILE* out, int seconds) {
    CLoggerManager& manager = CLoggerManager::instance();
    CLogger* logger = orvelloLogger();
    LONG seen = 0;
    const DWORD end = GetTickCount() + seconds * 1000;
    while (GetTickCount() < end) {
        const LONG generation = manager.reloadGeneration();
        if (generation != seen) {
            seen = generation;
            fprintf(out, "RELOAD %ld LEVEL %d\n", generation, static_cast<int>(logger->level));
            fflush(out);
        }
        Sleep(50);
    }
    const DWORD before = GetTickCount();
    manager.stopWatcher();
    fprintf(out, "STOP %lu\n", GetTickCount() - before);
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
    if (argc < 4) return 2;
    FILE* out = fopen(argv[2], "wb");
    if (!out) return 3;
    const std::string mode = argv[1];
    if (GetEnvironmentVariableA("WATCH_PROBE_EMULATE_ARCHIVE", NULL, 0))
        CLoggerManager::replaceAttributeAccess(&emulatedGetAttributes, &emulatedSetAttributes);
    int status = 2;
    if (mode == "watch") status = watch(out, atoi(argv[3]));
    if (mode == "storm" && argc >= 6) status = storm(out, atoi(argv[3]), atoi(argv[4]), atoi(argv[5]));
    fclose(out);
    return status;
}
