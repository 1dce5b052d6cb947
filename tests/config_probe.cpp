// Test helper: started from a folder with configuration files beside it,
// writes what the logger manager made of them to the file named by argv[1]:
// defined names, aliases, records, and every logger with its stream groups.
// With "reload" as argv[2] it first reloads (as the watcher would) and logs
// one INFO line "after the reload" through the "Orvello" logger.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "murlog/LogLayoutManager.h"
#include "murlog/LoggerManager.h"
#include "murlog/MurLog.h"

using namespace NMurLogger;

namespace {
volatile bool s_reloading = false;
}  // namespace

// A layout plug-in of this program ("DLL:Orvello.exe:throwingLayout:<when>"
// in the copy named Orvello.exe) that fails inside the configuration with
// std::bad_alloc: "always", or "reload" only during the probe's reload.
extern "C" __declspec(dllexport) void* throwingLayout(const char* when) {
    if (strcmp(when, "always") == 0 || (strcmp(when, "reload") == 0 && s_reloading))
        throw std::bad_alloc();
    return new CLogLayoutManagerImpl();
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    FILE* out = fopen(argv[1], "wb");
    if (!out) return 3;
    CLoggerManager& manager = CLoggerManager::instance();
    if (argc > 2 && strcmp(argv[2], "reload") == 0) {
        s_reloading = true;
        manager.log_reload(std::string(), "config_probe", "config_probe", 1);
        s_reloading = false;
        const char s_murlogSourceFile[] = "config_probe";
        MURLOG_LOG(getFacilityLogger("Orvello", "", "config_probe", 1, "", "", ""), LOG_INFO, "main",
                   "after the reload");
    }
    for (const std::string& name : manager.definedNames()) fprintf(out, "DEFINE %s\n", name.c_str());
    for (const auto& alias : manager.aliases())
        fprintf(out, "ALIAS %s=%s\n", alias.first.c_str(), alias.second.c_str());
    for (const auto& record : manager.recordsSnapshot()) {
        fprintf(out, "RECORD %s|%s|", record->streamSpec.c_str(), record->layoutSpec.c_str());
        for (size_t i = 0; i < record->patterns.size(); ++i) {
            const CLoggerImplConfig::CFacilityPattern& p = record->patterns[i];
            fprintf(out, "%s%s%s#%d", i ? "," : "", p.include ? "" : "-",
                    p.matcher->patternText.c_str(), p.level);
        }
        fprintf(out, "\n");
    }
    std::map<const CLogStream*, std::string> names;
    for (const auto& entry : manager.streamCacheSnapshot())
        if (entry.second) names[entry.second.get()] = entry.first;
    for (const auto& entry : manager.registrySnapshot()) {
        const CLoggerImpl& logger = *entry.second;
        if (logger.streamGroups.empty() && logger.level == LOG_DISABLED) continue;
        fprintf(out, "LOGGER %s %d", logger.fullName.c_str(), static_cast<int>(logger.level));
        for (const CStreamGroup& group : logger.streamGroups) {
            fprintf(out, " %d:", static_cast<int>(group.layout->getLevel()));
            for (size_t i = 0; i < group.streams.size(); ++i)
                fprintf(out, "%s%s", i ? "," : "", names[group.streams[i].get()].c_str());
        }
        fprintf(out, "\n");
    }
    fclose(out);
    return 0;
}
