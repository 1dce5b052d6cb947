// Hostile configuration files, with fixed seeds, read by the configuration
// probe beside them: deep nesting, huge lines, binary bytes, unbalanced
// quotes and directives, alias loops and fan-outs, file names that reach the
// classic path limit beside a probe installed in a deep folder, and reloads.
// The probe must end, in time, with a well-formed report, and the diagnostic
// log must hold only encoded lines.
#include <windows.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogLineCodec.h"
#include "tests/support/TestSupport.h"

namespace {

typedef std::mt19937 CRandom;

int pick(CRandom& random, int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); }
bool chance(CRandom& random, int percent) { return pick(random, 0, 99) < percent; }

template <size_t N>
const char* oneOf(CRandom& random, const char* const (&words)[N]) {
    return words[pick(random, 0, static_cast<int>(N) - 1)];
}

// Bytes that random mutation may bring in. Colons and path separators stay
// out, so every file name the probe opens lies in its own folder: colons come
// only with the prefixes of the words below ("AL:", "ASM:", "MAILSLOT:").
char safeByte(CRandom& random) {
    for (;;) {
        const char c = static_cast<char>(pick(random, 1, 255));
        if (c != ':' && c != '\\' && c != '/') return c;
    }
}

std::string safeBytes(CRandom& random, size_t length) {
    std::string text;
    text.reserve(length);
    while (text.size() < length) text += safeByte(random);
    return text;
}

void mutate(CRandom& random, std::string& text) {
    for (int m = pick(random, 0, 6); m > 0; --m) {
        const size_t at = text.empty() ? 0 : static_cast<size_t>(pick(random, 0, static_cast<int>(text.size()) - 1));
        switch (pick(random, 0, 4)) {
        case 0: if (!text.empty() && text[at] != ':') text[at] = safeByte(random); break;
        case 1: text.insert(at, 1, chance(random, 50) ? '"' : safeByte(random)); break;
        case 2: if (!text.empty() && text[at] != ':') text.erase(at, 1); break;
        case 3: text.insert(at, text.substr(at, static_cast<size_t>(pick(random, 0, 40)))); break;
        default: text.insert(at, chance(random, 50) ? "\n" : "\r\n"); break;
        }
    }
}

const char* const kPatterns[] = {"Orvello.**#INFO", "-Orvello.WMIUtil", "**#DEBUG", "*.MurLog.*#WARN", "A#VERBOSE",
                                 "Orvello.*#FATAL", "**", "-**#", "#", "Orvello.VirtualMachine#DUMP", "*.*.*.*#13"};
const char* const kStreams[] = {"ASM:x", "app.log(1Mx2)", "AL:DIR_", "AL:LOOP", "AL:MISSING", "AL:SELF",
                                "\"quoted name.log\"", "x.log(3DAY,1M)", "MAILSLOT:nobody-listens", ".default",
                                "AL:CHAIN", "y.log(NOLIMIT)", "z.log(0Mx0)", "AL:", "\"", "w.log(", "DEBUGGER",
                                "AL:FAN"};
const char* const kLayouts[] = {"+Date -PID", "\"+Date", "-Date +TID +Func", ";", "\"a b\"", "+Level", "+", "-"};
const char* const kDirectives[] = {"!IFDEF X", "!IFNDEF Y", "!ELSE", "!ENDIF", "!IFDEF", "!IFNDEF", "!BOGUS", "!"};

// A relative file name whose path beside the probe (in a folder of
// `folderLength` characters) ends near the classic limit of 260, below or past it.
std::string nameNearThePathLimit(CRandom& random, size_t folderLength) {
    const int pathLength = pick(random, 250, 275);
    const int length = pathLength - static_cast<int>(folderLength) - 1;
    return std::string(static_cast<size_t>(length > 5 ? length - 4 : 1), 'n') + ".log";
}

// Stream lists of hostile lines see the probe's folder length through this.
size_t s_folderLength = 0;

std::string streamList(CRandom& random) {
    std::string list;
    for (int i = pick(random, 1, 4); i > 0; --i) {
        const std::string stream =
            chance(random, 15) ? nameNearThePathLimit(random, s_folderLength) : oneOf(random, kStreams);
        list += std::string(list.empty() ? "" : ";") + stream;
    }
    return list;
}

std::string configurationLine(CRandom& random) {
    std::string line = chance(random, 20) ? std::string(static_cast<size_t>(pick(random, 1, 4)), ' ') : "";
    for (int i = pick(random, 1, 3); i > 0; --i) line += std::string(i == 1 ? "" : ";") + oneOf(random, kPatterns);
    line += chance(random, 50) ? " " : "\t";
    line += streamList(random);
    if (chance(random, 50)) line += std::string(" ") + oneOf(random, kLayouts);
    if (chance(random, 10)) line += " extra tokens ; here";
    return line;
}

std::string nesting(CRandom& random) {
    const int depth = pick(random, 500, 20000);
    std::string text;
    for (int i = 0; i < depth; ++i) text += chance(random, 50) ? "!IFDEF X\n" : "!IFNDEF Y\n";
    text += configurationLine(random) + "\n";
    for (int i = pick(random, 0, depth); i > 0; --i) text += "!ENDIF\n";
    return text;
}

std::string configurationFile(CRandom& random) {
    std::string text;
    for (int line = pick(random, 1, 30); line > 0; --line) {
        const int roll = pick(random, 0, 99);
        if (roll < 45) text += configurationLine(random);
        else if (roll < 70) text += oneOf(random, kDirectives);
        else if (roll < 76) text += "; comment " + safeBytes(random, 10);
        else if (roll < 80) text += std::string(static_cast<size_t>(pick(random, 0, 8)), chance(random, 50) ? ' ' : '\t');
        else if (roll < 86) text += safeBytes(random, static_cast<size_t>(pick(random, 1, 200)));  // binary
        else if (roll < 90) text += "Orvello.** \"unbalanced " + streamList(random);
        else if (roll < 93) text += configurationLine(random) + safeBytes(random, static_cast<size_t>(pick(random, 100000, 1000000)));
        else if (roll < 96) text += nesting(random);
        else text += "Orvello.** " + std::string(static_cast<size_t>(pick(random, 1000, 50000)), ';');
        text += chance(random, 80) ? "\n" : "\r\n";
    }
    mutate(random, text);
    return text;
}

std::string definitionsFile(CRandom& random) {
    static const char* const kNames[] = {"X", "Y", "TRACE", " X ", "X Y", "\tY", "; X", "EnableMiniDump 0"};
    std::string text;
    for (int line = pick(random, 0, 6); line > 0; --line)
        text += std::string(oneOf(random, kNames)) + (chance(random, 80) ? "\n" : "\r\n");
    if (chance(random, 20)) text += safeBytes(random, static_cast<size_t>(pick(random, 1, 300)));
    mutate(random, text);
    return text;
}

// An alias of 4 to 10 references to itself: without a bound on expansion,
// ten passes would make up to 10^10 stream names of it.
std::string fanOutAlias(CRandom& random) {
    std::string text = "FAN ";
    for (int i = pick(random, 4, 10); i > 0; --i) text += std::string(text.size() > 4 ? ";" : "") + "AL:FAN";
    return text;
}

// Loops (direct, mutual, fanning out) and joins through "_" names.
std::string aliasFile(CRandom& random) {
    static const char* const kAliases[] = {
        "DIR_ sub",           "LOOP AL:LOOP2",     "LOOP2 AL:LOOP",        "SELF AL:SELF",
        "CHAIN AL:DIR_;AL:CHAIN2", "CHAIN2 AL:CHAIN;fan.log", "FAN AL:FAN;AL:FAN", "JUSTNAME",
        "   ",                "DIR_ AL:DIR_",      "MISSING_ AL:MISSING_", "WIDE AL:FAN;AL:FAN;AL:FAN"};
    std::string text;
    for (int line = pick(random, 0, 8); line > 0; --line) {
        const std::string alias = chance(random, 20) ? fanOutAlias(random) : oneOf(random, kAliases);
        text += alias + (chance(random, 80) ? "\n" : "\r\n");
    }
    mutate(random, text);
    return text;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) lines.push_back(line);
    return lines;
}

}  // namespace

TEST(ReliabilityConfiguration, HostileFilesBesideTheProbe) {
    CRandom random(1381);
    const int runs = 120;
    int records = 0;
    int boundsReached = 0, namesRefused = 0;  // what the files should reach now and then
    for (int run = 0; run < runs; ++run) {
        NTestSupport::CTempDir dir;
        // Some probes lie deep down: the folder, the program and logger.log
        // still fit, but many a file name beside them does not.
        const std::string folder = chance(random, 30)
                                       ? NTestSupport::makeFolderOfLength(dir.path(), static_cast<size_t>(pick(random, 150, 240)))
                                       : dir.path();
        s_folderLength = folder.size();
        const std::string exe = folder + "\\Orvello.exe";
        ASSERT_TRUE(NTestSupport::copyProgram(NTestSupport::windowsPath(CONFIG_PROBE_EXE), exe));
        const std::string conf = configurationFile(random);
        NTestSupport::writeFile(folder + "\\MurLog.conf", conf);
        NTestSupport::writeFile(folder + "\\MurLog.defs", definitionsFile(random));
        NTestSupport::writeFile(folder + "\\MurLog.alias", aliasFile(random));
        const std::string output = dir.file("probe.txt");
        const char* const mode = chance(random, 30) ? " reload" : "";

        const NTestSupport::CProcessResult result = NTestSupport::runProcess(
            "\"" + exe + "\" \"" + output + "\"" + mode, dir.path(), {{"MURLOG_LOGGER_LOG", "1"}}, 60000);
        ASSERT_TRUE(result.started) << "run " << run;
        ASSERT_FALSE(result.timedOut) << "run " << run;
        ASSERT_EQ(0u, result.exitCode) << "run " << run;

        size_t recordLines = 0;
        for (const std::string& line : linesOf(NTestSupport::readFile(output))) {
            const std::string kind = line.substr(0, line.find(' '));
            ASSERT_TRUE(kind == "DEFINE" || kind == "ALIAS" || kind == "RECORD" || kind == "LOGGER")
                << "run " << run << ": " << line.substr(0, 80);
            recordLines += kind == "RECORD";
        }
        // At most one record per line of the file (lines split by line feeds).
        ASSERT_LE(recordLines, linesOf(conf).size() + 1) << "run " << run;
        records += static_cast<int>(recordLines);

        const std::string diagnostics = NTestSupport::readFile(folder + "\\logger.log");
        ASSERT_FALSE(diagnostics.empty()) << "run " << run;
        size_t start = 0;
        for (size_t end; (end = diagnostics.find("\r\n", start)) != std::string::npos; start = end + 2) {
            std::string text;
            ASSERT_TRUE(NMurLogDecode::decodeLine(diagnostics.substr(start, end - start), text)) << "run " << run;
            boundsReached += text.find("ERROR: Alias expansion exceeds") != std::string::npos;
            namesRefused += text.find("CLogStream_file no filename.") != std::string::npos;
        }
        ASSERT_EQ(diagnostics.size(), start) << "run " << run;
    }
    EXPECT_GT(records, runs) << "the files should still give records";
    EXPECT_GT(boundsReached, 0);
    EXPECT_GT(namesRefused, 0);
}
