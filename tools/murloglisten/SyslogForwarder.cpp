// Sends syslog messages to a receiver over UDP or TCP.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "tools/murloglisten/SyslogForwarder.h"

#include <algorithm>
#include <deque>
#include <vector>

#include <boost/noncopyable.hpp>

#include "murlog/ScopedHandle.h"
#include "tools/murloglisten/SyslogMessage.h"

namespace NMurLogListen {

namespace {

// Delivers syslog messages over the network and reports losses through a callback instead of to
// the caller of forward. makeSyslogForwarder resolves the target and returns one of two
// implementations. The UDP one sends directly in forward. The TCP one only queues there, and its
// own thread connects, sends, retries and removes what was sent, sharing the queue and flags with
// callers under one lock. Calling finish ends the work: it gives the TCP queue a limited time to
// drain and reports what was lost.
const DWORD kConnectTimeoutMs = 5000;
const DWORD kSendTimeoutMs = 10000;
// The wait doubles after each failed attempt: 250, 500, 1000, 2000, then 4000 ms for as long as
// the receiver stays away.
const DWORD kFirstRetryMs = 250;
const DWORD kLastRetryMs = 4000;

// Winsock counts startups and cleanups, so several of these objects may overlap. Only a startup
// that succeeded is paired with a cleanup.
class CWinsock : boost::noncopyable {
public:
    CWinsock() {
        WSADATA data;
        m_error = WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~CWinsock() {
        if (m_error == 0) WSACleanup();
    }
    int error() const { return m_error; }

private:
    int m_error;
};

class CScopedSocket : boost::noncopyable {
public:
    explicit CScopedSocket(SOCKET socket = INVALID_SOCKET) : m_socket(socket) {}
    ~CScopedSocket() { reset(); }
    SOCKET get() const { return m_socket; }
    bool valid() const { return m_socket != INVALID_SOCKET; }
    // Closes the socket held so far before taking the new one; without an argument it just closes.
    void reset(SOCKET socket = INVALID_SOCKET) {
        if (valid()) closesocket(m_socket);
        m_socket = socket;
    }
    // Gives up ownership without closing, so a local socket can be handed to a longer-lived
    // holder.
    SOCKET release() {
        const SOCKET socket = m_socket;
        m_socket = INVALID_SOCKET;
        return socket;
    }

private:
    SOCKET m_socket;
};

class CExclusiveLock : boost::noncopyable {
public:
    explicit CExclusiveLock(SRWLOCK& lock) : m_lock(lock) { AcquireSRWLockExclusive(&m_lock); }
    ~CExclusiveLock() { ReleaseSRWLockExclusive(&m_lock); }

private:
    SRWLOCK& m_lock;
};

// Releases a held lock for a call that must not hold it.
class CUnlocked : boost::noncopyable {
public:
    // Use it only inside the scope of a CExclusiveLock on the same lock. Whatever was read under
    // the lock before may have changed by the time the destructor takes it back.
    explicit CUnlocked(SRWLOCK& lock) : m_lock(lock) { ReleaseSRWLockExclusive(&m_lock); }
    ~CUnlocked() { AcquireSRWLockExclusive(&m_lock); }

private:
    SRWLOCK& m_lock;
};

// Holds its own copy of a socket address of any family. The bytes must not be empty when get is
// called.
struct CAddress {
    int family;
    std::vector<char> bytes;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&bytes[0]); }
    int size() const { return static_cast<int>(bytes.size()); }
};

int resolve(const CSyslogTarget& target, std::vector<CAddress>& addresses) {
    addrinfo hints = addrinfo();
    // Both IPv4 and IPv6 addresses are wanted; they are kept in the order the resolver returns
    // them.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = target.tcp ? SOCK_STREAM : SOCK_DGRAM;
    hints.ai_protocol = target.tcp ? IPPROTO_TCP : IPPROTO_UDP;
    addrinfo* found = NULL;
    const int error = getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &found);
    if (error != 0) return error;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        CAddress address;
        address.family = entry->ai_family;
        const char* bytes = reinterpret_cast<const char*>(entry->ai_addr);
        // Copied because freeaddrinfo below releases the memory that ai_addr points to.
        address.bytes.assign(bytes, bytes + entry->ai_addrlen);
        addresses.push_back(address);
    }
    freeaddrinfo(found);
    // Success therefore guarantees at least one address, which the UDP forwarder relies on when it
    // takes the front one.
    return addresses.empty() ? WSAHOST_NOT_FOUND : 0;
}

std::string plural(size_t count, const char* noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// Counts the records lost in one stretch and reports them once, with their count.
class CDropCount {
public:
    explicit CDropCount(const CReportFunction& report) : m_report(report), m_count(0) {}
    // Returns true for the first record of a stretch.
    bool add() { return m_count++ == 0; }
    // Does nothing when no record was lost, so callers can use it after every success. Three
    // losses give one line, "dropped 3 records (queue full)", and the next loss opens a new
    // stretch.
    void reportAndReset(const std::string& prefix, const std::string& reason) {
        if (m_count == 0) return;
        m_report(prefix + "dropped " + plural(m_count, "record") + " (" + reason + ")");
        m_count = 0;
    }

private:
    CReportFunction m_report;
    size_t m_count;
};

// Sends each message as one datagram from the calling thread, to the first resolved address only.
// It has no queue and no lock.
class CUdpForwarder : public CSyslogForwarder {
public:
    CUdpForwarder(const CSyslogTarget& target, const std::vector<CAddress>& addresses,
                  const CReportFunction& report)
        : m_prefix("murloglisten: syslog " + target.url + ": "), m_address(addresses.front()),
          m_report(report), m_drops(report), m_lastError(0) {
        // The constructor cannot return a failure, so the factory asks ready before handing the
        // object out.
        m_socket.reset(socket(m_address.family, SOCK_DGRAM, IPPROTO_UDP));
    }
    bool ready() const { return m_socket.valid(); }

    void forward(const std::string& message) override {
        const int sent = sendto(m_socket.get(), message.data(), static_cast<int>(message.size()), 0,
                                m_address.get(), m_address.size());
        if (sent == static_cast<int>(message.size())) {
            // The first success after failures closes the stretch and reports how many records it
            // cost.
            m_drops.reportAndReset(m_prefix, "sending failed with error " + std::to_string(m_lastError));
            return;
        }
        // Kept because the count is reported later, when the thread's last error may have been
        // overwritten.
        m_lastError = WSAGetLastError();
        if (m_drops.add())
            m_report(m_prefix + "sending failed (error " + std::to_string(m_lastError) + "); dropping records");
    }
    // Nothing is queued, so the timeout is unused; this only reports a stretch of losses that is
    // still open.
    void finish(DWORD) override {
        m_drops.reportAndReset(m_prefix, "sending failed with error " + std::to_string(m_lastError));
    }

private:
    // Declared first so that it is destroyed last: the socket must be closed before Winsock is
    // cleaned up.
    CWinsock m_winsock;
    std::string m_prefix;
    CAddress m_address;
    CReportFunction m_report;
    CDropCount m_drops;
    int m_lastError;
    CScopedSocket m_socket;
};

// One sending thread works through a bounded queue of framed messages. A
// message leaves the queue only when it was handed whole to the connection;
// when the connection fails it is sent again on the next one.
class CTcpForwarder : public CSyslogForwarder {
public:
    CTcpForwarder(const CSyslogTarget& target, const std::vector<CAddress>& addresses, size_t queueLimit,
                  const CReportFunction& report)
        : m_prefix("murloglisten: syslog " + target.url + ": "), m_addresses(addresses),
          m_limit(queueLimit), m_report(report), m_drops(report), m_stopping(false), m_unreachable(false),
          m_deadline(0) {
        InitializeSRWLock(&m_lock);
        InitializeConditionVariable(&m_wake);
        // Started last because the thread uses the other members at once. Its handle is not
        // touched by the thread itself.
        m_thread.reset(CreateThread(NULL, 0, &CTcpForwarder::threadMain, this, 0, NULL));
    }
    bool ready() const { return m_thread.valid(); }
    // Joins the thread before the members it uses go away. After an earlier finish the handle is
    // gone and this does nothing; otherwise the zero timeout gives up on what is queued.
    ~CTcpForwarder() override { finish(0); }

    void forward(const std::string& message) override {
        // Framed before taking the lock, so the sending thread is not held up by it.
        const std::string frame = frameOctetCounted(message);
        const CExclusiveLock lock(m_lock);
        if (m_stopping) {
            // The callback runs while the lock is held, here and in the sending thread. It must
            // not call back into this object, since an SRW lock cannot be taken twice by one
            // thread.
            m_report(m_prefix + "dropped 1 record (arrived while the listener was ending)");
            return;
        }
        // The record being sent still counts, as it stays in the queue until it is through. When
        // full, the new record is dropped and the older ones are kept.
        if (m_queue.size() >= m_limit) {
            if (m_drops.add())
                m_report(m_prefix + "queue of " + plural(m_limit, "record") +
                         " full; dropping records until it has room again");
            return;
        }
        // There is room again, so the losses before this record are reported before it is queued.
        reportQueueDrops();
        m_queue.push_back(frame);
        WakeConditionVariable(&m_wake);
    }

    void finish(DWORD timeoutMs) override {
        {
            // The lock is held only for setting the flag and the deadline. Keeping it during the
            // wait below would deadlock, since the thread needs it to see them and end.
            const CExclusiveLock lock(m_lock);
            if (!m_thread.valid()) return;
            m_stopping = true;
            m_deadline = GetTickCount64() + timeoutMs;
            WakeAllConditionVariable(&m_wake);
        }
        // The thread checks the deadline between its steps, so a connect or send already under way
        // is waited for even beyond the timeout.
        WaitForSingleObject(m_thread.get(), INFINITE);
        const CExclusiveLock lock(m_lock);
        m_thread.reset();
        // With the thread gone and forward refusing new records, the queue can no longer change,
        // so the counts reported here are final.
        reportQueueDrops();
        if (!m_queue.empty()) {
            m_report(m_prefix + "dropped " + plural(m_queue.size(), "record") +
                     " (still queued at exit; the receiver was unreachable)");
            m_queue.clear();
        }
    }

private:
    static DWORD WINAPI threadMain(void* self) {
        static_cast<CTcpForwarder*>(self)->run();
        return 0;
    }

    void reportQueueDrops() { m_drops.reportAndReset(m_prefix, "queue full"); }

    // The deadline is 0 until finish sets it, so it means nothing without the stopping flag.
    bool pastDeadline() const { return m_stopping && GetTickCount64() >= m_deadline; }

    void run() {
        DWORD retryMs = kFirstRetryMs;
        // Held for the whole loop, except while sleeping on the condition variable and inside the
        // CUnlocked blocks around network calls. That lets forward queue records during a slow
        // connect or send.
        const CExclusiveLock lock(m_lock);
        for (;;) {
            // Connects before the first record, so a receiver that is down is reported at once.
            while (!m_stopping && m_queue.empty() && m_socket.valid())
                SleepConditionVariableSRW(&m_wake, &m_lock, INFINITE, 0);
            // When stopping, an empty queue ends the thread at once; a filled one is worked off
            // until the deadline.
            if (m_stopping && (m_queue.empty() || pastDeadline())) return;
            if (!m_socket.valid() || (!m_queue.empty() && connectionClosed())) {
                m_socket.reset();
                int error;
                {
                    const CUnlocked unlocked(m_lock);
                    error = connect();
                }
                if (error != 0) {
                    // Reported once per outage, not for each attempt; the flag is cleared by the
                    // next successful connect.
                    if (!m_unreachable)
                        m_report(m_prefix + "receiver unreachable (error " + std::to_string(error) +
                                 "); keeping up to " + plural(m_limit, "record") + " until it is back");
                    m_unreachable = true;
                    waitToRetry(retryMs);
                    retryMs = std::min(retryMs * 2, kLastRetryMs);
                    continue;
                }
                // The next outage starts again with the short wait.
                retryMs = kFirstRetryMs;
                if (m_unreachable) m_report(m_prefix + "receiver reachable again");
                m_unreachable = false;
                reportQueueDrops();
            }
            // Reached with an empty queue after connecting ahead of the first record; the loop
            // then goes back to sleep.
            if (m_queue.empty()) continue;
            const std::string frame = m_queue.front();
            int error;
            {
                // The front record stays the same while the lock is released: forward only
                // appends, and this thread alone removes until it has ended. That is why pop_front
                // below removes the record just sent.
                const CUnlocked unlocked(m_lock);
                error = sendAll(frame);
            }
            if (error != 0) {
                // A frame may have gone out in part, so the connection cannot be used further. The
                // whole frame starts afresh on a new one, which keeps the octet counts in step,
                // though the receiver may see a record twice.
                m_socket.reset();
                m_report(m_prefix + "connection lost (error " + std::to_string(error) +
                         "); the record is sent again after reconnecting");
                continue;
            }
            m_queue.pop_front();
        }
    }

    // Waits out the retry time; a call of finish ends the wait early once,
    // and the deadline of finish bounds it.
    void waitToRetry(DWORD retryMs) {
        // Comparing with the state at the start lets finish cut short only the wait it interrupts.
        // Later waits begin with the flag already set and run their time, up to the deadline.
        const bool wasStopping = m_stopping;
        const ULONGLONG until = GetTickCount64() + retryMs;
        // New records wake this condition too, so the remaining time is worked out again after
        // every wake-up.
        for (;;) {
            ULONGLONG now = GetTickCount64(), end = m_stopping && m_deadline < until ? m_deadline : until;
            if (now >= end || m_stopping != wasStopping) return;
            SleepConditionVariableSRW(&m_wake, &m_lock, static_cast<DWORD>(end - now), 0);
        }
    }

    // The receiver closed or reset the connection: seen before the next send,
    // so the record goes on a new connection instead of into a dead one.
    bool connectionClosed() {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(m_socket.get(), &readable);
        timeval immediately = {0, 0};
        // A zero timeout makes this a poll. Not readable means neither data nor a close has
        // arrived, and recv, which would block, is skipped.
        if (select(0, &readable, NULL, NULL, &immediately) != 1) return false;
        char data[512];
        const int received = recv(m_socket.get(), data, sizeof data, 0);
        return received <= 0;  // receivers send nothing; anything they do send is discarded
    }

    // Tries the addresses in order and stops at the first that answers. If none does, the error of
    // the last one is returned.
    int connect() {
        int error = WSAHOST_NOT_FOUND;
        for (size_t i = 0; i < m_addresses.size(); ++i) {
            error = connectTo(m_addresses[i]);
            if (error == 0) return 0;
        }
        return error;
    }

    int connectTo(const CAddress& address) {
        CScopedSocket connection(socket(address.family, SOCK_STREAM, IPPROTO_TCP));
        if (!connection.valid()) return WSAGetLastError();
        // A blocking connect would last as long as the system decides; non-blocking mode lets
        // select limit it to 5 seconds for each address.
        u_long nonBlocking = 1;
        ioctlsocket(connection.get(), FIONBIO, &nonBlocking);
        if (::connect(connection.get(), address.get(), address.size()) != 0) {
            const int error = WSAGetLastError();
            if (error != WSAEWOULDBLOCK) return error;
            fd_set writable, failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(connection.get(), &writable);
            FD_SET(connection.get(), &failed);
            timeval timeout = {static_cast<long>(kConnectTimeoutMs / 1000), 0};
            // Winsock signals a finished connect in the writable set and a failed one in the
            // exception set, so both are watched.
            const int ready = select(0, NULL, &writable, &failed, &timeout);
            if (ready == 0) return WSAETIMEDOUT;
            if (ready < 0) return WSAGetLastError();
            int socketError = 0;
            int size = sizeof socketError;
            getsockopt(connection.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&socketError), &size);
            // The connection counts as made only if the socket is writable and has no pending
            // error. Where no error code is given, one is supplied, because 0 would mean success
            // to the caller.
            if (socketError != 0 || !FD_ISSET(connection.get(), &writable))
                return socketError != 0 ? socketError : WSAECONNREFUSED;
        }
        // Back to blocking mode, so that send waits for buffer space, limited by the timeout set
        // below, instead of failing with WSAEWOULDBLOCK.
        nonBlocking = 0;
        ioctlsocket(connection.get(), FIONBIO, &nonBlocking);
        const DWORD sendTimeout = kSendTimeoutMs;
        setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&sendTimeout),
                   sizeof sendTimeout);
        // On every earlier return the local object closes the socket; only a finished connection
        // is handed over.
        m_socket.reset(connection.release());
        return 0;
    }

    int sendAll(const std::string& frame) {
        size_t done = 0;
        while (done < frame.size()) {
            // One send may take only part of the frame, so the rest is offered again until all of
            // it is accepted. Accepted means taken by the local stack, not received by the other
            // side.
            const int sent = send(m_socket.get(), frame.data() + done, static_cast<int>(frame.size() - done), 0);
            if (sent <= 0) return WSAGetLastError() != 0 ? WSAGetLastError() : WSAECONNRESET;
            done += static_cast<size_t>(sent);
        }
        return 0;
    }

    CWinsock m_winsock;
    const std::string m_prefix;
    const std::vector<CAddress> m_addresses;
    const size_t m_limit;
    CReportFunction m_report;
    SRWLOCK m_lock;
    CONDITION_VARIABLE m_wake;
    std::deque<std::string> m_queue;
    CDropCount m_drops;
    bool m_stopping;
    bool m_unreachable;
    ULONGLONG m_deadline;
    CScopedSocket m_socket;  // the sending thread's only
    NMurLogger::CScopedHandle m_thread;
};

}  // namespace

// Changes the target only when the whole URL is valid; otherwise it sets the error text and leaves
// the target as it was. The scheme must be in lower case.
bool parseSyslogTarget(const std::string& url, CSyslogTarget& target, std::string& error) {
    const size_t scheme = url.find("://");
    const std::string protocol = scheme == std::string::npos ? std::string() : url.substr(0, scheme);
    if (protocol != "udp" && protocol != "tcp") {
        error = "expected udp://HOST:PORT or tcp://HOST:PORT: " + url;
        return false;
    }
    // A missing "://" gave an empty protocol and was rejected above, so adding to the position is
    // valid here.
    std::string rest = url.substr(scheme + 3);
    std::string host, port = "514";
    // Brackets keep the colons of an IPv6 address apart from the port: "[::1]:6514" gives host
    // "::1" and port "6514", and "[::1]" keeps port 514.
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos) {
            error = "unclosed '[' in " + url;
            return false;
        }
        host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') {
            error = "unexpected text after the host in " + url;
            return false;
        }
        if (!rest.empty()) port = rest.substr(1);
    } else {
        // The first colon ends the host, so an unbracketed "::1" has an empty host and is refused
        // below. A colon with nothing after it is refused too, not replaced by 514.
        const size_t colon = rest.find(':');
        host = rest.substr(0, colon);
        if (colon != std::string::npos) port = rest.substr(colon + 1);
    }
    // The order matters: std::stoul throws on text without digits or on overflow, so it runs only
    // on one to five digits, at most 99999.
    const bool portValid = !port.empty() && port.size() <= 5 &&
                           port.find_first_not_of("0123456789") == std::string::npos &&
                           std::stoul(port) >= 1 && std::stoul(port) <= 65535;
    if (host.empty() || !portValid) {
        error = "expected a host and a port from 1 to 65535: " + url;
        return false;
    }
    target.tcp = protocol == "tcp";
    target.host = host;
    target.port = port;
    target.url = url;
    return true;
}

std::unique_ptr<CSyslogForwarder> makeSyslogForwarder(const CSyslogTarget& target, size_t queueLimit,
                                                      const CReportFunction& report, std::string& error) {
    // Covers the name lookup, and stays until the forwarder has made its own startup, so Winsock
    // remains loaded in between.
    const CWinsock winsock;
    if (winsock.error() != 0) {
        error = "Winsock unavailable (error " + std::to_string(winsock.error()) + ")";
        return nullptr;
    }
    std::vector<CAddress> addresses;
    const int resolved = resolve(target, addresses);
    if (resolved != 0) {
        error = "cannot resolve " + target.host + " (error " + std::to_string(resolved) + ")";
        return nullptr;
    }
    if (target.tcp) {
        std::unique_ptr<CTcpForwarder> tcp(new CTcpForwarder(target, addresses, queueLimit, report));
        // Tested before ownership passes to the caller; on failure the half-made forwarder is
        // destroyed here, and its finish returns at once because there is no thread.
        if (!tcp->ready()) {
            error = "cannot start the sending thread (error " + std::to_string(GetLastError()) + ")";
            return nullptr;
        }
        return std::unique_ptr<CSyslogForwarder>(tcp.release());
    }
    std::unique_ptr<CUdpForwarder> udp(new CUdpForwarder(target, addresses, report));
    if (!udp->ready()) {
        error = "cannot make a UDP socket (error " + std::to_string(WSAGetLastError()) + ")";
        return nullptr;
    }
    return std::unique_ptr<CSyslogForwarder>(udp.release());
}

}  // namespace NMurLogListen
