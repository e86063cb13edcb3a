#pragma once

#include <atomic>
#include <chrono>

namespace pexa {

// When the kiosk's page last said it is alive, for the screen launcher, which starts the browser
// again when the page falls silent (a crashed renderer, a frozen tab) while the program answers.
class PageLiveness {
 public:
  using Clock = std::chrono::steady_clock;
  explicit PageLiveness(Clock::time_point start = Clock::now());

  void Alive(Clock::time_point now = Clock::now());
  // Since the page last said it is alive; before it has, since this program started.
  std::chrono::seconds Silence(Clock::time_point now = Clock::now()) const;

 private:
  std::atomic<Clock::rep> last_;
};

}  // namespace pexa
