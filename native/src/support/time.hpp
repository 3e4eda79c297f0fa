#pragma once
#include <string>

namespace support {

// The current UTC time for stored records: RFC 3339 with the shortest exact fraction
// of 3, 6 or 9 digits (none when zero) and the offset "+00:00". Successive calls in
// one process answer strictly increasing times, so rows written in the same
// nanosecond still order by text.
std::string now_rfc3339_utc();

// The current local time for log lines: "%Y-%m-%dT%H:%M:%S%.3f %z".
std::string now_log_time();

// Formats a UTC instant given as nanoseconds since the epoch (stored-record shape).
std::string format_rfc3339_utc(long long unix_nanos);

}  // namespace support
