// Facility patterns, configuring loggers, and the configuration language.
#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "murlog/LoggerManager.h"
#include "murlog/MurLog.h"
#include "tests/support/TestSupport.h"

using namespace NMurLogger;
using NTestSupport::CRecordingStream;

// ---------------------------------------------------------------- matching

TEST(FacilityMatcher, TableOfNames) {
    // A "*" needs one segment to stand for, so "Orvello.*" refuses "Orvello", while "**" also
    // stands for none. A name that ends where the pattern has reached "**" matches even when more
    // pattern follows: "Orvello.VirtualMachine.**.Detail" accepts "Orvello.VirtualMachine".
    const struct {
        const char* pattern;
        const char* name;
        bool matches;
    } cases[] = {
        {"Orvello.*", "Orvello.VirtualMachine", true},
        {"Orvello.*", "Orvello.SysUtil.FileUtil", true},  // the pattern runs out after "*"
        {"Orvello.*", "Orvello", false},
        {"orvello.WMIUtil", "Orvello.WMIUtil", true},  // first segment ignores case
        {"Orvello.wmiutil", "Orvello.WMIUtil", false},  // later segments do not
        {"**", "Orvello.WMIUtil", true},
        {"**", "DEFAULT", true},
        {"", "anything.at.all", true},  // no segments
        {"Orvello.**.Misc", "Orvello.SysUtil.Misc", true},
        {"Orvello.**.Misc", "Orvello.WMIUtil", false},
        {"Orvello.VirtualMachine.**.Detail", "Orvello.VirtualMachine", true},
        {"Orvello.**.**.Misc", "Orvello.A.B.Misc", true},
        {"Orvello.**", "Orvello", true},
        {"Orvello..X", "Orvello..X", true},  // empty segments stay segments
        {"Orvello..X", "Orvello.Y.X", false},
        {"*.Profiler", "Other.Profiler", true},
        {"*", "", false},
        {"Orvello.Profiler", "Orvello.ProfilerX", false},
    };
    // Each row goes through both overloads of match, because a name split beforehand must give the
    // same verdict as one given as text.
    for (const auto& c : cases) {
        EXPECT_EQ(c.matches, CFacilityMatcher(c.pattern).match(c.name))
            << c.pattern << " vs " << c.name;
        // Configuring splits a logger's name once for all patterns.
        EXPECT_EQ(c.matches, CFacilityMatcher(c.pattern).match(CFacilityMatcher::splitName(c.name)))
            << c.pattern << " vs " << c.name << ", split once";
    }
}

// A pattern text is an optional "-", the matcher's text and an optional "#LEVEL". The level is
// DEBUG when none is named, also for an exclusion, and what follows a second "#" has no effect:
// "A#INFO#ERROR" gives INFO.
TEST(FacilityPattern, ParsesExclusionAndLevel) {
    const struct {
        const char* text;
        bool include;
        int32_t level;
        const char* matcherText;
    } cases[] = {
        {"Orvello.**#INFO", true, LOG_INFO, "Orvello.**"},
        {"-Orvello.WMIUtil#ERROR", false, LOG_ERROR, "Orvello.WMIUtil"},
        {"-Orvello.WMIUtil", false, LOG_DEBUG, "Orvello.WMIUtil"},
        {"#INFO", true, LOG_INFO, ""},
        {"A#DISABLED", true, LOG_DISABLED, "A"},
        {"A#VERBOSE", true, LOG_DEBUG, "A"},  // unknown name: DEBUG, with a diagnostic
        {"A#INFO#ERROR", true, LOG_INFO, "A"},
        {"", true, LOG_DEBUG, ""},
    };
    for (const auto& c : cases) {
        const CLoggerImplConfig::CFacilityPattern pattern(c.text);
        EXPECT_EQ(c.include, pattern.include) << c.text;
        EXPECT_EQ(c.level, pattern.level) << c.text;
        EXPECT_EQ(c.matcherText, pattern.matcher->patternText) << c.text;
    }
}

// ---------------------------------------------------------------- configuring

namespace {

typedef boost::shared_ptr<CLoggerImplConfig> CRecordPtr;

// The patterns keep the order of the list, which matters because the last one that matches decides
// for the record.
CRecordPtr record(const std::vector<std::string>& patterns, const std::string& streams) {
    std::vector<CLoggerImplConfig::CFacilityPattern> parsed;
    for (const std::string& text : patterns) parsed.push_back(CLoggerImplConfig::CFacilityPattern(text));
    return CRecordPtr(new CLoggerImplConfig(parsed, streams, ""));
}

// Groups of a logger as "threshold:stream,stream" with the test streams' names.
std::vector<std::string> describeGroups(const CLoggerImpl& logger,
                                        const std::map<const CLogStream*, std::string>& names) {
    std::vector<std::string> groups;
    for (const CStreamGroup& group : logger.streamGroups) {
        // The threshold of a group is the level of its layout, so a DEBUG group that writes to S1
        // reads "8:S1".
        std::string text = std::to_string(group.layout->getLevel()) + ":";
        // A stream that SetUp did not register makes at() throw, which fails the test instead of
        // leaving a gap in the text.
        for (size_t i = 0; i < group.streams.size(); ++i)
            text += (i ? "," : "") + names.at(group.streams[i].get());
        groups.push_back(text);
    }
    return groups;
}

class ConfigureLogger : public ::testing::Test {
protected:
    void SetUp() override {
        CLoggerManager& manager = CLoggerManager::instance();
        // Priming the cache lets a configuration ask for "S1" and get this very object, so groups
        // can be recognised by the address of their streams.
        for (const char* name : {"S1", "S2", "S3"}) {
            boost::shared_ptr<CLogStream> stream(new CRecordingStream());
            manager.primeStreamCache(name, stream);
            m_names[stream.get()] = name;
        }
        // A logger's full name starts with the process name, so patterns need this prefix:
        // "Cfg.Twice" is matched by m_prefix + "Cfg.**".
        m_prefix = manager.processName() + ".";
    }

    // Configures a fresh logger for `facility` against `records`.
    CLoggerImpl* configure(const char* facility, const std::vector<CRecordPtr>& records) {
        CLoggerImpl* logger =
            static_cast<CLoggerImpl*>(getFacilityLogger(facility, "", "test_config", 1, "", "", ""));
        // The manager's lock is held until the return, across both the reset and the configuring.
        CManagerLock lock(CLoggerManager::instance());
        // Without the reset, groups and level left from an earlier configuration could mix with
        // those that `records` give.
        logger->reset();
        logger->configure(records, "f", "test_config", 1);
        return logger;
    }

    // The keys are bare addresses used for lookup; the map does not own the streams.
    std::map<const CLogStream*, std::string> m_names;
    std::string m_prefix;
};

}  // namespace

// S1 appears in the ERROR record and in the DEBUG record. It stays only in the group with
// threshold 8, so a line is not written to it twice, and the logger's level is the higher of the
// two.
TEST_F(ConfigureLogger, AStreamOfTwoRecordsIsWrittenOnceInTheHighestGroup) {
    CLoggerImpl* logger = configure("Cfg.Twice", {record({m_prefix + "Cfg.**#ERROR"}, "S1;S2"),
                                                  record({m_prefix + "Cfg.**#DEBUG"}, "S1")});
    EXPECT_EQ(LOG_DEBUG, logger->level);
    EXPECT_EQ((std::vector<std::string>{"8:S1", "4:S2"}), describeGroups(*logger, m_names));
}

TEST_F(ConfigureLogger, LastMatchingPatternOfARecordDecides) {
    // For "Cfg.Excluded" both patterns of the first record match, and the exclusion comes last, so
    // the logger gets no stream from it.
    const std::vector<CRecordPtr> records = {
        record({m_prefix + "**#DEBUG", "-" + m_prefix + "Cfg.Excluded"}, "S1"),
        record({"DEFAULT"}, "S2")};
    CLoggerImpl* excluded = configure("Cfg.Excluded", records);
    EXPECT_TRUE(excluded->streamGroups.empty());  // matched: DEFAULT is not consulted
    EXPECT_EQ(LOG_DISABLED, excluded->level);

    // Here the order is turned round: the exclusion comes first and "Cfg.*#WARN" after it, so the
    // logger is included again with threshold 5.
    CLoggerImpl* reincluded = configure(
        "Cfg.Back", {record({"-" + m_prefix + "Cfg.Back", m_prefix + "Cfg.*#WARN"}, "S3")});
    EXPECT_EQ((std::vector<std::string>{"5:S3"}), describeGroups(*reincluded, m_names));
}

TEST_F(ConfigureLogger, UnmatchedLoggersTakeTheDefaultRecords) {
    // The first record does not match, so the records whose pattern matches the name "DEFAULT"
    // apply, with their own level.
    CLoggerImpl* logger = configure("Cfg.Other", {record({"Elsewhere.**#DEBUG"}, "S1"),
                                                  record({"DEFAULT#INFO"}, "S2")});
    EXPECT_EQ(LOG_INFO, logger->level);
    EXPECT_EQ((std::vector<std::string>{"7:S2"}), describeGroups(*logger, m_names));
}

TEST_F(ConfigureLogger, DisabledPatternMatchesAndAttachesNothing) {
    // DISABLED still counts as a match: the logger gets no groups and does not fall back to the
    // DEFAULT record, which would have given it S2.
    CLoggerImpl* logger = configure("Cfg.Off", {record({m_prefix + "Cfg.Off#DISABLED"}, "S1"),
                                                record({"DEFAULT"}, "S2")});
    EXPECT_TRUE(logger->streamGroups.empty());
    EXPECT_EQ(LOG_DISABLED, logger->level);
}

TEST_F(ConfigureLogger, GroupsAreSortedByThresholdAndUnresolvedStreamsDropGroups) {
    // The records come with thresholds 4, 7 and 13, and the groups that remain are listed from the
    // highest down, whatever the order of the records.
    CLoggerImpl* logger = configure("Cfg.Sorted", {record({m_prefix + "Cfg.**#ERROR"}, "S1"),
                                                   record({m_prefix + "Cfg.**#INFO"}, "S2"),
                                                   record({m_prefix + "Cfg.**#DUMP"}, "ASM:none")});
    // The DUMP group resolved no stream and is gone, but it raised the level.
    EXPECT_EQ(LOG_DUMP, logger->level);
    EXPECT_EQ((std::vector<std::string>{"7:S2", "4:S1"}), describeGroups(*logger, m_names));
}
