#include "platform/time.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace pexa {
namespace {

using namespace std::chrono;

Timestamp At(int y, int mo, int d, int h, int mi, int s, std::int64_t nanos, int offset) {
  std::int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  std::int64_t secs = days * 86400 + h * 3600 + mi * 60 + s - offset;
  return Timestamp{SysNanos(nanoseconds(secs * 1'000'000'000 + nanos)), offset};
}

TEST(TimeTexts, FormatTable) {
  struct Case {
    Timestamp t;
    const char* nano;
    const char* seconds;
    const char* utc;
  };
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

TEST(TimeTexts, ParseTable) {
  struct Case {
    const char* text;
    bool ok;
    const char* back;  // formatted again with fraction
  };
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
  auto winter = InLocal(At(2026, 1, 15, 12, 0, 0, 0, 0).instant);
  auto summer = InLocal(At(2026, 7, 15, 12, 0, 0, 0, 0).instant);
  ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(FormatRFC3339(winter), "2026-01-15T13:00:00+01:00");
  EXPECT_EQ(FormatRFC3339(summer), "2026-07-15T14:00:00+02:00");
}

}  // namespace
}  // namespace pexa
