/*
 * Turns instants into calendar text and back, in RFC 3339 and in the stored order-time form.
 * Formatting goes through ToCivil(), which adds the offset and splits the result into date and
 * clock; parsing checks the fields, counts days with DaysFromCivil() and subtracts the offset
 * again. Year 1 does not fit the instant's range, so one sentinel instant stands for it, and
 * ToCivil() and the parsers handle it apart from ordinary dates. Stored times are read step by
 * step through a Cursor into StoredFields, which ToTimestamp() then validates, while
 * ParseStoredTime() tries one form after another.
 */
#include "platform/time.h"

#include <cctype>
#include <ctime>

#include <fmt/format.h>

#include "platform/text.h"

namespace pexa {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Howard Hinnant's days-from-civil, valid for the whole int64 day range we use.
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so one
  // formula fits the month lengths. For z = 0 the steps give era 4, doe 135080, yoe 369, doy 306
  // and mp 10, which is January 1; the last line then turns 1969 into 1970.
  z += 719468;
  // Integer division truncates toward zero, so a negative day is lowered by 146096 first to round
  // down. That keeps doe within 0 to 146096 and lets it be unsigned.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// Splits the absolute value, so the sign appears once and not in the minutes as well: -12600
// becomes "-03:30".
std::string FormatOffset(int offset_seconds) {
  if (offset_seconds == 0) return "Z";
  char sign = offset_seconds < 0 ? '-' : '+';
  int abs = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  return fmt::format("{}{:02}:{:02}", sign, abs / 3600, (abs / 60) % 60);
}

std::string FormatDateTime(const CivilTime& c) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

}  // namespace

std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months 10 and 11 of the previous year, the same March-based year
  // that CivilFromDays() uses; the two must stay inverses of each other.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

Timestamp ZeroTime() {
  // Year 1 lies outside what nanoseconds since 1970 in int64 can hold (about +-292 years), so the
  // zero time is a sentinel: the minimum representable instant at UTC.
  return Timestamp{SysNanos::min(), 0};
}

// Looks at the instant alone, so a sentinel with any offset is still zero, while operator==
// compares the offset too.
bool Timestamp::IsZero() const { return instant == SysNanos::min(); }

Timestamp InUTC(SysNanos instant) { return Timestamp{instant, 0}; }

Timestamp InLocal(SysNanos instant) {
  // Rounds down, not toward zero, so that half a second before 1970 belongs to second -1 and not
  // to second 0.
  std::time_t secs =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch().count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  return Timestamp{instant, static_cast<int>(tm.tm_gmtoff)};
}

Timestamp Now() {
  return InLocal(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

CivilTime ToCivil(const Timestamp& t) {
  // Must come before the arithmetic: the sentinel's raw count would decode as a date in 1677.
  if (t.IsZero()) return CivilTime{1, 1, 1, 0, 0, 0, 0};
  std::int64_t ns = t.instant.time_since_epoch().count();
  std::int64_t secs = ns / kNanosPerSecond;
  std::int64_t frac = ns % kNanosPerSecond;
  // Before 1970 the remainder is negative, so a second is borrowed to keep nanos within 0 to
  // 999999999. A count of -1 becomes second -1 with 999999999 nanoseconds.
  if (frac < 0) {
    frac += kNanosPerSecond;
    --secs;
  }
  // Added before the split into days, because the offset can change the date: 23:30 at UTC is
  // 00:30 on the next day at +3600.
  secs += t.offset_seconds;
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  // The same borrowing for days: second -1 becomes day -1 with 86399 seconds, which is 23:59:59 on
  // 1969-12-31.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  CivilTime c{};
  unsigned m = 0, d = 0;
  CivilFromDays(days, c.year, m, d);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>((rem / 60) % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanos = frac;
  return c;
}

std::string FormatRFC3339Nano(const Timestamp& t) {
  if (t.IsZero()) return std::string(kZeroTimeText);
  CivilTime c = ToCivil(t);
  std::string out = FormatDateTime(c);
  if (c.nanos != 0) {
    // Padding to nine digits keeps the leading zeros that give the fraction its value: 1500000
    // becomes "001500000" and then ".0015".
    std::string frac = fmt::format("{:09}", c.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + FormatOffset(t.offset_seconds);
}

std::string FormatRFC3339(const Timestamp& t) {
  if (t.IsZero()) return std::string(kZeroTimeText);
  return FormatDateTime(ToCivil(t)) + FormatOffset(t.offset_seconds);
}

std::string FormatUTCSeconds(const Timestamp& t) {
  if (t.IsZero()) return std::string(kZeroTimeText);
  // Replaces the offset with 0 before the split, so the fields really are UTC and the fixed "Z" is
  // true.
  return FormatDateTime(ToCivil(InUTC(t.instant))) + "Z";
}

Result<Timestamp> ParseRFC3339(std::string_view text) {
  auto bad = [&] { return Failf("parsing time \"{}\": not RFC 3339", text); };
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > text.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  // The length test stands before the first fixed index and relies on short-circuiting; a shorter
  // text would otherwise be read past its end.
  if (!digits(0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(5, 2, month) || text[7] != '-' ||
      !digits(8, 2, day) || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !digits(11, 2, hour) ||
      text[13] != ':' || !digits(14, 2, minute) || text[16] != ':' || !digits(17, 2, second)) {
    return bad();
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Second 60 is accepted for leap seconds, and the sum below carries it into the next minute.
  // February passes with 29 days here and is narrowed by the leap-year test that follows.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || minute > 59 || second > 60) {
    return bad();
  }
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return bad();
  size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    ++pos;
    size_t start = pos;
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      // After nine digits scale has reached 0, so further digits are consumed but add nothing.
      // ".25" adds 200000000 and 50000000.
      if (scale > 0) {
        nanos += (text[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  int offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    // Two digits after the sign only prove that the text reaches pos + 3, so that index is checked
    // before the colon is read.
    if (!digits(pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' || !digits(pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  // Tested before the year range, which would refuse year 1. Only the exact zero time in UTC maps
  // to the sentinel.
  if (year == 1 && month == 1 && day == 1 && hour == 0 && minute == 0 && second == 0 && nanos == 0 && offset == 0) {
    return ZeroTime();
  }
  if (year < 1678 || year > 2261) return Failf("parsing time \"{}\": year out of range", text);
  std::int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The fields are local time, so the offset is taken away to reach UTC: 12:00 at +02:00 is 10:00
  // UTC. The year limits above keep the nanosecond product within 64 bits.
  std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  return Timestamp{SysNanos(std::chrono::nanoseconds(secs * kNanosPerSecond + nanos)), offset};
}

// ---- The stored order-time form ----

namespace {

// Fields of a stored time while it is being read.
struct StoredFields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
  int offset = 0;
};

// Reads a text from left to right. A step that fails leaves both the position and its output
// untouched, so a caller can test for an optional character and go on with another.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool Digits(size_t n, int& out) {
    if (pos_ + n > text_.size()) return false;
    int v = 0;
    for (size_t i = pos_; i < pos_ + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text_[i]))) return false;
      v = v * 10 + (text_[i] - '0');
    }
    out = v;
    pos_ += n;
    return true;
  }
  bool Lit(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool Peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool AtEnd() const { return pos_ == text_.size(); }
  std::string_view Rest() const { return text_.substr(pos_); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Checks the shape only; month and day ranges are left to ToTimestamp().
bool ReadDate(Cursor& c, StoredFields& f) {
  return c.Digits(4, f.year) && c.Lit('-') && c.Digits(2, f.month) && c.Lit('-') && c.Digits(2, f.day);
}

// "HH:MM" and, when wanted, ":SS" with an optional fraction of one to nine digits.
bool ReadClock(Cursor& c, StoredFields& f, bool with_seconds) {
  if (!c.Digits(2, f.hour) || !c.Lit(':') || !c.Digits(2, f.minute)) return false;
  if (!with_seconds) return true;
  if (!c.Lit(':') || !c.Digits(2, f.second)) return false;
  if (!c.Lit('.')) return true;
  std::int64_t scale = 100'000'000;
  int n = 0, digit = 0;
  // A tenth digit stays unread and makes the caller fail at its next step, unlike ParseRFC3339(),
  // which skips extra digits.
  while (n < 9 && c.Digits(1, digit)) {
    f.nanos += digit * scale;
    scale /= 10;
    ++n;
  }
  return n > 0;
}

// The written form has "+0200" and the fallback forms "+02:00", which with_colon selects. The sign
// is required and covers hours and minutes alike: "-0330" gives -12600.
bool ReadOffset(Cursor& c, StoredFields& f, bool with_colon) {
  int sign = c.Lit('+') ? 1 : c.Lit('-') ? -1 : 0;
  int hh = 0, mm = 0;
  if (sign == 0 || !c.Digits(2, hh) || (with_colon && !c.Lit(':')) || !c.Digits(2, mm)) return false;
  if (hh > 23 || mm > 59) return false;
  f.offset = sign * (hh * 3600 + mm * 60);
  return true;
}

// A zone abbreviation as the system's zone data writes them: "UTC", "GMT" with an optional offset,
// a numeric "+03" or "-0330", or three upper-case letters (four or five ending in "T").
bool IsZoneAbbreviation(std::string_view z) {
  auto all_digits = [](std::string_view s) {
    if (s.empty()) return false;
    for (char ch : s) {
      if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
    }
    return true;
  };
  if (z.size() < 3) return false;
  if (z == "ChST" || z == "MeST" || z == "UTC" || z == "GMT") return true;
  if (z.starts_with("GMT")) {
    z.remove_prefix(3);
    // Plain "GMT" has already returned above, so at least one character is left to index.
    return (z[0] == '+' || z[0] == '-') && all_digits(z.substr(1));
  }
  if (z[0] == '+' || z[0] == '-') {
    std::string_view digits = z.substr(1);
    return (digits.size() == 2 || digits.size() == 4) && all_digits(digits);
  }
  for (char ch : z) {
    if (ch < 'A' || ch > 'Z') return false;
  }
  switch (z.size()) {
    case 3:
      return true;
    case 4:
      return z[3] == 'T' || z == "WITA";
    case 5:
      return z[4] == 'T';
    default:
      return false;
  }
}

// Applies the range checks that the readers leave out. Second 60 is refused here, though
// ParseRFC3339() takes it.
std::optional<Timestamp> ToTimestamp(const StoredFields& f) {
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > kDays[f.month - 1] || f.hour > 23 || f.minute > 59 ||
      f.second > 59) {
    return std::nullopt;
  }
  bool leap = (f.year % 4 == 0 && f.year % 100 != 0) || f.year % 400 == 0;
  if (f.month == 2 && f.day == 29 && !leap) return std::nullopt;
  if (f.year == 1 && f.month == 1 && f.day == 1 && f.hour == 0 && f.minute == 0 && f.second == 0 && f.nanos == 0 &&
      f.offset == 0) {
    return ZeroTime();
  }
  // Nanoseconds since 1970 in 64 bits cover the years 1678 to 2261.
  if (f.year < 1678 || f.year > 2261) return std::nullopt;
  std::int64_t days = DaysFromCivil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day));
  std::int64_t secs = days * 86400 + f.hour * 3600 + f.minute * 60 + f.second - f.offset;
  return Timestamp{SysNanos(std::chrono::nanoseconds(secs * kNanosPerSecond + f.nanos)), f.offset};
}

// The zone name is checked for its shape and then dropped; the numeric offset alone decides the
// instant. Since the name must be the whole rest of the text, nothing may follow it.
std::optional<Timestamp> ParseWrittenForm(std::string_view text) {
  Cursor c(text);
  StoredFields f;
  if (!ReadDate(c, f) || !c.Lit(' ') || !ReadClock(c, f, true) || !c.Lit(' ') || !ReadOffset(c, f, false) ||
      !c.Lit(' ') || !IsZoneAbbreviation(c.Rest())) {
    return std::nullopt;
  }
  return ToTimestamp(f);
}

enum class ClockPart { kSecondsAndOffset, kSeconds, kMinutes, kNone };

std::optional<Timestamp> ParseFallback(std::string_view text, char separator, ClockPart part) {
  Cursor c(text);
  StoredFields f;
  if (!ReadDate(c, f)) return std::nullopt;
  if (part != ClockPart::kNone) {
    if (!c.Lit(separator) || !ReadClock(c, f, part != ClockPart::kMinutes)) return std::nullopt;
    if (part == ClockPart::kSecondsAndOffset && !ReadOffset(c, f, true)) return std::nullopt;
  }
  // Leftover text refuses the form, so "10:20:30" is not taken for "10:20" with something after
  // it.
  if (!c.AtEnd()) return std::nullopt;
  return ToTimestamp(f);
}

}  // namespace

std::string LocalZoneAbbreviation(SysNanos instant) {
  std::time_t secs =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch().count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm.tm_zone ? tm.tm_zone : "";
}

// Has no zero-time branch of its own: ToCivil() supplies year 1, and with offset 0 and zone "UTC"
// the result is "0001-01-01 00:00:00 +0000 UTC", which ParseStoredTime() reads back as the
// sentinel.
std::string FormatStoredTime(const Timestamp& t, std::string_view zone) {
  CivilTime c = ToCivil(t);
  std::string out =
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (c.nanos != 0) {
    std::string frac = fmt::format("{:09}", c.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  int abs = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
  out += fmt::format(" {}{:02}{:02} {}", t.offset_seconds < 0 ? '-' : '+', abs / 3600, (abs / 60) % 60, zone);
  return out;
}

// Takes the clock once, so the text, its zone name and the value put in `now` all describe the
// same instant.
std::string StoredTimeNow(Timestamp* now) {
  Timestamp t = Now();
  if (now) *now = t;
  return FormatStoredTime(t, LocalZoneAbbreviation(t.instant));
}

std::optional<Timestamp> ParseStoredTime(std::string_view text) {
  // A clock reading ("m=+12.000000001") only meant something inside the process that wrote it.
  if (auto cut = text.find("m="); cut != std::string_view::npos && cut > 0) text = text.substr(0, cut);
  // Cutting off the clock reading leaves a space after the zone name, which IsZoneAbbreviation()
  // would refuse.
  text = Trim(text);
  if (auto t = ParseWrittenForm(text)) return t;
  // Done only after the written form has failed, since a zone name may itself end in "Z". The
  // fallback forms then read the text with offset 0, which is what "Z" means.
  if (text.ends_with('Z')) text.remove_suffix(1);
  static constexpr std::pair<char, ClockPart> kFallbacks[] = {
      {' ', ClockPart::kSecondsAndOffset},
      {'T', ClockPart::kSecondsAndOffset},
      {' ', ClockPart::kSeconds},
      {'T', ClockPart::kSeconds},
      {' ', ClockPart::kMinutes},
      {'T', ClockPart::kMinutes},
      {' ', ClockPart::kNone},
  };
  // Each form must use up the whole text, so at most one of them can match.
  for (const auto& [separator, part] : kFallbacks) {
    if (auto t = ParseFallback(text, separator, part)) return t;
  }
  return std::nullopt;
}

// A caller cannot tell a fallback from a time that was read, and unreadable text gives a new value
// on each call; ParseStoredTime() keeps the two apart.
Timestamp ReadStoredTime(std::string_view text) {
  if (auto t = ParseStoredTime(text)) return *t;
  return Now();
}

}  // namespace pexa
