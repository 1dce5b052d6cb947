// Sends syslog messages to a receiver over UDP or TCP.
#pragma once

#include <windows.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace NMurLogListen {

struct CSyslogTarget {
    bool tcp;
    std::string host;
    std::string port;
    std::string url;  // as given, for the reports
};

// "udp://HOST:PORT" or "tcp://HOST:PORT" (an IPv6 host in brackets; PORT 514
// when left out); false with `error` set otherwise.
bool parseSyslogTarget(const std::string& url, CSyslogTarget& target, std::string& error);

// Receives the forwarder's report lines (without line end).
typedef std::function<void(const std::string&)> CReportFunction;

class CSyslogForwarder {
public:
    virtual ~CSyslogForwarder() {}
    // Takes one message without framing; never waits for the network.
    virtual void forward(const std::string& message) = 0;
    // Sends what is still queued within `timeoutMs` and reports every record
    // that was not sent. Nothing is forwarded after it.
    virtual void finish(DWORD timeoutMs) = 0;
};

// TCP keeps up to `queueLimit` records while the receiver is unreachable.
// Null, with `error` set, when the receiver's address cannot be used.
std::unique_ptr<CSyslogForwarder> makeSyslogForwarder(const CSyslogTarget& target, size_t queueLimit,
                                                      const CReportFunction& report, std::string& error);

}  // namespace NMurLogListen
