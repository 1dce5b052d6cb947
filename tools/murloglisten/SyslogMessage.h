// Mailslot records as syslog messages of the current protocol version (RFC 5424).
#pragma once

#include <cstdint>
#include <string>

#include "tools/murloglisten/MailslotRecord.h"

namespace NMurLogListen {

// Structured-data element of every message; 32473 is the enterprise number
// reserved for documentation.
extern const char kSyslogSdId[];
// Every record is sent with the syslog facility "user".
const int kSyslogFacilityUser = 1;

// 2 critical (FATAL) to 7 debug; levels between the named ones fall to the
// next less severe name.
int syslogSeverity(int32_t level);

// "YYYY-MM-DDThh:mm:ss.mmm" with this machine's offset from UTC at that
// local time ("Z" or "+hh:mm"), or "-" for an invalid time.
std::string syslogTimestamp(uint64_t localFileTime);

// A structured-data parameter value: '"', '\' and ']' escaped with '\'.
std::string escapeSdValue(const std::string& utf8);

// The message without transport framing:
// <PRI>1 TIMESTAMP HOSTNAME APP-NAME PROCID - [murlog@32473 ...] MESSAGE
std::string formatSyslogMessage(const CMailslotRecord& record);

// Octet-counting framing of stream transports: "LENGTH SP MESSAGE".
std::string frameOctetCounted(const std::string& message);

}  // namespace NMurLogListen
