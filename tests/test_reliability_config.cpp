// Hostile configuration files, with fixed seeds, read by the configuration
// probe beside them: deep nesting, huge lines, binary bytes, unbalanced
// quotes and directives, alias loops. The probe must end, in time, with a
// well-formed report, and the diagnostic log must hold only encoded lines.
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
                                "AL:CHAIN", "y.log(NOLIMIT)", "z.log(0Mx0)", "AL:", "\"", "w.log(", "DEBUGGER"};
const char* const kLayouts[] = {"+Date -PID", "\"+Date", "-Date +TID +Func", ";", "\"a b\"", "+Level", "+", "-"};
const char* const kDirectives[] = {"!IFDEF X", "!IFNDEF Y", "!ELSE", "!ENDIF", "!IFDEF", "!IFNDEF", "!BOGUS", "!"};

std::string streamList(CRandom& random) {
    std::string list;
    for (int i = pick(random, 1, 4); i > 0; --i) list += std::string(list.empty() ? "" : ";") + oneOf(random, kStreams);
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

// Loops (direct, mutual, fanning out) and joins through "_" names.
std::string aliasFile(CRandom& random) {
    static const char* const kAliases[] = {
        "DIR_ sub",           "LOOP AL:LOOP2",     "LOOP2 AL:LOOP",        "SELF AL:SELF",
        "CHAIN AL:DIR_;AL:CHAIN2", "CHAIN2 AL:CHAIN;fan.log", "FAN AL:FAN;AL:FAN", "JUSTNAME",
        "   ",                "DIR_ AL:DIR_",      "MISSING_ AL:MISSING_", "WIDE AL:FAN;AL:FAN;AL:FAN"};
    std::string text;
    for (int line = pick(random, 0, 8); line > 0; --line)
        text += std::string(oneOf(random, kAliases)) + (chance(random, 80) ? "\n" : "\r\n");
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
    for (int run = 0; run < runs; ++run) {
        NTestSupport::CTempDir dir;
        const std::string exe = dir.file("Orvello.exe");
        ASSERT_TRUE(NTestSupport::copyFile(NTestSupport::windowsPath(CONFIG_PROBE_EXE), exe));
        const std::string conf = configurationFile(random);
        NTestSupport::writeFile(dir.file("MurLog.conf"), conf);
        NTestSupport::writeFile(dir.file("MurLog.defs"), definitionsFile(random));
        NTestSupport::writeFile(dir.file("MurLog.alias"), aliasFile(random));
        const std::string output = dir.file("probe.txt");

        const NTestSupport::CProcessResult result = NTestSupport::runProcess(
            "\"" + exe + "\" \"" + output + "\"", dir.path(), {{"MURLOG_LOGGER_LOG", "1"}}, 60000);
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

        const std::string diagnostics = NTestSupport::readFile(dir.file("logger.log"));
        ASSERT_FALSE(diagnostics.empty()) << "run " << run;
        size_t start = 0;
        for (size_t end; (end = diagnostics.find("\r\n", start)) != std::string::npos; start = end + 2) {
            std::string text;
            ASSERT_TRUE(NMurLogDecode::decodeLine(diagnostics.substr(start, end - start), text)) << "run " << run;
        }
        ASSERT_EQ(diagnostics.size(), start) << "run " << run;
    }
    EXPECT_GT(records, runs) << "the files should still give records";
}
