// Growth curves against the size of the logging configuration: 10, 100, 1,000
// and 10,000 logger lines in MurLog.conf, in three kinds of file:
//   - plain: lines of facility patterns (inclusions, exclusions, levels, lines
//     of other processes) attaching file streams from a small shared set;
//   - aliases: the same lines with their stream lists written as aliases, one
//     per line, that refer to others five passes deep and sixteen wide;
//   - conditions: the same lines in nested !IFDEF/!IFNDEF/!ELSE blocks over
//     names of MurLog.defs, some four lines in ten taking effect.
// Two curves:
//   - config_start: process start to the entry point (the start probe, every
//     module linked, as Orvello.exe beside the generated files), the fastest
//     of 5 starts per round; its reference is the empty program;
//   - config_reload: one full log_reload in a running process (a copy of this
//     program beside the files, which reloads for 250 ms of processor time and
//     answers the processor time per reload as its exit code); its reference
//     is the reload of a configuration without lines.
// Every point and its reference take turns over 3 rounds; a point is the
// median of its rounds. About 2 minutes under Wine on an idle 2-core machine.
// "--write SERIES LINES FOLDER" writes one point's files, to look at by hand.
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/GrowthTable.h"
#include "murlog/LoggerManager.h"
#include "murlog/ScopedHandle.h"

using namespace NMurLogger;
using namespace NBench;

namespace {

const char kReloadSwitch[] = "--reload-child";
const char kWriteSwitch[] = "--write";
const int kSizes[] = {10, 100, 1000, 10000};
const int kSizeCount = 4;
const int kReloadBudgetMs = 250;  // processor time of the reloads of one child
const int kRounds = 3;
const int kStartsPerRound = 5;

enum ESeries { kPlain, kAliases, kConditions, kSeriesCount };
const char* const kSeriesNames[] = {"plain", "aliases", "conditions"};

// Facilities of the program (full names are "Orvello." and these).
const char* const kFacilities[] = {
    "Orvello",          "VirtualMachine",    "CPUINFO",           "SysUtil.FileUtil",
    "SysUtil.PathUtil", "WMIUtil",           "SysUtil.Threads",   "SysUtil.TimeUtil",
    "SysUtil.Misc",     "SysUtil.Exception", "SysUtil.securityutil", "SysUtil.DataRegion",
    "Profiler",         "MBLK",              "MurLog.TryCatch",   "MurLog._sysutil",
    "MurLog.MiniDump",  "MurLog.SymbolEngine", "MurLog.DbgHelpLib", "MurLog.MurLogDefs"};
const int kFacilityCount = sizeof kFacilities / sizeof kFacilities[0];
const char* const kLevels[] = {"DEBUG", "INFO", "WARN", "ERROR"};
const int kFiles = 8;   // app0.log .. app7.log
const int kTraces = 4;  // trace0.log .. trace3.log
const int kGroups = 16; // aliases T0 .. T15

std::string selfPath() {
    char path[MAX_PATH];
    GetModuleFileNameA(NULL, path, MAX_PATH);
    return path;
}

std::string directoryOf(const std::string& path) { return path.substr(0, path.find_last_of("\\/")); }

bool writeFile(const std::string& path, const std::string& text) {
    CScopedHandle file(CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL));
    DWORD written = 0;
    return file.valid() && WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, NULL) &&
           written == text.size();
}

// ---------------------------------------------------------------- configurations

// The patterns of line i: a facility, a subtree, all modules with an
// exclusion, another process's line, or the framework's modules.
std::string patternsOf(int i) {
    const std::string facility = kFacilities[i % kFacilityCount];
    const std::string level = kLevels[i % 4];
    switch (i % 5) {
        case 0: return "Orvello." + facility + "#" + level;
        case 1: return "Orvello.SysUtil.**#" + level + ";-Orvello.SysUtil.Misc";
        case 2: return "Orvello.*#" + level + ";-Orvello." + facility + ";-Orvello.WMIUtil";
        case 3: return "Helper" + std::to_string(i) + ".**#" + level;
        default: return "Orvello.MurLog.*#" + level + ";Orvello.Profiler#DEBUG";
    }
}

std::string plainStreamsOf(int i) {
    return "logs\\app" + std::to_string(i % kFiles) + ".log(4Mx4);logs\\trace" + std::to_string(i % kTraces) +
           ".log(1Mx2)";
}

std::string layoutOf(int i) { return i % 3 == 0 ? " +Date+Time" : i % 3 == 1 ? " -Pid+Function" : ""; }

// Line i with the aliases: most lines name their own alias S<i>, which leads
// through a group alias to the folder prefixes; every 50th names the alias of
// all groups.
std::string aliasStreamsOf(int i) { return i % 50 == 49 ? "AL:ALL" : "AL:S" + std::to_string(i); }

// S<i> -> T<g> -> LOG_ -> BASE_ -> ROOT_: five passes; ALL: sixteen T's.
std::string aliasFile(int lines) {
    std::string text = "ROOT_ logs\\\nBASE_ AL:ROOT_;\nLOG_ AL:BASE_;\n";
    std::string all;
    for (int g = 0; g < kGroups; ++g) {
        text += "T" + std::to_string(g) + " AL:LOG_;trace" + std::to_string(g % kTraces) + ".log(1Mx2)\n";
        all += (g ? ";AL:T" : "AL:T") + std::to_string(g);
    }
    text += "ALL " + all + "\n";
    for (int i = 0; i < lines; ++i)
        text += "S" + std::to_string(i) + " AL:LOG_;app" + std::to_string(i % kFiles) + ".log(4Mx4);AL:T" +
                std::to_string(i % kGroups) + "\n";
    return text;
}

std::string configLine(ESeries series, int i) {
    return patternsOf(i) + " " + (series == kAliases ? aliasStreamsOf(i) : plainStreamsOf(i)) + layoutOf(i) + "\n";
}

// Blocks of ten lines: an outer condition on a name defined for every other
// block, an inner one on a name defined for every third, with their !ELSE parts.
std::string conditionBlock(int first, int count) {
    const int block = first / 10;
    const std::string outer = (block % 2 ? "!IFNDEF FEATURE" : "!IFDEF FEATURE") + std::to_string(block);
    std::string text = outer + "\n";
    int i = first;
    const int end = first + count;
    text += "!IFNDEF QUIET" + std::to_string(block) + "\n";
    for (int n = 0; n < 5 && i < end; ++n) text += configLine(kConditions, i++);
    text += "!ELSE\n";
    for (int n = 0; n < 3 && i < end; ++n) text += configLine(kConditions, i++);
    text += "!ENDIF\n!ELSE\n";
    while (i < end) text += configLine(kConditions, i++);
    return text + "!ENDIF\n";
}

std::string defsFile(int lines) {
    std::string text = "EnableMiniDump 0\n";
    for (int block = 0; block * 10 < lines; ++block) {
        if (block % 2 == 0) text += "FEATURE" + std::to_string(block) + "\n";
        if (block % 3 == 0) text += "QUIET" + std::to_string(block) + "\n";
    }
    return text;
}

std::string configFile(ESeries series, int lines) {
    std::string text = "; generated: " + std::to_string(lines) + " lines, " + kSeriesNames[series] + "\n";
    for (int i = 0; i < lines; i += 10)
        text += series == kConditions ? conditionBlock(i, std::min(10, lines - i))
                                      : [&] {
                                            std::string part;
                                            for (int n = i; n < std::min(i + 10, lines); ++n)
                                                part += configLine(series, n);
                                            return part;
                                        }();
    return text;
}

// A folder with the three files, the log folder and the programs:
// Orvello.exe (the start probe) and reload.exe (this program).
struct CPoint {
    std::string folder;
    std::string probe;
    std::string reloader;
};

bool preparePoint(const std::string& folder, const std::string& conf, const std::string& defs,
                  const std::string& alias, CPoint& point) {
    CreateDirectoryA(folder.c_str(), NULL);
    CreateDirectoryA((folder + "\\logs").c_str(), NULL);
    point.folder = folder;
    point.probe = folder + "\\Orvello.exe";
    point.reloader = folder + "\\reload.exe";
    const std::string bench = directoryOf(selfPath());
    return writeFile(folder + "\\MurLog.conf", conf) && writeFile(folder + "\\MurLog.defs", defs) &&
           writeFile(folder + "\\MurLog.alias", alias) &&
           CopyFileA((bench + "\\start_probe.exe").c_str(), point.probe.c_str(), FALSE) &&
           CopyFileA(selfPath().c_str(), point.reloader.c_str(), FALSE);
}

bool preparePoint(const std::string& folder, ESeries series, int lines, CPoint& point) {
    return preparePoint(folder, configFile(series, lines), series == kConditions ? defsFile(lines) : defsFile(0),
                        series == kAliases ? aliasFile(lines) : aliasFile(0), point);
}

int writePoint(const std::string& seriesName, int lines, const std::string& folder) {
    for (int series = 0; series < kSeriesCount; ++series) {
        CPoint point;
        if (seriesName == kSeriesNames[series])
            return preparePoint(folder, static_cast<ESeries>(series), lines, point) ? 0 : 1;
    }
    return 2;
}

void removePoint(const CPoint& point) {
    removeFolder(point.folder + "\\logs");
    removeFolder(point.folder);
}

// ---------------------------------------------------------------- measuring

double median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The fastest of kStartsPerRound starts: the start's own work is the same each
// time, the rest of the machine is not.
double fastestStart(const std::string& program, const std::string& folder, int& serial) {
    double fastest = NAN;
    for (int i = 0; i < kStartsPerRound; ++i) {
        const double ms = startToEntry(
            program, folder, "bench_growth_config_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(serial++));
        if (ms >= 0 && !(ms >= fastest)) fastest = ms;
    }
    return fastest;
}

// Milliseconds of one reload in a copy of this program beside the files.
double reloadInChild(const CPoint& point) {
    std::string command = "\"" + point.reloader + "\" " + kReloadSwitch + " " + std::to_string(kReloadBudgetMs);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (!CreateProcessA(NULL, &command[0], NULL, NULL, FALSE, 0, NULL, point.folder.c_str(), &startup, &info))
        return NAN;
    CScopedHandle process(info.hProcess), thread(info.hThread);
    if (WaitForSingleObject(process.get(), 600000) != WAIT_OBJECT_0) return NAN;
    DWORD micros = 0;
    if (!GetExitCodeProcess(process.get(), &micros) || micros == 0 || micros >= 0x80000000u) return NAN;
    return micros / 1e3;
}

// Seconds this thread has run, in user and kernel mode.
double threadCpuSeconds() {
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
    const auto seconds = [](const FILETIME& time) {
        return ((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime) * 1e-7;
    };
    return seconds(kernel) + seconds(user);
}

// The child: the manager read the files at its start; one reload to settle,
// then reloads until they have used `budgetMs` of this thread's processor
// time (two at least). Exit code: processor time per reload in microseconds
// (0: failed). Processor time, not the clock: on a busy machine a reload of
// 10,000 lines is cut into many time slices, one of 100 lines hardly ever.
int reloadChild(int budgetMs) {
    CLoggerManager& manager = CLoggerManager::instance();
    const char kFunction[] = "bench_growth_config::reloadChild";
    manager.log_reload(std::string(), kFunction, "bench_growth_config", __LINE__);
    const double start = threadCpuSeconds();
    double used = 0;
    int count = 0;
    do {
        manager.log_reload(std::string(), kFunction, "bench_growth_config", __LINE__);
        ++count;
        used = threadCpuSeconds() - start;
    } while (used < budgetMs / 1e3 || count < 2);
    const double micros = used * 1e6 / count;
    return micros >= 1 ? static_cast<int>(micros) : 1;
}

struct CCurves {
    double start[kSeriesCount][kSizeCount];
    double reload[kSeriesCount][kSizeCount];
    double emptyStart[kSizeCount];   // the empty program, beside each size
    double emptyReload[kSizeCount];  // a configuration without lines, beside each size
};

// One size: every series and both references take turns over the rounds.
void measureSize(int s, const CPoint (&points)[kSeriesCount], const CPoint& reference,
                 const std::string& emptyProgram, CCurves& curves, int& serial) {
    std::vector<double> start[kSeriesCount], reload[kSeriesCount], emptyStart, emptyReload;
    for (int round = 0; round < kRounds; ++round) {
        for (int series = 0; series < kSeriesCount; ++series) {
            start[series].push_back(fastestStart(points[series].probe, points[series].folder, serial));
            emptyStart.push_back(fastestStart(emptyProgram, reference.folder, serial));
            reload[series].push_back(reloadInChild(points[series]));
            emptyReload.push_back(reloadInChild(reference));
        }
    }
    for (int series = 0; series < kSeriesCount; ++series) {
        curves.start[series][s] = median(start[series]);
        curves.reload[series][s] = median(reload[series]);
    }
    curves.emptyStart[s] = median(emptyStart);
    curves.emptyReload[s] = median(emptyReload);
}

std::vector<std::string> columns(const char* reference) {
    std::vector<std::string> names(1, "rows");
    for (int series = 0; series < kSeriesCount; ++series) names.push_back(kSeriesNames[series]);
    names.push_back(reference);
    return names;
}

// The verdict the aim states: time per line at the largest size against that
// at 100 lines.
void linearityNotes(CGrowthTable& table, const double (&curve)[kSeriesCount][kSizeCount]) {
    const int at100 = 1, largest = kSizeCount - 1;
    for (int series = 0; series < kSeriesCount; ++series) {
        const double* times = curve[series];
        table.note(linearityNote(std::string(kSeriesNames[series]) + ", time per line", kSizes[at100],
                                 times[at100] / kSizes[at100], kSizes[largest], times[largest] / kSizes[largest]));
    }
}

void printCurve(const char* name, const char* title, const char* reference,
                const double (&curve)[kSeriesCount][kSizeCount], const double (&references)[kSizeCount]) {
    CGrowthTable table(name, title, "configuration lines", "ms", columns(reference), CGrowthTable::kLogX);
    for (int s = 0; s < kSizeCount; ++s)
        table.row(kSizes[s], {curve[kPlain][s], curve[kAliases][s], curve[kConditions][s], references[s]});
    linearityNotes(table, curve);
}

void printCurves(const CCurves& curves) {
    printCurve("config_start", "Process start to the entry point against configuration lines", "empty_program",
               curves.start, curves.emptyStart);
    printCurve("config_reload", "One full log_reload against configuration lines", "no_lines", curves.reload,
               curves.emptyReload);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == kReloadSwitch) return reloadChild(atoi(argv[2]));
    if (argc == 5 && std::string(argv[1]) == kWriteSwitch) return writePoint(argv[2], atoi(argv[3]), argv[4]);

    printf("configuration size: start to the entry point and one full reload against the lines of MurLog.conf\n"
           "(median of %d rounds; start: fastest of %d per round, clock; reload: processor time per reload\n"
           "over %d ms of reloads per round)\n",
           kRounds, kStartsPerRound, kReloadBudgetMs);
    const std::string base = makeTempFolder("bench_growth_config");
    const std::string emptyProgram = base + "\\empty.exe";
    CopyFileA((directoryOf(selfPath()) + "\\start_empty.exe").c_str(), emptyProgram.c_str(), FALSE);
    CPoint reference;
    if (!preparePoint(base + "\\reference", "; no lines\n", defsFile(0), aliasFile(0), reference)) {
        printf("could not prepare %s\n", reference.folder.c_str());
        return 1;
    }
    CCurves curves = {};
    int serial = 0;
    for (int s = 0; s < kSizeCount; ++s) {
        CPoint points[kSeriesCount];
        bool ready = true;
        for (int series = 0; series < kSeriesCount; ++series) {
            const std::string folder = base + "\\" + kSeriesNames[series] + std::to_string(kSizes[s]);
            ready = preparePoint(folder, static_cast<ESeries>(series), kSizes[s], points[series]) && ready;
        }
        if (ready) {
            measureSize(s, points, reference, emptyProgram, curves, serial);
        } else {
            printf("could not prepare the files of %d lines\n", kSizes[s]);
            for (int series = 0; series < kSeriesCount; ++series)
                curves.start[series][s] = curves.reload[series][s] = NAN;
            curves.emptyStart[s] = curves.emptyReload[s] = NAN;
        }
        for (const CPoint& point : points) removePoint(point);
    }
    printCurves(curves);
    DeleteFileA(emptyProgram.c_str());
    removePoint(reference);
    removeFolder(base);
    return 0;
}
