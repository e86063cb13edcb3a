/*
 * Holds the latest sign of life as one atomic tick count, so threads can stamp and read it without
 * a lock.
 */
#include "services/screen.h"

namespace pexa {

PageLiveness::PageLiveness(Clock::time_point start) : last_(start.time_since_epoch().count()) {}

void PageLiveness::Alive(Clock::time_point now) { last_.store(now.time_since_epoch().count()); }

std::chrono::seconds PageLiveness::Silence(Clock::time_point now) const {
  auto last = Clock::time_point(Clock::duration(last_.load()));
  // Another thread may have stamped a time later than `now`; that counts as no silence.
  if (now <= last) return std::chrono::seconds(0);
  return std::chrono::duration_cast<std::chrono::seconds>(now - last);
}

}  // namespace pexa
