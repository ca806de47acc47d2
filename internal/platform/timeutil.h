// Points in time that keep the UTC offset they were given in, so a value read back from storage
// is written out again with the same offset. Formatting and parsing of the RFC 3339 forms the
// service exchanges, of PostgreSQL's timestamptz text, and Go-style duration text ("1h0m0s").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace morva {

class Time {
 public:
  // The zero time: "never". IsZero() is true; it sorts before every real instant.
  Time() = default;
  static Time FromUnixNanos(int64_t nanos, int32_t offset_seconds = 0);
  // Now, carrying the host's current UTC offset.
  static Time Now();
  static Time NowUTC();

  bool IsZero() const { return zero_; }
  int64_t UnixNanos() const { return nanos_; }
  int64_t UnixMillis() const;
  int64_t UnixSeconds() const;
  int32_t OffsetSeconds() const { return offset_; }

  Time UTC() const { return In(0); }
  Time In(int32_t offset_seconds) const;
  // The same instant in the host's zone as of that instant.
  Time Local() const;

  // Civil fields in this value's own offset.
  int Year() const;
  unsigned Month() const;
  unsigned Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Nanosecond() const;

  // "2006-01-02T15:04:05Z07:00": whole seconds.
  std::string RFC3339() const;
  // Up to nine fractional digits, trailing zeros dropped (none for whole seconds).
  std::string RFC3339Nano() const;
  // UTC with exactly three fractional digits, truncated: "2024-01-15T14:03:07.500Z".
  std::string UTCMillis() const;
  // "YYYY-MM-DD" of the civil date in this value's offset.
  std::string Date() const;

  Time Add(std::chrono::nanoseconds d) const;
  // this - other; saturates instead of overflowing (a zero time is very far in the past).
  std::chrono::nanoseconds Sub(const Time& other) const;

  // Equality and order are by instant only.
  friend bool operator==(const Time& a, const Time& b) {
    return a.zero_ == b.zero_ && (a.zero_ || a.nanos_ == b.nanos_);
  }
  friend bool operator<(const Time& a, const Time& b) {
    if (a.zero_ || b.zero_) return a.zero_ && !b.zero_;
    return a.nanos_ < b.nanos_;
  }

 private:
  bool zero_ = true;
  int64_t nanos_ = 0;
  int32_t offset_ = 0;
};

// The host's UTC offset at the given instant (localtime_r).
int32_t LocalOffsetSeconds(int64_t unix_seconds);

// RFC 3339 date-time: "T" or "t" or a blank between date and time, optional fraction (up to nine
// digits used), "Z"/"z" or ±hh:mm.
Result<Time> ParseRFC3339(std::string_view text);
// PostgreSQL timestamptz text output: "2024-01-15 14:03:07.5+00", offsets ±hh[:mm[:ss]].
Result<Time> ParsePostgresTimestamp(std::string_view text);
// "YYYY-MM-DD" at midnight UTC.
Result<Time> ParseDate(std::string_view text);

// Go's duration notation: "1h0m0s", "1h30m0s", "2m5s", "1.5s", "250ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace morva
