/*
 * Checks the RFC 3339 texts and the stored form, which adds a zone abbreviation, in both
 * directions. At computes the timestamps from calendar fields and an offset, so the formatters and
 * parsers are measured against plain arithmetic. The local zone is process-wide state: tests that
 * depend on it set TZ, call tzset, and put the zone back or clear it afterwards.
 */
#include "platform/time.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace pexa {
namespace {

using namespace std::chrono_literals;

// The fields are wall-clock time at the given offset, in seconds east of UTC. Subtracting the
// offset yields the instant: 10:30:05 with offset 3600 is 09:30:05 UTC. The offset is kept beside
// the instant so that formatting can return to 10:30:05+01:00.
Timestamp At(int y, int mo, int d, int h, int mi, int s, std::int64_t nanos, int offset) {
  std::int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  std::int64_t secs = days * 86400 + h * 3600 + mi * 60 + s - offset;
  // The product must fit in 64 bits, which holds for roughly the years 1678 to 2261. Year 1 lies
  // outside that, and the tables use ZeroTime() for it.
  return Timestamp{SysNanos(std::chrono::nanoseconds(secs * 1'000'000'000 + nanos)), offset};
}

TEST(TimeTexts, EachFormKeepsTheOffsetOrTurnsToUtcAndTrimsTheFraction) {
  struct Case {
    Timestamp t;
    const char* nano;
    const char* seconds;
    const char* utc;
  };
  // Dropping the fraction cuts and does not round: 23:59:59.999999999 stays 23:59:59. In the same
  // row, adding 5:30 to reach UTC crosses midnight from the leap day into March 1.
  const Case cases[] = {
      {At(2026, 12, 15, 10, 30, 5, 0, 0), "2026-12-15T10:30:05Z", "2026-12-15T10:30:05Z", "2026-12-15T10:30:05Z"},
      {At(2026, 12, 15, 10, 30, 5, 120'000'000, 3600), "2026-12-15T10:30:05.12+01:00", "2026-12-15T10:30:05+01:00",
       "2026-12-15T09:30:05Z"},
      {At(2024, 2, 29, 23, 59, 59, 999'999'999, -5 * 3600 - 1800), "2024-02-29T23:59:59.999999999-05:30",
       "2024-02-29T23:59:59-05:30", "2024-03-01T05:29:59Z"},
      {At(1999, 12, 31, 23, 0, 0, 1, 0), "1999-12-31T23:00:00.000000001Z", "1999-12-31T23:00:00Z",
       "1999-12-31T23:00:00Z"},
      {ZeroTime(), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nano);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(FormatRFC3339(c.t), c.seconds);
    EXPECT_EQ(FormatUTCSeconds(c.t), c.utc);
  }
}

TEST(TimeTexts, ATimeWithoutAnOffsetOrAnImpossibleDateIsRefused) {
  struct Case {
    const char* text;
    bool ok;
    const char* back;  // formatted again with fraction
  };
  // Fraction digits past the ninth are cut, and a blank may stand in place of the T. A dot without
  // digits, an offset without its colon and February 29 in a common year are refused.
  const Case cases[] = {
      {"2026-12-15T10:30:05Z", true, "2026-12-15T10:30:05Z"},
      {"2026-12-15T10:30:05.5+02:00", true, "2026-12-15T10:30:05.5+02:00"},
      {"2026-12-15T10:30:05.123456789123-02:00", true, "2026-12-15T10:30:05.123456789-02:00"},
      {"0001-01-01T00:00:00Z", true, "0001-01-01T00:00:00Z"},
      {"2026-12-15 10:30:05Z", true, "2026-12-15T10:30:05Z"},
      {"2026-12-15T10:30:05", false, ""},
      {"2026-13-15T10:30:05Z", false, ""},
      {"2025-02-29T10:30:05Z", false, ""},
      {"2026-12-15T10:30:05.Z", false, ""},
      {"2026-12-15T10:30:05+0200", false, ""},
      {"2026-12-15T10:30:05Zjunk", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseRFC3339(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) EXPECT_EQ(FormatRFC3339Nano(*got), c.back);
  }
}

TEST(TimeTexts, NowCarriesTheLocalOffset) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // The conversion has to happen while TZ names Berlin. The formatting further down runs after TZ
  // is cleared and relies on the offset stored in the Timestamp.
  auto winter = InLocal(At(2026, 1, 15, 12, 0, 0, 0, 0).instant);
  auto summer = InLocal(At(2026, 7, 15, 12, 0, 0, 0, 0).instant);
  ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(FormatRFC3339(winter), "2026-01-15T13:00:00+01:00");
  EXPECT_EQ(FormatRFC3339(summer), "2026-07-15T14:00:00+02:00");
}

// The zone for the scope; localtime_r reads TZ only through tzset.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* zone) {
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Unset when TZ was not in the environment; the destructor then removes the variable, since an
  // empty TZ does not mean the same as none.
  std::optional<std::string> old_;
};

TEST(StoredTime, WrittenForm) {
  EXPECT_EQ(FormatStoredTime(At(2025, 6, 1, 14, 3, 27, 500'000'000, 7200), "CEST"), "2025-06-01 14:03:27.5 +0200 CEST");
  EXPECT_EQ(FormatStoredTime(At(2025, 6, 1, 12, 3, 27, 0, 0), "UTC"), "2025-06-01 12:03:27 +0000 UTC");
  // The offset is -12600 seconds, written as hours and minutes: -0330.
  EXPECT_EQ(FormatStoredTime(At(2025, 1, 2, 3, 4, 5, 123'456'789, -(3 * 3600 + 1800)), "NST"),
            "2025-01-02 03:04:05.123456789 -0330 NST");

  ScopedTZ berlin("Europe/Berlin");
  Timestamp now;
  std::string text = StoredTimeNow(&now);
  // The season of the test run decides which of the two applies.
  EXPECT_TRUE(text.ends_with(" +0200 CEST") || text.ends_with(" +0100 CET")) << text;
  // The text must carry the full nanoseconds and the offset, or the value read back would differ
  // from now.
  EXPECT_EQ(ParseStoredTime(text), now) << text;
  auto summer = InLocal(At(2025, 6, 1, 12, 3, 27, 250'000'000, 0).instant);
  EXPECT_EQ(FormatStoredTime(summer, LocalZoneAbbreviation(summer.instant)), "2025-06-01 14:03:27.25 +0200 CEST");
  auto winter = InLocal(At(2025, 1, 15, 8, 0, 0, 0, 0).instant);
  EXPECT_EQ(FormatStoredTime(winter, LocalZoneAbbreviation(winter.instant)), "2025-01-15 09:00:00 +0100 CET");
}

TEST(StoredTime, ReadFormsInOrder) {
  struct Case {
    const char* text;
    std::optional<Timestamp> want;
  };
  // Texts without an offset read as UTC, and a date alone means midnight. The order of the rows
  // follows the forms, from the written one to the shorter fallbacks.
  const Case cases[] = {
      // The written form; the clock reading and surrounding blanks go.
      {"2025-06-01 14:03:27.5 +0200 CEST m=+12.000000001", At(2025, 6, 1, 14, 3, 27, 500'000'000, 7200)},
      {"2025-06-01 12:03:27 +0000 UTC", At(2025, 6, 1, 12, 3, 27, 0, 0)},
      {"  2025-06-01 14:03:27.123456789 -0330 NST  ", At(2025, 6, 1, 14, 3, 27, 123'456'789, -12600)},
      {"2025-06-01 14:03:27 +0300 +03", At(2025, 6, 1, 14, 3, 27, 0, 10800)},
      {"2025-06-01 14:03:27 +0200 CEST m=-0.5", At(2025, 6, 1, 14, 3, 27, 0, 7200)},
      // The fallbacks.
      {"2025-06-01 12:00:00+02:00", At(2025, 6, 1, 12, 0, 0, 0, 7200)},
      {"2025-06-01T12:00:00.25-05:00", At(2025, 6, 1, 12, 0, 0, 250'000'000, -18000)},
      {"2025-06-01 12:00:00", At(2025, 6, 1, 12, 0, 0, 0, 0)},
      {"2025-06-01 12:00:00.75", At(2025, 6, 1, 12, 0, 0, 750'000'000, 0)},
      {"2025-06-01T12:00:00Z", At(2025, 6, 1, 12, 0, 0, 0, 0)},
      {"2025-06-01 12:00", At(2025, 6, 1, 12, 0, 0, 0, 0)},
      {"2025-06-01T12:00Z", At(2025, 6, 1, 12, 0, 0, 0, 0)},
      {"2025-06-01", At(2025, 6, 1, 0, 0, 0, 0, 0)},
      {"0001-01-01", ZeroTime()},
      // No form matches.
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"2025-06-01 14:03:27 +0200", std::nullopt},                  // offset without zone
      {"2025-06-01 14:03:27 +0200 cest", std::nullopt},             // not a zone abbreviation
      {"2025-06-01 14:03:27.1234567891 +0200 CEST", std::nullopt},  // ten fraction digits
      {"2025-02-30", std::nullopt},
      {"2025-06-01 24:00:00", std::nullopt},
      {"m=2025-06-01", std::nullopt},  // "m=" only counts after the first character
      {"2025-06-01T12:00:00ZZ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseStoredTime(c.text), c.want);
  }
  // Where nothing matches, readers take the current time.
  auto before = std::chrono::system_clock::now();
  // The clock was read just before, so a fallback to the current time cannot be earlier unless the
  // clock is set back in between.
  Timestamp fallback = ReadStoredTime("not a time");
  EXPECT_GE(fallback.instant, std::chrono::time_point_cast<std::chrono::nanoseconds>(before));
}

}  // namespace
}  // namespace pexa
