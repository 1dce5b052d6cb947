// Definitions file: key and value lines, and the typed queries.
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "murlog/MurLogDefs.h"
#include "tests/support/TestSupport.h"

using NMurLogger::CMurLogDefs;
using NTestSupport::CTempDir;

namespace {

// The definitions read from a file with the given content.
CMurLogDefs::CDefinitions definitionsOf(const std::string& content) {
    // Everything is returned by value, so the map outlives both the temporary directory and the
    // CMurLogDefs object that filled it.
    CTempDir dir;
    NTestSupport::writeFile(dir.file("MurLog.defs"), content);
    CMurLogDefs defs;
    defs.Read(dir.file("MurLog.defs"));
    return defs.Definitions();
}

// A map with exactly one entry. Comparing whole maps also catches keys that should not have been
// read.
CMurLogDefs::CDefinitions one(const std::string& key, const std::string& value) {
    CMurLogDefs::CDefinitions definitions;
    definitions[key] = value;
    return definitions;
}

}  // namespace

// The key ends at the first blank, and the value runs from the next non-blank to the last one,
// keeping blanks inside it: "Key  a  b\t c" gives "a  b\t c". An equals sign does not separate,
// and a semicolon starts a comment even between quotes.
TEST(Defs, Lines) {
    const CMurLogDefs::CDefinitions none;
    struct CCase {
        const char* line;
        CMurLogDefs::CDefinitions expected;
    } const cases[] = {
        {"  EnableMiniDump \t \t 1  \t ; enables dumps", one("EnableMiniDump", "1")},
        {"  ; EnableMiniDump 1", none},
        {" \t \t ", none},
        {"", none},
        {"MiniDumpDir", one("MiniDumpDir", "")},
        {"MiniDumpDir   \t", one("MiniDumpDir", "")},
        {"MiniDumpDir \"C:\\Dump Files\"", one("MiniDumpDir", "\"C:\\Dump Files\"")},
        {"MiniDumpDir C:\\dumps  ;old", one("MiniDumpDir", "C:\\dumps")},
        {"MiniDumpDir \"C:\\a;b\"", one("MiniDumpDir", "\"C:\\a")},
        {"EnableMiniDump=1", one("EnableMiniDump=1", "")},
        {"Key = 1", one("Key", "= 1")},
        {"Key  a  b\t c", one("Key", "a  b\t c")},
        {"\tKey\tValue\t", one("Key", "Value")},
        // Only space and tab are blanks.
        {"Key\f 1", one("Key\f", "1")},
        {"Key 1\r \n", one("Key", "1\r")},
    };
    // In the last case a space parts the carriage return from the line feed. Only the space is
    // trimmed, so the value stays "1\r".
    for (const CCase& c : cases) {
        EXPECT_EQ(c.expected, definitionsOf(std::string(c.line) + "\n")) << "[" << c.line << "]";
    }
}

// Keys are case-sensitive, so "A" and "a" are two entries, and a later line replaces an earlier
// one: A ends as 2.
TEST(Defs, Files) {
    CMurLogDefs::CDefinitions expected;
    expected["A"] = "2";
    expected["a"] = "3";
    expected["B"] = "x y";
    struct CCase {
        const char* name;
        const char* content;
    } const cases[] = {
        {"line feeds", "A 1\na 3\n; comment\n\nB x y\nA 2\n"},
        {"carriage returns and line feeds", "A 1\r\na 3\r\n; comment\r\n\r\nB x y\r\nA 2\r\n"},
        {"last line without line end", "A 1\na 3\nB x y\nA 2"},
    };
    for (const CCase& c : cases) EXPECT_EQ(expected, definitionsOf(c.content)) << c.name;
}

// A read starts from nothing: A from the first file is gone after the second, and a file that
// cannot be found leaves no old values behind.
TEST(Defs, ReadReplacesAndMissingFileEmpties) {
    CTempDir dir;
    NTestSupport::writeFile(dir.file("first"), "A 1\nB 2\n");
    NTestSupport::writeFile(dir.file("second"), "B 3\n");
    CMurLogDefs defs;
    defs.Read(dir.file("first"));
    defs.Read(dir.file("second"));
    EXPECT_EQ(one("B", "3"), defs.Definitions());
    defs.Read(dir.file("missing"));
    EXPECT_TRUE(defs.Definitions().empty());
    EXPECT_EQ("", defs.GetValue("B"));
    EXPECT_EQ(7, defs.GetInteger("B", 7));
}

// Numbers follow C prefixes: 010 is 8, and 08 is 0 because octal parsing stops at the 8. Text
// after the digits is ignored, so 12abc is 12.
TEST(Defs, Conversions) {
    CTempDir dir;
    NTestSupport::writeFile(dir.file("MurLog.defs"),
                            "hex 0x10\nHEX 0X1f\noctal 010\neight 08\nnegative -3\nplus +5\n"
                            "trailing 12abc\nwords abc\nmax 2147483647\nmin -2147483648\n"
                            "over 2147483648\nunder -2147483649\nhuge 0x100000000\n"
                            "two 2\nzero 0\ntrue true\nyes yes\nempty\n"
                            "quoted \"C:\\Dump Files\\x\"\nhalfQuoted \"C:\\x\nplain dumps\n"
                            "long " + std::string(300, 'x') + "\n");
    CMurLogDefs defs;
    defs.Read(dir.file("MurLog.defs"));

    struct CInteger {
        const char* key;
        int32_t expected;
    } const integers[] = {
        {"hex", 16}, {"HEX", 31}, {"octal", 8}, {"eight", 0}, {"negative", -3}, {"plus", 5},
        {"trailing", 12}, {"words", 77}, {"max", INT32_MAX}, {"min", INT32_MIN}, {"over", 77},
        {"under", 77}, {"huge", 77}, {"empty", 77}, {"absent", 77},
    };
    // No parsed entry has the value 77, so 77 always means the default. 0x100000000 must give it
    // too, where cutting to 32 bits would give 0.
    for (const CInteger& c : integers) EXPECT_EQ(c.expected, defs.GetInteger(c.key, 77)) << c.key;

    // Asking with both defaults tells a parsed value from a fallback: -3 is true either way, while
    // the words "true" and "yes" are not numbers and return the default.
    struct CBoolean {
        const char* key;
        bool whenTrue;  // answer with the default true
        bool whenFalse;  // answer with the default false
    } const booleans[] = {
        {"two", true, true}, {"zero", false, false}, {"negative", true, true},
        {"true", true, false}, {"yes", true, false}, {"absent", true, false},
    };
    for (const CBoolean& c : booleans) {
        EXPECT_EQ(c.whenTrue, defs.GetBoolean(c.key, true)) << c.key;
        EXPECT_EQ(c.whenFalse, defs.GetBoolean(c.key, false)) << c.key;
    }

    // Quotes are removed only as a pair. An empty value and one of 300 characters, longer than
    // MAX_PATH, both give the default.
    struct CPath {
        const char* key;
        const char* expected;
    } const paths[] = {
        {"quoted", "C:\\Dump Files\\x"}, {"halfQuoted", "\"C:\\x"}, {"plain", "dumps"},
        {"empty", "default"}, {"absent", "default"}, {"long", "default"},
    };
    for (const CPath& c : paths) EXPECT_EQ(c.expected, defs.GetPathName(c.key, "default")) << c.key;
    // GetValue answers an absent key and a key without value alike, so callers cannot tell them
    // apart.
    EXPECT_EQ("", defs.GetValue("absent"));
    EXPECT_EQ("", defs.GetValue("empty"));
}
