// murloglisten's syslog forwarding: the message form, and the real tool against
// a real receiver (the host's rsyslogd, started by the test on loopback ports).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "murlog/LogStream_mailslot.h"
#include "murlog/LoggerManager.h"
#include "tests/support/MailslotReceiver.h"
#include "tests/support/TestSupport.h"
#include "tools/murloglisten/MailslotRecord.h"
#include "tools/murloglisten/SyslogForwarder.h"
#include "tools/murloglisten/SyslogMessage.h"

using NMurLogListen::CMailslotRecord;
using NTestSupport::CTempDir;

namespace {

uint64_t fileTimeOf(const SYSTEMTIME& time) {
    FILETIME fileTime;
    SystemTimeToFileTime(&time, &fileTime);
    // Joins the two 32-bit halves into one count of 100-nanosecond steps. The cast has to come
    // before the shift, or the high half would be lost.
    return (static_cast<uint64_t>(fileTime.dwHighDateTime) << 32) | fileTime.dwLowDateTime;
}

CMailslotRecord sampleRecord() {
    // The third field is the day of the week, which SystemTimeToFileTime ignores. The date is 2
    // May 2024, 12:34:56.789, as the timestamp test expects.
    const SYSTEMTIME time = {2024, 5, 3, 2, 12, 34, 56, 789};
    CMailslotRecord record;
    record.fileTime = fileTimeOf(time);
    record.computer = "HOST";
    record.process = "app";
    record.facility = "app.Mod";
    record.function = "NApp::run";
    record.file = "AppFile";
    record.line = 42;
    record.processId = 10;
    record.threadId = 20;
    record.level = 5;
    record.message = "hello";
    return record;
}

}  // namespace

// ---------------------------------------------------------------- message form

TEST(SyslogMessage, SeverityFromLevel) {
    // Pairs of level and expected severity. Several levels share a severity, such as 2 and 4, and
    // levels above 8 stay at 7, the lowest syslog severity.
    const int cases[][2] = {{0, 2}, {1, 2}, {2, 3}, {4, 3}, {5, 4}, {6, 5}, {7, 6}, {8, 7}, {13, 7}, {99, 7}};
    for (const auto& c : cases) EXPECT_EQ(c[1], NMurLogListen::syslogSeverity(c[0])) << "level " << c[0];
}

TEST(SyslogMessage, HeaderStructuredDataAndFraming) {
    const CMailslotRecord base = sampleRecord();
    const std::string time = NMurLogListen::syslogTimestamp(base.fileTime);
    ASSERT_EQ(0u, time.find("2024-05-02T12:34:56.789")) << time;
    // Date and time with milliseconds take 23 characters, so the rest is the zone. It depends on
    // the machine, so only its form is checked: "Z", or six characters such as "+02:00" with the
    // colon at index 3.
    const std::string zone = time.substr(23);
    EXPECT_TRUE(zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':')) << zone;
    // A time that cannot be represented becomes the nil value, so the header keeps its number of
    // fields.
    EXPECT_EQ("-", NMurLogListen::syslogTimestamp(~0ull));

    const std::string sd = "[murlog@32473 facility=\"app.Mod\" function=\"NApp::run\" file=\"AppFile\" line=\"42\" "
                           "tid=\"20\" level=\"5\"]";
    // The priority is facility times 8 plus severity. Facility 1 (user) and level 5, which maps to
    // severity 4, give 8 + 4 = 12.
    EXPECT_EQ("<12>1 " + time + " HOST app 10 - " + sd + " hello", NMurLogListen::formatSyslogMessage(base));

    // Values escape '"', '\' and ']'; header fields allow no spaces or controls;
    // an empty field is the nil value; an empty message leaves no trailing space.
    CMailslotRecord odd = base;
    // The space and the control character each become an underscore, which gives MY_HOST_ and
    // keeps the blank-separated header readable.
    odd.computer = "MY HOST\x01";
    odd.process = "";
    odd.facility = "a\"b]c\\d";
    odd.message = "";
    odd.level = 1;
    // Level 1 maps to severity 2, so the priority is 8 + 2 = 10. The text ends right at the
    // closing bracket because the message is empty.
    EXPECT_EQ("<10>1 " + time + " MY_HOST_ - 10 - [murlog@32473 facility=\"a\\\"b\\]c\\\\d\" function=\"NApp::run\" "
              "file=\"AppFile\" line=\"42\" tid=\"20\" level=\"1\"]",
              NMurLogListen::formatSyslogMessage(odd));

    // Texts of the ANSI code page leave as UTF-8.
    CMailslotRecord accented = base;
    accented.message = "caf\xe9";
    wchar_t wide[4] = {0};
    // The expected text is worked out through the machine's own ANSI code page, since the byte
    // 0xE9 stands for different characters in different ones.
    ASSERT_EQ(4, MultiByteToWideChar(CP_ACP, 0, "caf\xe9", 4, wide, 4));
    char utf8[8] = {0};
    // Converts just the fourth character; the three before it are plain ASCII and the same in
    // UTF-8. With code page 1252 the result is the two bytes C3 A9.
    const int utf8Length = WideCharToMultiByte(CP_UTF8, 0, wide + 3, 1, utf8, sizeof utf8, NULL, NULL);
    EXPECT_EQ("<12>1 " + time + " HOST app 10 - " + sd + " caf" + std::string(utf8, utf8Length),
              NMurLogListen::formatSyslogMessage(accented));

    // The frame is the message length in bytes, a blank and the message. The count lets a TCP
    // receiver find the end of each message in the stream.
    EXPECT_EQ("5 hello", NMurLogListen::frameOctetCounted("hello"));
    EXPECT_EQ("0 ", NMurLogListen::frameOctetCounted(""));
}

TEST(SyslogTarget, Urls) {
    // Refused URLs give only the first two members; the others are zero-initialised and are not
    // read for them. The accepted ones show that brackets around an IPv6 address are removed and
    // that a missing port becomes 514.
    const struct {
        const char* url;
        bool valid;
        bool tcp;
        const char* host;
        const char* port;
    } cases[] = {
        {"udp://127.0.0.1:5514", true, false, "127.0.0.1", "5514"},
        {"tcp://logs.example:601", true, true, "logs.example", "601"},
        {"tcp://[::1]:6514", true, true, "::1", "6514"},
        {"udp://loghost", true, false, "loghost", "514"},
        {"http://x:1", false},
        {"tcp://:514", false},
        {"tcp://h:0", false},
        {"tcp://h:65536", false},
        {"tcp://h:12x", false},
        {"tcp://[::1", false},
        {"tcp://[::1]x", false},
        {"127.0.0.1:514", false},
    };
    for (const auto& c : cases) {
        NMurLogListen::CSyslogTarget target;
        std::string error;
        // The refused ports lie on both sides of the range 1 to 65535 or have a letter after the
        // digits. A bracketed host must be closed and may be followed only by a port.
        ASSERT_EQ(c.valid, NMurLogListen::parseSyslogTarget(c.url, target, error)) << c.url;
        if (!c.valid) {
            EXPECT_FALSE(error.empty());
            // Has to skip the comparisons below, because host and port are null pointers in the
            // refused cases.
            continue;
        }
        EXPECT_EQ(c.tcp, target.tcp) << c.url;
        EXPECT_EQ(c.host, target.host) << c.url;
        EXPECT_EQ(c.port, target.port) << c.url;
    }
}

// ---------------------------------------------------------------- against rsyslogd

namespace {

// Under Wine the drive Z: is normally the root of the host's file system, so this is the host's
// /usr/sbin/rsyslogd.
const char kRsyslogd[] = "Z:\\usr\\sbin\\rsyslogd";

// Keeps Winsock started for as long as the object lives. Windows counts the start-ups, so several
// of these may overlap, but one has to exist before the first socket call.
class CWinsockUse {
public:
    CWinsockUse() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~CWinsockUse() { WSACleanup(); }
};

// Wine starts host programs and does not wait for them.
void startHostProgram(const std::string& commandLine) {
    STARTUPINFOA startup = {sizeof startup};
    PROCESS_INFORMATION process = {};
    // CreateProcessA takes a writable, null-terminated command line, so the string is copied into
    // a buffer of its own.
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back('\0');
    // Nothing is reported when the start fails. Callers find out by waiting for an effect of the
    // program, such as its pid file.
    if (CreateProcessA(NULL, &line[0], NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
        NMurLogger::CScopedHandle thread(process.hThread), handle(process.hProcess);
    }
}

bool waitFor(DWORD timeoutMs, const std::function<bool()>& condition) {
    // The unsigned difference stays right when the tick counter wraps around to zero during the
    // wait.
    for (const DWORD start = GetTickCount(); GetTickCount() - start < timeoutMs; Sleep(50))
        if (condition()) return true;
    // One last look after the time is up, so a condition that came true during the final sleep
    // still counts and a time-out of 0 checks once.
    return condition();
}

bool tcpAccepts(unsigned short port) {
    SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On loopback a connection succeeds as soon as somebody listens on the port. Nothing is sent,
    // and the socket is closed right away.
    const bool accepted = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    closesocket(probe);
    return accepted;
}

// A loopback port free for TCP and UDP at the time of asking.
unsigned short freePort() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        SOCKET tcp = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP), udp = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        // Cleared on each attempt, because getsockname fills in the port below and the next
        // attempt must ask for port 0 again.
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int size = sizeof address;
        unsigned short port = 0;
        // Binding TCP to port 0 lets the system choose, getsockname reads the choice back into the
        // same structure, and UDP then tries that very number. If UDP cannot have it, port stays 0
        // and the loop tries again.
        if (bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(tcp, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
            bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            port = ntohs(address.sin_port);
        closesocket(tcp);
        closesocket(udp);
        if (port) return port;
    }
    // Reached when no attempt found a number free for both protocols; 0 is not a usable port, so
    // callers can test for it.
    return 0;
}

// rsyslogd in the foreground with a configuration, pid file and work folder
// of its own below the host's /tmp; it writes each received message with its
// header fields and structured data as one tab-separated line.
class CRsyslog {
public:
    CRsyslog() : m_folder("Z:\\tmp"), m_port(freePort()) {
        // Dropping the two characters "Z:" and turning the slashes round gives the host's name of
        // the folder: Z:\tmp\x becomes /tmp/x. The configuration needs that form, while this
        // process goes on using the Windows one.
        m_unixFolder = m_folder.path().substr(2);
        for (char& c : m_unixFolder)
            if (c == '\\') c = '/';
        const std::string port = std::to_string(m_port);
        // Both inputs share one port number and one rule set, so TCP and UDP messages end up in
        // the same file. The template writes eight fields: host, application, process id,
        // facility, severity, time, structured data, message. The tests rely on these positions, 0
        // to 7.
        NTestSupport::writeFile(
            m_folder.file("rsyslog.conf"),
            "global(workDirectory=\"" + m_unixFolder + "\" maxMessageSize=\"64k\")\n"
            "module(load=\"imudp\")\nmodule(load=\"imtcp\")\n"
            "template(name=\"fields\" type=\"string\" string=\"%hostname%\\t%app-name%\\t%procid%\\t"
            "%syslogfacility%\\t%syslogseverity%\\t%timereported:::date-rfc3339%\\t%structured-data%\\t%msg%\\n\")\n"
            "ruleset(name=\"forwarded\") { action(type=\"omfile\" file=\"" + m_unixFolder +
                "/received.txt\" template=\"fields\") }\n"
            "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" + port + "\" ruleset=\"forwarded\")\n"
            "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" + port + "\" ruleset=\"forwarded\")\n");
    }
    ~CRsyslog() { stop(); }
    static bool installed() { return NTestSupport::fileExists(kRsyslogd); }
    unsigned short port() const { return m_port; }

    bool start() {
        // With exec the daemon replaces the shell instead of running below it. Its output is
        // appended, so the diagnostics of an earlier start survive a restart.
        startHostProgram("Z:\\bin\\sh -c \"exec /usr/sbin/rsyslogd -n -f " + m_unixFolder + "/rsyslog.conf -i " +
                         m_unixFolder + "/rsyslog.pid >>" + m_unixFolder + "/rsyslogd.out 2>&1\"");
        // The pid file alone does not prove that the port is open, and an open port does not prove
        // that stop() will find a pid, so both are awaited.
        return waitFor(20000, [this] { return NTestSupport::fileExists(pidFile()) && tcpAccepts(m_port); });
    }
    bool stop() {
        const std::string pid = NTestSupport::readFile(pidFile());
        // No pid file means that the daemon is not running, for example after an earlier stop().
        // The destructor can therefore call stop() again without harm.
        if (pid.empty()) return true;
        // Takes the leading digits only, so the line end in the pid file does not get into the
        // command line.
        startHostProgram("Z:\\bin\\kill -TERM " + pid.substr(0, pid.find_first_not_of("0123456789")));
        // Waits until the port is closed too, so that a following start() is not misled by the old
        // process still accepting connections.
        return waitFor(20000, [this] { return !NTestSupport::fileExists(pidFile()) && !tcpAccepts(m_port); });
    }
    std::vector<std::string> received() const {
        // Reads the whole file again on each call. The file stays in place over a restart, so the
        // counts include what arrived before it.
        return NTestSupport::splitLines(NTestSupport::readFile(m_folder.file("received.txt")));
    }
    bool waitForLines(size_t count) const {
        return waitFor(20000, [this, count] { return received().size() >= count; });
    }
    std::string diagnostics() const { return NTestSupport::readFile(m_folder.file("rsyslogd.out")); }

private:
    std::string pidFile() const { return m_folder.file("rsyslog.pid"); }

    // The order of these members matters. Winsock has to be started before freePort() opens
    // sockets for m_port, and it is shut down last. The destructor calls stop() while the folder
    // with the pid file still exists.
    CWinsockUse m_winsock;
    CTempDir m_folder;
    std::string m_unixFolder;
    unsigned short m_port;
};

std::string listenerPath() { return NTestSupport::selfDirectory() + "\\..\\tools\\murloglisten.exe"; }

const NMurLogger::CRecordOptions kNoOptions;

// Sends one record through the framework's mailslot stream, with the record's
// own process id 4321 and thread id 8765.
void sendRecord(NMurLogger::CLogStream_mailslot& stream, const std::string& message, int32_t level = 5,
                const char* facility = "test_syslog.Unit", const char* function = "Caller::run") {
    SYSTEMTIME time;
    GetLocalTime(&time);
    // The first argument is the laid-out line, which this stream does not pass on; the tests find
    // the message and the separate fields at the receiver instead.
    stream.write("not sent", time, facility, 4321, 8765, function, "CallerFile", 99, level, message.c_str(),
                 kNoOptions);
}

std::vector<std::string> fieldsOf(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        fields.push_back(line.substr(start, tab - start));
    // Adds the rest even when it is empty, so a line always gives at least one field and a record
    // with an empty message still gives eight.
    fields.push_back(line.substr(start));
    return fields;
}

// The messages of the received lines.
std::vector<std::string> messagesOf(const std::vector<std::string>& lines) {
    std::vector<std::string> messages;
    // The message is the last field of the template. Calling back() is valid because fieldsOf does
    // not return an empty list.
    for (const std::string& line : lines) messages.push_back(fieldsOf(line).back());
    return messages;
}

size_t reportedDrops(const std::string& errors) {
    size_t total = 0;
    for (const std::string& line : NTestSupport::splitLines(errors)) {
        const size_t at = line.find(": dropped ");
        // The searched text is 10 characters long, so the number starts right after it. stoul
        // stops at the first character that is not a digit: ": dropped 2 records" adds 2.
        if (at != std::string::npos) total += std::stoul(line.substr(at + 10));
    }
    return total;
}

class SyslogForwarding : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so a machine without the daemon
        // reports skipped tests and not failures.
        if (!CRsyslog::installed()) GTEST_SKIP() << "rsyslogd is not installed (tools/build.sh installs rsyslog)";
    }
};

}  // namespace

// Every record arrives with its fields; while the receiver is down the queue
// keeps the oldest records, drops the rest and says how many.
TEST_F(SyslogForwarding, TcpRecordsArriveAndTheReportedDropsAreWhatIsMissing) {
    CRsyslog receiver;
    ASSERT_TRUE(receiver.start()) << receiver.diagnostics();
    const std::string slot = NTestSupport::uniqueMailslotSlot("murlog_syslog");
    CTempDir output;
    // More records are sent during the outage than the queue holds: of 10, the first 4 stay queued
    // and 6 have to be dropped.
    const size_t kQueue = 4, kOutage = 10;
    // The listener ends by itself after 20 records: the opening notice, 5 before the outage, 10
    // during it, 3 after it and the closing notice.
    NTestSupport::CCapturedProcess listener(
        "\"" + listenerPath() + "\" --syslog tcp://127.0.0.1:" + std::to_string(receiver.port()) +
            " --syslog-queue " + std::to_string(kQueue) + " --count 20 --timeout 60000 " + slot,
        output.path());
    ASSERT_TRUE(listener.started());
    // Opening the mailslot succeeds only once the listener has created it, so this waits until the
    // listener is ready before the stream below sends its opening notice.
    NMurLogger::CScopedHandle probe(NTestSupport::openMailslotForWriting("\\\\.\\mailslot\\" + slot, 20000));
    ASSERT_TRUE(probe.valid());

    std::vector<std::string> sent;
    {
        const std::string name = "MAILSLOT:" + slot;
        NMurLogger::CLogStream_mailslot stream(name.c_str(), "Creator::make", "CreatorFile", 77);
        // The stream's constructor sends this notice as a record of its own, so it counts like the
        // ones sent by the test.
        sent.push_back("Log Mailslot opened.");
        ASSERT_TRUE(receiver.waitForLines(1)) << listener.standardError() << receiver.diagnostics();
        // One at a time, so that the small queue is never what limits them.
        const int levels[] = {1, 4, 5, 7, 8};
        for (int i = 0; i < 5; ++i) {
            sent.push_back("before " + std::to_string(i));
            // The first record carries a facility with a quote, a bracket and a backslash, so that
            // the escaping is checked through a real receiver.
            sendRecord(stream, sent.back(), levels[i], i == 0 ? "odd\"facility]\\" : "test_syslog.Unit");
            ASSERT_TRUE(receiver.waitForLines(sent.size())) << listener.standardError();
        }

        ASSERT_TRUE(receiver.stop());
        for (size_t i = 0; i < kOutage; ++i) {
            sent.push_back("during " + std::to_string(i));
            sendRecord(stream, sent.back());
        }
        // The listener prints each record that it takes in. Once 1 + 5 + 10 = 16 lines are out,
        // the whole outage batch has met the full queue, and only then may the receiver come back.
        ASSERT_TRUE(waitFor(20000, [&] {
            return NTestSupport::splitLines(listener.standardOutput()).size() >= 1 + 5 + kOutage;
        }));
        ASSERT_TRUE(receiver.start()) << receiver.diagnostics();
        // Six earlier records plus the four queued ones. Waiting for them empties the queue, so
        // the next records are not dropped for lack of room.
        ASSERT_TRUE(receiver.waitForLines(6 + kQueue)) << listener.standardError();

        for (int i = 0; i < 3; ++i) {
            sent.push_back("after " + std::to_string(i));
            sendRecord(stream, sent.back());
        }
        // Sent by the stream's destructor at the end of this block, which makes it the twentieth
        // record.
        sent.push_back("Log Mailslot closed.");
    }
    EXPECT_EQ(0u, listener.wait(30000)) << listener.standardError();
    const size_t drops = reportedDrops(listener.standardError());
    EXPECT_EQ(kOutage - kQueue, drops) << listener.standardError();
    // 20 sent less 6 dropped leaves 14 lines. The result is not checked here because the
    // comparisons below show in more detail what is absent.
    receiver.waitForLines(sent.size() - drops);
    const std::vector<std::string> lines = receiver.received();

    // Exactly the records that the report counts are missing: the newest of the outage.
    const std::vector<std::string> messages = messagesOf(lines);
    const std::set<std::string> arrived(messages.begin(), messages.end());
    // A set keeps one copy of equal texts, so it is smaller than the list if a record was sent
    // again after the reconnect.
    EXPECT_EQ(messages.size(), arrived.size()) << "a record arrived twice";
    std::vector<std::string> missing;
    for (const std::string& message : sent)
        if (!arrived.count(message)) missing.push_back(message);
    EXPECT_EQ(drops, missing.size());
    // Names the exact records: the queue keeps what it already holds, "during 0" to "during 3",
    // and turns away the newer ones.
    EXPECT_EQ((std::vector<std::string>{"during 4", "during 5", "during 6", "during 7", "during 8", "during 9"}),
              missing);
    EXPECT_EQ(sent.size() - drops, lines.size());

    // Fields: machine, process, process id, facility "user", severity from the
    // level, structured data as sent (escaped), message.
    const std::string computer = NMurLogger::CLoggerManager::instance().computerName();
    const std::string process = NMurLogger::CLoggerManager::instance().executableName();
    ASSERT_GE(lines.size(), 6u);
    const std::vector<std::string> opened = fieldsOf(lines[0]);
    ASSERT_EQ(8u, opened.size()) << lines[0];
    EXPECT_EQ(computer, opened[0]);
    EXPECT_EQ(process, opened[1]);
    EXPECT_EQ(std::to_string(GetCurrentProcessId()), opened[2]);
    // The notice has the ids of this process and thread, unlike the records from sendRecord with
    // their made-up ones.
    EXPECT_EQ("[murlog@32473 facility=\"LOGGER\" function=\"Creator::make\" file=\"CreatorFile\" line=\"77\" tid=\"" +
                  std::to_string(GetCurrentThreadId()) + "\" level=\"7\"]",
              opened[6]);
    // The severities for the levels 1, 4, 5, 7 and 8 sent before the outage, in that order.
    const char* severities[] = {"2", "3", "4", "6", "7"};
    SYSTEMTIME today;
    GetLocalTime(&today);
    for (size_t i = 0; i < 5; ++i) {
        const std::vector<std::string> fields = fieldsOf(lines[1 + i]);
        ASSERT_EQ(8u, fields.size()) << lines[1 + i];
        EXPECT_EQ(computer, fields[0]);
        EXPECT_EQ("4321", fields[2]);
        EXPECT_EQ("1", fields[3]);
        EXPECT_EQ(severities[i], fields[4]) << lines[1 + i];
        // Compares the year only, since the exact time of sending is not kept.
        EXPECT_EQ(0u, fields[5].find(std::to_string(today.wYear) + "-")) << fields[5];
        EXPECT_EQ("before " + std::to_string(i), fields[7]);
    }
    EXPECT_NE(std::string::npos, fieldsOf(lines[1])[6].find("facility=\"odd\\\"facility\\]\\\\\" function=\"Caller::run\" "
                                                          "file=\"CallerFile\" line=\"99\" tid=\"8765\" level=\"1\"]"))
        << lines[1];

    // Local printing went on throughout.
    EXPECT_EQ(sent.size(), NTestSupport::splitLines(listener.standardOutput()).size());
}

TEST_F(SyslogForwarding, UdpDatagramsArriveAndQuietPrintsNothing) {
    CRsyslog receiver;
    ASSERT_TRUE(receiver.start()) << receiver.diagnostics();
    const std::string slot = NTestSupport::uniqueMailslotSlot("murlog_syslog");
    CTempDir output;
    // Five records end the listener: the opening notice, the three sent below and the closing
    // notice.
    NTestSupport::CCapturedProcess listener("\"" + listenerPath() + "\" --quiet --syslog udp://127.0.0.1:" +
                                                std::to_string(receiver.port()) + " --count 5 --timeout 60000 " + slot,
                                            output.path());
    ASSERT_TRUE(listener.started());
    NMurLogger::CScopedHandle probe(NTestSupport::openMailslotForWriting("\\\\.\\mailslot\\" + slot, 20000));
    ASSERT_TRUE(probe.valid());
    {
        const std::string name = "MAILSLOT:" + slot;
        NMurLogger::CLogStream_mailslot stream(name.c_str(), "Creator::make", "CreatorFile", 77);
        sendRecord(stream, "one");
        sendRecord(stream, "two", 8, "test_syslog.Other", "NOther::f");
        // Longer than a usual 1500-byte network packet, to show that a large record arrives whole
        // in one datagram.
        sendRecord(stream, std::string(3000, 'x'));
    }
    EXPECT_EQ(0u, listener.wait(30000)) << listener.standardError();
    EXPECT_EQ("", listener.standardOutput());
    ASSERT_TRUE(receiver.waitForLines(5)) << receiver.diagnostics();
    const std::vector<std::string> lines = receiver.received();
    ASSERT_EQ(5u, lines.size());
    // The list is compared as a whole, so it checks the order and the completeness of the
    // datagrams as well as their text.
    EXPECT_EQ((std::vector<std::string>{"Log Mailslot opened.", "one", "two", std::string(3000, 'x'),
                                        "Log Mailslot closed."}),
              messagesOf(lines));
    EXPECT_EQ("[murlog@32473 facility=\"test_syslog.Other\" function=\"NOther::f\" file=\"CallerFile\" line=\"99\" "
              "tid=\"8765\" level=\"8\"]",
              fieldsOf(lines[2])[6]);
    // Level 8 leaves as severity 7, the syslog debug severity.
    EXPECT_EQ("7", fieldsOf(lines[2])[4]);
}

// A receiver that never comes: every record is accounted for in the reports
// (the queue's at the end, the rest when the queue was full).
TEST(SyslogForwardingWithoutReceiver, EveryRecordIsReportedLost) {
    // This test has no CRsyslog to start Winsock for it, and freePort() needs it. Nothing listens
    // on the port it returns, so connections are refused.
    const CWinsockUse winsock;
    const unsigned short port = freePort();
    ASSERT_NE(0, port);
    const std::string slot = NTestSupport::uniqueMailslotSlot("murlog_syslog");
    CTempDir output;
    // The six records are the opening notice, the four sent below and the closing notice; the
    // queue has room for two of them.
    NTestSupport::CCapturedProcess listener("\"" + listenerPath() + "\" --syslog tcp://127.0.0.1:" +
                                                std::to_string(port) + " --syslog-queue 2 --count 6 --timeout 60000 " +
                                                slot,
                                            output.path());
    ASSERT_TRUE(listener.started());
    NMurLogger::CScopedHandle probe(NTestSupport::openMailslotForWriting("\\\\.\\mailslot\\" + slot, 20000));
    ASSERT_TRUE(probe.valid());
    {
        const std::string name = "MAILSLOT:" + slot;
        NMurLogger::CLogStream_mailslot stream(name.c_str(), "Creator::make", "CreatorFile", 77);
        for (int i = 0; i < 4; ++i) sendRecord(stream, "lost " + std::to_string(i));
    }
    EXPECT_EQ(0u, listener.wait(30000));
    const std::string errors = listener.standardError();
    // Adds up all reports: four records refused by the full queue and the two still waiting when
    // the listener ends. The line that reports those two is checked separately below.
    EXPECT_EQ(6u, reportedDrops(errors)) << errors;
    EXPECT_NE(std::string::npos, errors.find("receiver unreachable (error ")) << errors;
    EXPECT_NE(std::string::npos, errors.find(": dropped 2 records (still queued at exit")) << errors;
}

TEST(ListenerCommandLine, UsageErrorsAndHelp) {
    // Among the refused values, 4294967295 equals the Windows constant INFINITE and so is not a
    // real time limit. --quiet and --syslog-queue are refused when no --syslog target is given,
    // and only one name is accepted.
    const char* refused[] = {"--count -1", "--count 0x10", "--timeout 4294967295", "--quiet",
                             "--syslog-queue 5", "--syslog http://h:1", "--syslog tcp://h:0", "one two",
                             "--unknown"};
    for (const char* arguments : refused) {
        CTempDir output;
        NTestSupport::CCapturedProcess listener("\"" + listenerPath() + "\" " + arguments, output.path());
        // A usage error has to end the program at once with code 1. If the listener began to wait
        // for records instead, this wait would run out.
        EXPECT_EQ(1u, listener.wait(30000)) << arguments;
        EXPECT_NE(std::string::npos, listener.standardError().find("--help")) << arguments;
    }
    CTempDir output;
    NTestSupport::CCapturedProcess help("\"" + listenerPath() + "\" --help", output.path());
    EXPECT_EQ(0u, help.wait(30000));
    // The blank after --syslog matters: without it, the text --syslog-queue would satisfy the
    // search and a missing --syslog entry would go unnoticed.
    for (const char* option : {"Usage: murloglisten", "--json", "--count", "--timeout", "--syslog ", "--syslog-queue",
                               "--quiet", "NAME"})
        EXPECT_NE(std::string::npos, help.standardOutput().find(option)) << option;
}
