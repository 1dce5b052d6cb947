// Layout of a log line: the general line, the fixed layouts, configure and presets.
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "murlog/LogLayoutManager.h"
#include "murlog/LogStream.h"
#include "murlog/LoggerManager.h"

using namespace NMurLogger;

namespace {

// SYSTEMTIME lists its fields as year, month, day of week, day, hour, minute, second,
// milliseconds, so the 5 after the month is Friday and the 7 is the day. The layouts print this as
// 2014/03/07 09:05:02.031, which exercises the zero padding of month, day, hour, minute, second
// and milliseconds.
SYSTEMTIME sampleTime() {
    SYSTEMTIME time = {2014, 3, 5, 7, 9, 5, 2, 31};
    return time;
}

enum EFlagSet { PRESET_0, PRESET_1, PRESET_2, ALL_OFF, SOURCE_ONLY, FUNCTION_ONLY, BOTH_SOURCES };

// Brings a layout to the named state whatever its flags were before: the presets set the flags
// themselves, and the single-field sets clear each flag first, because a new CLogLayoutManagerImpl
// starts with several switched on.
void applyFlagSet(CLogLayoutManager& layout, EFlagSet set) {
    switch (set) {
    case PRESET_0: layout.applyPreset(0); break;
    case PRESET_1: layout.applyPreset(1); break;
    case PRESET_2: layout.applyPreset(2); break;
    // Even with no flag set the level and the colon remain, so LOG_DUMP gives "DUMP : " and the
    // line end, without the text.
    case ALL_OFF:
        for (int i = 0; i < LAYOUT_FLAG_COUNT; ++i) layout.clearFlag(i);
        break;
    case SOURCE_ONLY:
        for (int i = 0; i < LAYOUT_FLAG_COUNT; ++i) layout.clearFlag(i);
        // The message is switched on here but not in FUNCTION_ONLY. The expected lines therefore
        // differ in two ways: "INFO : msg[src(42)]" against "INFO : [NS::Fn]".
        layout.setFlag(LAYOUT_LINENUM);
        layout.setFlag(LAYOUT_MESSAGE);
        break;
    case FUNCTION_ONLY:
        for (int i = 0; i < LAYOUT_FLAG_COUNT; ++i) layout.clearFlag(i);
        layout.setFlag(LAYOUT_FUNCTION);
        break;
    case BOTH_SOURCES:
        // The preset has to come first, since it clears the function and line number flags; called
        // last it would undo the two setFlag calls.
        layout.applyPreset(1);
        layout.setFlag(LAYOUT_FUNCTION);
        layout.setFlag(LAYOUT_LINENUM);
        break;
    }
}

// Formats one record with a new layout, so that no flag carries over from one table row to the
// next. The facility, function, file and source line are fixed; the rows vary what is passed in.
// It also checks for each row that the returned length is the length of the line.
std::string generalLine(EFlagSet set, int32_t level, DWORD pid, DWORD tid, const char* text,
                        const CRecordOptions& options = CRecordOptions()) {
    CLogLayoutManagerImpl layout;
    applyFlagSet(layout, set);
    // Old content shows that format replaces the line: if it appended, the result would begin with
    // "stale" and no row would match.
    std::string line = "stale";
    const size_t length =
        layout.format(line, sampleTime(), "Orvello.VirtualMachine", pid, tid, "NS::Fn", "src", 42,
                      level, text, options);
    EXPECT_EQ(line.size(), length);
    return line;
}

CRecordOptions offset(const char* text) { return CRecordOptions(1, std::string("toff://") + text); }

// Holds the manager's lock until the end of the scope. The Configure tests declare it first, so it
// is held during each configure call and released after the layouts and streams declared later are
// gone.
struct CStreamsLock {
    CStreamsLock() : lock(CLoggerManager::instance()) {}
    CManagerLock lock;
};

// A plug-in style layout manager whose preset leaves the flags alone.
class CKeepFlagsLayout : public CLogLayoutManager {
public:
    // Only counts the calls. Because no flag is touched, what configure read from the words is
    // still visible afterwards, unlike with CLogLayoutManagerImpl.
    void applyPreset(int) override { ++presets; }
    int presets = 0;
};

}  // namespace

// The process and thread pair fills ten columns when it is short: "12/34" is followed by five
// blanks and "1/2" by seven. A longer pair is not cut but pushes the rest of the line to the
// right, with one blank after it.
TEST(GeneralLine, TableOfRecords) {
    const std::string name = "Orvello.VirtualMachine";
    const struct {
        EFlagSet flags;
        int32_t level;
        DWORD pid, tid;
        // An offset is printed when it is a sign with up to three digits and no leading zero:
        // "+9", "+120" and a lone "-" appear in brackets after the time, while "+09", "+1234", "9"
        // and "+1a" leave no trace. Entries without the prefix are passed over, and with the time
        // switched off the offset vanishes too.
        CRecordOptions options;
        const char* expected;
    } cases[] = {
        {PRESET_0, LOG_WARN, 12, 34, {},
         "2014/03/07 09:05:02.031 12/34     WARN  Orvello.VirtualMachine: msg\r\n"},
        {PRESET_0, LOG_FATAL, 12, 34, {},
         "2014/03/07 09:05:02.031 12/34     FATAL Orvello.VirtualMachine: msg\r\n"},
        {PRESET_0, 6, 12, 34, {},  // unknown levels print as DEBUG
         "2014/03/07 09:05:02.031 12/34     DEBUG Orvello.VirtualMachine: msg\r\n"},
        {PRESET_0, LOG_INFO, 1234, 567890, {},  // 11 characters: one blank follows
         "2014/03/07 09:05:02.031 1234/567890 INFO  Orvello.VirtualMachine: msg\r\n"},
        {PRESET_0, LOG_INFO, 123456, 7890123, {},
         "2014/03/07 09:05:02.031 123456/7890123 INFO  Orvello.VirtualMachine: msg\r\n"},
        {PRESET_1, LOG_INFO, 12, 34, {},
         "09:05:02.031 12/34     INFO  Orvello.VirtualMachine: msg\r\n"},
        {PRESET_2, LOG_ERROR, 12, 34, {},
         "2014/03/07 09:05:02.031 12/34     ERROR Orvello.VirtualMachine: \r\n"},
        {ALL_OFF, LOG_DUMP, 12, 34, {}, "DUMP : \r\n"},
        {SOURCE_ONLY, LOG_INFO, 12, 34, {}, "INFO : msg[src(42)]\r\n"},
        {FUNCTION_ONLY, LOG_INFO, 12, 34, {}, "INFO : [NS::Fn]\r\n"},
        {BOTH_SOURCES, LOG_INFO, 12, 34, {},
         "09:05:02.031 12/34     INFO  Orvello.VirtualMachine: msg[src(42):NS::Fn]\r\n"},
        // Time offsets: shown, never applied; malformed ones are dropped.
        {PRESET_1, LOG_INFO, 1, 2, offset("+9"),
         "09:05:02.031(+9) 1/2       INFO  Orvello.VirtualMachine: msg\r\n"},
        {PRESET_1, LOG_INFO, 1, 2, offset("-"),
         "09:05:02.031(-) 1/2       INFO  Orvello.VirtualMachine: msg\r\n"},
        {PRESET_1, LOG_INFO, 1, 2, offset("+120"),
         "09:05:02.031(+120) 1/2       INFO  Orvello.VirtualMachine: msg\r\n"},
        {PRESET_1, LOG_INFO, 1, 2, offset("+09"),
         "09:05:02.031 1/2       INFO  Orvello.VirtualMachine: msg\r\n"},
        {PRESET_1, LOG_INFO, 1, 2, offset("+1234"),
         "09:05:02.031 1/2       INFO  Orvello.VirtualMachine: msg\r\n"},
        {PRESET_1, LOG_INFO, 1, 2, offset("9"),
         "09:05:02.031 1/2       INFO  Orvello.VirtualMachine: msg\r\n"},
        {PRESET_1, LOG_INFO, 1, 2, offset("+1a"),
         "09:05:02.031 1/2       INFO  Orvello.VirtualMachine: msg\r\n"},
        {PRESET_1, LOG_INFO, 1, 2, offset(""),
         "09:05:02.031 1/2       INFO  Orvello.VirtualMachine: msg\r\n"},
        {PRESET_1, LOG_INFO, 1, 2, {"other", "toff://-5", "toff://+7"},
         "09:05:02.031(-5) 1/2       INFO  Orvello.VirtualMachine: msg\r\n"},
        {PRESET_1, LOG_INFO, 1, 2, {"toff://+09", "toff://+7"},  // only the first counts
         "09:05:02.031 1/2       INFO  Orvello.VirtualMachine: msg\r\n"},
        {ALL_OFF, LOG_INFO, 1, 2, offset("+9"), "INFO : \r\n"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(cases[i].expected,
                  generalLine(cases[i].flags, cases[i].level, cases[i].pid, cases[i].tid, "msg",
                              cases[i].options))
            << "case " << i;
}

TEST(GeneralLine, DefaultsAndLongMessage) {
    CLogLayoutManagerImpl layout;
    // The array follows the flag indexes: date first, time second, then two more, function, line
    // number and message. The other expected arrays here use the same order.
    const bool expected[LAYOUT_FLAG_COUNT] = {true, true, true, true, false, false, true};
    for (int i = 0; i < LAYOUT_FLAG_COUNT; ++i) EXPECT_EQ(expected[i], layout.flags[i]) << i;

    // The general line takes a message of any length tried here in full; the fixed layouts cut the
    // same 5000 characters to 1024.
    const std::string text(5000, 'x');
    const std::string line = generalLine(PRESET_0, LOG_INFO, 12, 34, text.c_str());
    EXPECT_EQ("2014/03/07 09:05:02.031 12/34     INFO  Orvello.VirtualMachine: " + text + "\r\n", line);
}

TEST(BaseLayout, FormatLeavesTheLineAndFlagsIgnoreBadIndexes) {
    CLogLayoutManager base;
    std::string line = "untouched";
    // The base class writes nothing and reports 0, leaving the line as it was. That differs from a
    // failed format in CLogLayoutManagerImpl, which empties the line.
    EXPECT_EQ(0u, base.format(line, sampleTime(), "a", 1, 2, "f", "s", 3, LOG_INFO, "t",
                              CRecordOptions()));
    EXPECT_EQ("untouched", line);
    // One index below the range, the first one past it and one far beyond. Each must be ignored,
    // as a write through it would land outside the flags array.
    base.setFlag(-1);
    base.setFlag(LAYOUT_FLAG_COUNT);
    base.clearFlag(99);
    for (int i = 0; i < LAYOUT_FLAG_COUNT; ++i) EXPECT_FALSE(base.flags[i]);
}

// Kind 1 drops the date and kind 2 the message. Kinds that are not known, such as 7 and -1, behave
// like kind 0.
TEST(Presets, FlagsPerKind) {
    const struct {
        int kind;
        bool date, message;
    } cases[] = {{0, true, true}, {1, false, true}, {2, true, false}, {7, true, true}, {-1, true, true}};
    for (const auto& c : cases) {
        CLogLayoutManagerImpl layout;
        // These three calls move the flags away from what each preset should leave, so the test
        // proves that a preset switches the time on and the function and line number off, instead
        // of merely finding them so.
        layout.clearFlag(LAYOUT_TIME);
        layout.setFlag(LAYOUT_FUNCTION);
        layout.setFlag(LAYOUT_LINENUM);
        layout.applyPreset(c.kind);
        const bool expected[LAYOUT_FLAG_COUNT] = {c.date, true, true, true, false, false, c.message};
        for (int i = 0; i < LAYOUT_FLAG_COUNT; ++i)
            EXPECT_EQ(expected[i], layout.flags[i]) << "kind " << c.kind << " flag " << i;
    }
}

// The fixed layouts take no flags: they print the same columns as the general line, with or
// without the date. An empty name leaves just the colon after the level.
TEST(FixedLayout, WithAndWithoutDate) {
    const struct {
        bool withDate;
        DWORD pid, tid;
        const char* name;
        const char* expected;
    } cases[] = {
        {true, 12, 34, "P.F", "2014/03/07 09:05:02.031 12/34     WARN  P.F: text\r\n"},
        {true, 1, 2, "P.F", "2014/03/07 09:05:02.031 1/2       WARN  P.F: text\r\n"},
        {true, 12345, 678901, "P.F", "2014/03/07 09:05:02.031 12345/678901 WARN  P.F: text\r\n"},
        {false, 12, 34, "P.F", "09:05:02.031 12/34     WARN  P.F: text\r\n"},
        {false, 1234, 567890, "P.F", "09:05:02.031 1234/567890 WARN  P.F: text\r\n"},
        {false, 12, 34, "", "09:05:02.031 12/34     WARN  : text\r\n"},
    };
    for (const auto& c : cases) {
        std::string line = "stale";
        const size_t length =
            c.withDate ? formatFixedLineWithDate(line, sampleTime(), c.name, c.pid, c.tid, LOG_WARN, "text")
                       : formatFixedLineWithoutDate(line, sampleTime(), c.name, c.pid, c.tid, LOG_WARN,
                                                    "text");
        EXPECT_EQ(c.expected, line);
        EXPECT_EQ(line.size(), length);
    }
}

TEST(FixedLayout, LongMessageIsCutAndLongNamesGrowTheLine) {
    const std::string text(5000, 'm');
    std::string line;
    // Only the message is cut, to its first 1024 characters, and the line end still follows it.
    // Both functions write into the same string without clearing it in between, so each call has
    // to replace the previous result.
    formatFixedLineWithDate(line, sampleTime(), "P.F", 12, 34, LOG_INFO, text.c_str());
    EXPECT_EQ("2014/03/07 09:05:02.031 12/34     INFO  P.F: " + text.substr(0, 1024) + "\r\n", line);
    formatFixedLineWithoutDate(line, sampleTime(), "P.F", 12, 34, LOG_INFO, text.c_str());
    EXPECT_EQ("09:05:02.031 12/34     INFO  P.F: " + text.substr(0, 1024) + "\r\n", line);

    // A full name longer than the first buffer forces the doubling.
    const std::string name(3000, 'n');
    // The name is not subject to the message limit. The length is 29 for time, ids and level, 3000
    // for the name, 2 for the colon and blank, 5 for "short" and 2 for the line end: 3038.
    const size_t length =
        formatFixedLineWithoutDate(line, sampleTime(), name.c_str(), 12, 34, LOG_INFO, "short");
    EXPECT_EQ("09:05:02.031 12/34     INFO  " + name + ": short\r\n", line);
    EXPECT_EQ(line.size(), length);
    formatFixedLineWithDate(line, sampleTime(), name.c_str(), 12, 34, LOG_INFO, text.c_str());
    EXPECT_EQ("2014/03/07 09:05:02.031 12/34     INFO  " + name + ": " + text.substr(0, 1024) + "\r\n",
              line);
    // The line must end where the text ends; a zero in it would mean that unused buffer bytes or
    // the terminator had been copied along.
    EXPECT_EQ(std::string::npos, line.find('\0'));
}

TEST(UnreadableText, GivesAnEmptyLine) {
    // Address 16 lies in the lowest part of the address space, which Windows does not map for a
    // process, so reading the text raises an access violation. The formatters must turn that into
    // length 0 and an empty line, not let it reach the caller or leave the old content.
    const char* unreadable = reinterpret_cast<const char*>(static_cast<uintptr_t>(16));
    std::string line = "stale";
    CLogLayoutManagerImpl layout;
    EXPECT_EQ(0u, layout.format(line, sampleTime(), "P.F", 1, 2, "f", "s", 3, LOG_INFO, unreadable,
                                CRecordOptions()));
    EXPECT_EQ("", line);
    line = "stale";
    EXPECT_EQ(0u, formatFixedLineWithDate(line, sampleTime(), "P.F", 1, 2, LOG_INFO, unreadable));
    EXPECT_EQ("", line);
    line = "stale";
    EXPECT_EQ(0u, formatFixedLineWithoutDate(line, sampleTime(), "P.F", 1, 2, LOG_INFO, unreadable));
    EXPECT_EQ("", line);
}

// configure reads the words into the flags, then each stream that resolves applies its preset in
// list order, so the last one decides. DEBUGGER uses the preset without a date and BREAK the one
// with it: "DEBUGGER;BREAK" ends with the date on, "BREAK;DEBUGGER" with it off. A name that does
// not resolve applies no preset.
TEST(Configure, PresetOfTheLastResolvedStreamOverridesTheWords) {
    CStreamsLock lock;
    const struct {
        const char* streams;
        // Words may follow each other without blanks, as in "-Date+Function". A minus wins
        // wherever it stands, so "-Time +Time" leaves the time off.
        const char* words;
        size_t resolved;
        bool flags[LAYOUT_FLAG_COUNT];
    } cases[] = {
        // Console and debugger streams: kind 1; the words have no lasting effect.
        {"DEBUGGER", "+Function +LineNum -Time", 1, {false, true, true, true, false, false, true}},
        {"BREAK", "-Date -Message +Function", 1, {true, true, true, true, false, false, true}},
        {"DEBUGGER;BREAK", "", 2, {true, true, true, true, false, false, true}},
        {"BREAK;DEBUGGER", "", 2, {false, true, true, true, false, false, true}},
        {"BREAK;ASM:none", "-Date", 1, {true, true, true, true, false, false, true}},
        // Nothing resolves: the words stay; "-" wins over "+" of the same field.
        {"ASM:none", "-Date+Function -Time +Time", 0, {false, false, true, true, true, false, true}},
        {"", "+LineNum-Message", 0, {true, true, true, true, false, true, false}},
        {"ASM:none", "+date -pid", 0, {true, true, true, true, false, false, true}},  // case-sensitive
    };
    for (const auto& c : cases) {
        CLogLayoutManagerImpl layout;
        const std::vector<boost::shared_ptr<CLogStream> > streams =
            layout.configure(c.streams, c.words, LOG_WARN, "fn", "test_layout", 1);
        EXPECT_EQ(c.resolved, streams.size()) << c.streams;
        // The level is taken over in every row, even when no stream resolves.
        EXPECT_EQ(LOG_WARN, layout.getLevel());
        for (int i = 0; i < LAYOUT_FLAG_COUNT; ++i)
            EXPECT_EQ(c.flags[i], layout.flags[i]) << c.streams << " / " << c.words << " flag " << i;
    }
}

TEST(Configure, StreamsAreSharedAndPluginFlagsKeepTheWords) {
    CStreamsLock lock;
    CLogLayoutManagerImpl first, second;
    const std::vector<boost::shared_ptr<CLogStream> > a =
        first.configure("DEBUGGER;BREAK", "", LOG_INFO, "fn", "test_layout", 1);
    const std::vector<boost::shared_ptr<CLogStream> > b =
        second.configure("BREAK;DEBUGGER", "", LOG_INFO, "fn", "test_layout", 2);
    // The size checks stop the test, because the lines after them index both vectors.
    ASSERT_EQ(2u, a.size());
    ASSERT_EQ(2u, b.size());
    // The streams come back in the order of the names, so the first of one list is compared with
    // the second of the other. Equal pointers mean that both layouts write to one object for each
    // stream name.
    EXPECT_EQ(a[0].get(), b[1].get());
    EXPECT_EQ(a[1].get(), b[0].get());

    CKeepFlagsLayout plugin;
    const std::vector<boost::shared_ptr<CLogStream> > c =
        plugin.configure("DEBUGGER;BREAK", "+Date+Function-Message", LOG_ERROR, "fn", "x", 3);
    EXPECT_EQ(2u, c.size());
    // One preset call for each of the two resolved streams.
    EXPECT_EQ(2, plugin.presets);
    EXPECT_EQ(LOG_ERROR, plugin.getLevel());
    // A layout derived from the base starts with its flags off, so only date and function, which
    // the words switch on, are set; "-Message" changes nothing.
    const bool expected[LAYOUT_FLAG_COUNT] = {true, false, false, false, true, false, false};
    for (int i = 0; i < LAYOUT_FLAG_COUNT; ++i) EXPECT_EQ(expected[i], plugin.flags[i]) << i;
}
