#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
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

// ---- The stored order-time form ----
// Written: local wall-clock "YYYY-MM-DD HH:MM:SS[.fraction] +hhmm ZONE", the fraction with up to
// nine digits and trailing zeros dropped. Its texts sort in time order while the offset stays put.

// The local time zone's abbreviation at an instant ("CEST", "UTC"), from the system's zone data.
std::string LocalZoneAbbreviation(SysNanos instant);
std::string FormatStoredTime(const Timestamp& t, std::string_view zone);
// The current local time in the stored form.
std::string StoredTimeNow(Timestamp* now = nullptr);

// Reads a stored time by the first form that matches: the written form (anything from an "m="
// clock reading on is dropped), then "date time+hh:mm", "dateTtime+hh:mm", "date time", "dateTtime",
// "date hh:mm", "dateThh:mm" and "date" (UTC where no offset is given). Nothing when none matches.
std::optional<Timestamp> ParseStoredTime(std::string_view text);
// ParseStoredTime, falling back to the current time.
Timestamp ReadStoredTime(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d);

}  // namespace pexa
