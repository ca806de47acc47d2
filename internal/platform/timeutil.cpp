/*
 * Converts between instants, held as int64 nanoseconds since the Unix epoch plus a UTC offset, and
 * their text forms. The parsers move a Scanner over the text and pass the fields to Build, which
 * checks the ranges and subtracts the offset. The formatters go the other way through ToCivil,
 * which adds the offset back. Changing the offset of a Time therefore changes how it reads, not
 * which instant it is. FormatDuration works on plain durations and uses none of this.
 */
#include "internal/platform/timeutil.h"

#include <time.h>

#include <charconv>
#include <cstdlib>
#include <limits>

// The parsers are written out by hand on purpose: the forms accepted here ("T", "t" or a blank
// between date and time, PostgreSQL's ±hh[:mm[:ss]] offsets, fractions longer than nine digits
// read and dropped, range errors told apart from syntax errors) are not what a date library's
// format strings accept, and the calendar arithmetic already comes from <chrono>.
namespace morva {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Rounds towards negative infinity, where C++ division rounds towards zero. Instants before 1970
// need this to land in the right second and day: FloorDiv(-1, 1'000'000'000) is -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Calendar fields already shifted into an offset. The offset itself is not kept, so a formatter
// has to add its text separately.
struct Civil {
  int year;
  unsigned month, day;
  int hour, minute, second, nanos;
};

// Floors at both steps so that the fraction and the second of the day are not negative. For nanos
// = -1 and offset 0, secs is -1, frac 999'999'999, day_number -1 and sod 86399: the last
// nanosecond of 1969-12-31.
Civil ToCivil(int64_t nanos, int32_t offset) {
  int64_t secs = FloorDiv(nanos, kNanosPerSecond) + offset;
  int frac = static_cast<int>(nanos - FloorDiv(nanos, kNanosPerSecond) * kNanosPerSecond);
  int64_t day_number = FloorDiv(secs, 86400);
  int64_t sod = secs - day_number * 86400;
  year_month_day ymd{sys_days{days{day_number}}};
  return Civil{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()), static_cast<int>(sod / 3600),
               static_cast<int>(sod % 3600 / 60), static_cast<int>(sod % 60), frac};
}

// Writes hours and minutes, the parts an RFC 3339 offset has. The sign is taken off first because
// / and % on a negative value would give negative parts: -5400 becomes '-' and 5400, then
// "-01:30".
std::string OffsetText(int32_t offset) {
  if (offset == 0) return "Z";
  char sign = offset < 0 ? '-' : '+';
  int32_t a = std::abs(offset);
  return morva::Sprintf("%c%02d:%02d", sign, a / 3600, a % 3600 / 60);
}

std::string DateTimeText(const Civil& c, char sep) {
  return morva::Sprintf("%04d-%02d-%02d%c%02d:%02d:%02d", c.year, c.month, c.day, sep, c.hour,
                      c.minute, c.second);
}

// Small cursor over the text being parsed.
struct Scanner {
  std::string_view s;
  size_t i = 0;
  // Reads exactly n digits. On failure neither the position nor `out` changes; a digit too many is
  // left for the caller's next step to refuse.
  bool Digits(size_t n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      char ch = s[i + k];
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + (ch - '0');
    }
    i += n;
    out = v;
    return true;
  }
  // Moves on only when the character matches, so alternatives can be tried in a row with ||.
  bool Lit(char ch) {
    if (i < s.size() && s[i] == ch) {
      ++i;
      return true;
    }
    return false;
  }
  bool AtEnd() const { return i == s.size(); }
  // The '\0' at the end matches none of the digits and signs the parsers compare with, so they
  // need no bounds check of their own.
  char Peek() const { return i < s.size() ? s[i] : '\0'; }
};

// Expects non-negative fields, as Digits delivers them. `text` serves the error messages.
Result<Time> Build(int y, int mo, int d, int h, int mi, int sec, int nanos, int32_t offset,
                   std::string_view text) {
  year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                     std::chrono::day{static_cast<unsigned>(d)}};
  // ok() refuses days the month does not have, such as 2024-02-30. Second 60 is let through for
  // leap seconds, and the sum below carries it into the next minute: 23:59:60 becomes 00:00:00 of
  // the following day.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) {
    return Fail(morva::Sprintf("parse time %s: value out of range", std::string(text)));
  }
  int64_t day_number = sys_days{ymd}.time_since_epoch().count();
  int64_t local = day_number * 86400 + h * 3600 + mi * 60 + sec;
  // The text gives local time, so a positive offset is taken away: 14:03:07+02:00 is 12:03:07 UTC.
  int64_t utc = local - offset;
  // Nanoseconds in int64 reach from 1677-09-21 to 2262-04-11; a year outside must be an error,
  // not a wrapped instant.
  int64_t out = 0;
  // Both steps need the check: 2262-04-11T23:47:16 survives the multiplication, but a fraction
  // above .854775807 overflows in the addition.
  if (__builtin_mul_overflow(utc, kNanosPerSecond, &out) ||
      __builtin_add_overflow(out, nanos, &out)) {
    return Fail(morva::Sprintf("parse time %s: value out of range", std::string(text)));
  }
  return Time::FromUnixNanos(out, offset);
}

Error BadTime(std::string_view text) {
  return Error(morva::Sprintf("parse time %s: not a valid time", std::string(text)));
}

// Fraction after the decimal point: digits beyond nine are read and dropped.
bool Fraction(Scanner& sc, int& nanos) {
  nanos = 0;
  // A missing fraction is valid and means zero; the caller's next step judges whatever stands here
  // instead.
  if (!sc.Lit('.')) return true;
  size_t start = sc.i;
  int used = 0;
  while (!sc.AtEnd() && sc.Peek() >= '0' && sc.Peek() <= '9') {
    if (used < 9) {
      nanos = nanos * 10 + (sc.Peek() - '0');
      ++used;
    }
    ++sc.i;
  }
  // A point must be followed by at least one digit.
  if (sc.i == start) return false;
  // Scales to nanoseconds by the digits missing from nine: ".5" leaves 5 with one digit used, and
  // eight multiplications make it 500'000'000.
  for (; used < 9; ++used) nanos *= 10;
  return true;
}

}  // namespace

// Clears zero_ even when nanos is 0, so the Unix epoch is a real instant and not equal to Time().
Time Time::FromUnixNanos(int64_t nanos, int32_t offset_seconds) {
  Time t;
  t.zero_ = false;
  t.nanos_ = nanos;
  t.offset_ = offset_seconds;
  return t;
}

int32_t LocalOffsetSeconds(int64_t unix_seconds) {
  time_t secs = static_cast<time_t>(unix_seconds);
  struct tm local_tm {};
  // Falls back to UTC when the conversion fails.
  if (localtime_r(&secs, &local_tm) == nullptr) return 0;
  return static_cast<int32_t>(local_tm.tm_gmtoff);
}

Time Time::Now() {
  int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return FromUnixNanos(nanos, LocalOffsetSeconds(FloorDiv(nanos, kNanosPerSecond)));
}

Time Time::NowUTC() { return Now().UTC(); }

int64_t Time::UnixMillis() const { return FloorDiv(nanos_, 1'000'000); }
int64_t Time::UnixSeconds() const { return FloorDiv(nanos_, kNanosPerSecond); }

// Copies zero_ along with the instant, so a zero time stays zero in any offset.
Time Time::In(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Local() const { return In(LocalOffsetSeconds(UnixSeconds())); }

// Each accessor repeats the whole conversion; the formatters below call ToCivil once and take
// their fields from that. None of them looks at zero_, so a zero time reads as 1970-01-01.
int Time::Year() const { return ToCivil(nanos_, offset_).year; }
unsigned Time::Month() const { return ToCivil(nanos_, offset_).month; }
unsigned Time::Day() const { return ToCivil(nanos_, offset_).day; }
int Time::Hour() const { return ToCivil(nanos_, offset_).hour; }
int Time::Minute() const { return ToCivil(nanos_, offset_).minute; }
int Time::Second() const { return ToCivil(nanos_, offset_).second; }
int Time::Nanosecond() const { return ToCivil(nanos_, offset_).nanos; }

std::string Time::RFC3339() const {
  Civil c = ToCivil(nanos_, offset_);
  return DateTimeText(c, 'T') + OffsetText(offset_);
}

std::string Time::RFC3339Nano() const {
  Civil c = ToCivil(nanos_, offset_);
  std::string out = DateTimeText(c, 'T');
  if (c.nanos != 0) {
    // Padding to nine digits keeps the place value: 1000 ns is "000001000" and, once trimmed,
    // ".000001".
    std::string frac = morva::Sprintf("%09d", c.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + OffsetText(offset_);
}

std::string Time::UTCMillis() const {
  // Offset 0 instead of offset_, because the text ends in a fixed Z.
  Civil c = ToCivil(nanos_, 0);
  return DateTimeText(c, 'T') + morva::Sprintf(".%03dZ", c.nanos / 1'000'000);
}

std::string Time::Date() const {
  Civil c = ToCivil(nanos_, offset_);
  return morva::Sprintf("%04d-%02d-%02d", c.year, c.month, c.day);
}

Time Time::Add(std::chrono::nanoseconds d) const {
  Time t = *this;
  t.nanos_ += d.count();
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The flags come before the subtraction because a zero time's nanos_ is 0 and would otherwise
  // count as 1970.
  if (zero_ && other.zero_) return std::chrono::nanoseconds(0);
  if (other.zero_) return std::chrono::nanoseconds(kMax);
  if (zero_) return std::chrono::nanoseconds(-kMax);
  int64_t out = 0;
  if (__builtin_sub_overflow(nanos_, other.nanos_, &out)) {
    // The lower bound is -kMax and not the int64 minimum, so a caller can negate the result
    // without overflow.
    out = nanos_ > other.nanos_ ? kMax : -kMax;
  }
  return std::chrono::nanoseconds(out);
}

Result<Time> ParseRFC3339(std::string_view text) {
  Scanner sc{text};
  int y, mo, d, h, mi, s;
  if (!sc.Digits(4, y) || !sc.Lit('-') || !sc.Digits(2, mo) || !sc.Lit('-') || !sc.Digits(2, d)) {
    return Fail(BadTime(text));
  }
  if (!(sc.Lit('T') || sc.Lit('t') || sc.Lit(' '))) return Fail(BadTime(text));
  if (!sc.Digits(2, h) || !sc.Lit(':') || !sc.Digits(2, mi) || !sc.Lit(':') || !sc.Digits(2, s)) {
    return Fail(BadTime(text));
  }
  int nanos = 0;
  if (!Fraction(sc, nanos)) return Fail(BadTime(text));
  int32_t offset = 0;
  // The offset is mandatory here: a text that stops after the seconds or the fraction reaches the
  // last branch and fails.
  if (sc.Lit('Z') || sc.Lit('z')) {
    offset = 0;
  } else if (sc.Peek() == '+' || sc.Peek() == '-') {
    int sign = sc.Peek() == '-' ? -1 : 1;
    ++sc.i;
    int oh, om;
    if (!sc.Digits(2, oh) || !sc.Lit(':') || !sc.Digits(2, om) || oh > 23 || om > 59) {
      return Fail(BadTime(text));
    }
    // The sign covers hours and minutes together: -01:30 is -5400 seconds.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return Fail(BadTime(text));
  }
  if (!sc.AtEnd()) return Fail(BadTime(text));
  return Build(y, mo, d, h, mi, s, nanos, offset, text);
}

Result<Time> ParsePostgresTimestamp(std::string_view text) {
  Scanner sc{text};
  int y, mo, d, h, mi, s;
  if (!sc.Digits(4, y) || !sc.Lit('-') || !sc.Digits(2, mo) || !sc.Lit('-') || !sc.Digits(2, d) ||
      !(sc.Lit(' ') || sc.Lit('T')) || !sc.Digits(2, h) || !sc.Lit(':') || !sc.Digits(2, mi) ||
      !sc.Lit(':') || !sc.Digits(2, s)) {
    return Fail(BadTime(text));
  }
  int nanos = 0;
  if (!Fraction(sc, nanos)) return Fail(BadTime(text));
  int32_t offset = 0;
  // Unlike in ParseRFC3339 the offset may be missing, and the time then counts as UTC.
  if (sc.Peek() == '+' || sc.Peek() == '-') {
    int sign = sc.Peek() == '-' ? -1 : 1;
    ++sc.i;
    int oh = 0, om = 0, os = 0;
    if (!sc.Digits(2, oh)) return Fail(BadTime(text));
    if (sc.Lit(':') && !sc.Digits(2, om)) return Fail(BadTime(text));
    // Seconds can follow only minutes: after "+05" there is no colon, so both Lit calls fail and
    // om and os stay 0. "-04:56:02" gives -(14400 + 3360 + 2) = -17762.
    if (sc.Lit(':') && !sc.Digits(2, os)) return Fail(BadTime(text));
    offset = sign * (oh * 3600 + om * 60 + os);
  } else if (sc.Lit('Z')) {
    offset = 0;
  }
  if (!sc.AtEnd()) return Fail(BadTime(text));
  return Build(y, mo, d, h, mi, s, nanos, offset, text);
}

Result<Time> ParseDate(std::string_view text) {
  Scanner sc{text};
  int y, mo, d;
  if (!sc.Digits(4, y) || !sc.Lit('-') || !sc.Digits(2, mo) || !sc.Lit('-') || !sc.Digits(2, d) ||
      !sc.AtEnd()) {
    return Fail(BadTime(text));
  }
  // Build supplies the calendar and range checks for dates too.
  return Build(y, mo, d, 0, 0, 0, 0, 0, text);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool negative = n < 0;
  // The smallest int64 has no positive counterpart, so one is added before negating and given back
  // in unsigned arithmetic.
  uint64_t u = negative ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  // The zero padding matters: 50'000'000 of nine digits is "050000000" and ends as ".05", not
  // ".5".
  auto frac_text = [](uint64_t v, int digits) {
    // v holds `digits` fractional digits; drop trailing zeros.
    std::string f = morva::Sprintf("%0*llu", digits, static_cast<unsigned long long>(v));
    while (!f.empty() && f.back() == '0') f.pop_back();
    return f.empty() ? std::string() : "." + f;
  };
  if (u < 1'000'000'000ULL) {
    // Below one second Go switches to the largest unit that keeps a whole part.
    if (u < 1'000ULL) {
      out = morva::Sprintf("%lluns", static_cast<unsigned long long>(u));
    } else if (u < 1'000'000ULL) {
      out = morva::Sprintf("%llu", static_cast<unsigned long long>(u / 1'000)) + frac_text(u % 1'000, 3) + "µs";
    } else {
      out = morva::Sprintf("%llu", static_cast<unsigned long long>(u / 1'000'000)) +
            frac_text(u % 1'000'000, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1'000'000'000ULL;
    uint64_t frac = u % 1'000'000'000ULL;
    uint64_t hours = secs / 3600, minutes = secs % 3600 / 60, seconds = secs % 60;
    if (hours > 0) out += morva::Sprintf("%lluh", static_cast<unsigned long long>(hours));
    // Once hours are written the minutes follow even when they are 0, as in "26h0m3s" for 26 h and
    // 3 s.
    if (hours > 0 || minutes > 0) out += morva::Sprintf("%llum", static_cast<unsigned long long>(minutes));
    out += morva::Sprintf("%llu", static_cast<unsigned long long>(seconds)) + frac_text(frac, 9) + "s";
  }
  return negative ? "-" + out : out;
}

}  // namespace morva
