/*
 * Produces UTC timestamps for stored records and local timestamps for log lines. now_rfc3339_utc
 * keeps one process-wide last value, so its answers strictly increase.
 */
#include "support/time.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace support {

std::string format_rfc3339_utc(long long unix_nanos) {
  long long seconds = unix_nanos / 1'000'000'000;
  long long nanos = unix_nanos % 1'000'000'000;
  // Floors toward earlier time: -1 ns gives seconds -1 and nanos 999999999, which formats as
  // 1969-12-31T23:59:59.999999999+00:00.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = base;
  char fraction[16];
  if (nanos == 0) {
  } else if (nanos % 1'000'000 == 0) {
    std::snprintf(fraction, sizeof fraction, ".%03lld", nanos / 1'000'000);
    out += fraction;
  } else if (nanos % 1'000 == 0) {
    std::snprintf(fraction, sizeof fraction, ".%06lld", nanos / 1'000);
    out += fraction;
  } else {
    std::snprintf(fraction, sizeof fraction, ".%09lld", nanos);
    out += fraction;
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339_utc() {
  static std::atomic<long long> last{0};
  long long now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  long long previous = last.load(std::memory_order_relaxed);
  long long chosen;
  do {
    // Takes the greater of now and last+1; a failed exchange reloads previous and the choice is
    // made again. Two calls that read the same clock value 100 answer 100 and 101, and a clock
    // that steps back still moves forward.
    chosen = now > previous ? now : previous + 1;
  } while (!last.compare_exchange_weak(previous, chosen, std::memory_order_relaxed));
  return format_rfc3339_utc(chosen);
}

std::string now_log_time() {
  auto now = std::chrono::system_clock::now();
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t t = static_cast<std::time_t>(millis / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &tm);
  char out[64];
  std::snprintf(out, sizeof out, "%s.%03lld %s", base, static_cast<long long>(millis % 1000), zone);
  return out;
}

}  // namespace support
