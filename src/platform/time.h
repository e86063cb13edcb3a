#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace pexa {

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// An instant together with the UTC offset it was written with.
struct Timestamp {
  SysNanos instant{};
  int offset_seconds = 0;

  bool IsZero() const;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// 0001-01-01T00:00:00Z, the value of a time that was never set.
Timestamp ZeroTime();
inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// The current instant with the machine's local offset.
Timestamp Now();
// An instant shown with the local offset that applied at that instant.
Timestamp InLocal(SysNanos instant);
Timestamp InUTC(SysNanos instant);

// Calendar fields of the instant as seen at its offset.
struct CivilTime {
  std::int64_t year;
  int month, day, hour, minute, second;
  std::int64_t nanos;
};
CivilTime ToCivil(const Timestamp& t);

// RFC 3339 with up to nine fraction digits (trailing zeros dropped, no point for a zero fraction)
// and "Z" or "+hh:mm".
std::string FormatRFC3339Nano(const Timestamp& t);
// RFC 3339 with whole seconds, at the timestamp's offset.
std::string FormatRFC3339(const Timestamp& t);
// Whole seconds in UTC with "Z", the form the admin service gets.
std::string FormatUTCSeconds(const Timestamp& t);

// Parses RFC 3339 with an optional fraction and "Z" or a numeric offset.
Result<Timestamp> ParseRFC3339(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d);

}  // namespace pexa
