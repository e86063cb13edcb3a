#pragma once

#include <chrono>
#include <functional>

namespace pexa {

// Work a stop request lets finish (a receipt on its printer): held for as long as it runs.
class ShutdownHold {
 public:
  ShutdownHold();
  ~ShutdownHold();
  ShutdownHold(const ShutdownHold&) = delete;
  ShutdownHold& operator=(const ShutdownHold&) = delete;
};

// Waits until no hold is left, at most `bound`; false when some still was.
bool WaitForShutdownHolds(std::chrono::milliseconds bound);
int ShutdownHoldCount();

// Blocks SIGTERM in this thread and every thread it starts from now on, and runs on_stop on a
// thread of its own when SIGTERM arrives. Call it before any other thread starts.
void HandleStopRequest(std::function<void()> on_stop);
// Ends the process by SIGTERM, as it would have ended without the handling above.
[[noreturn]] void EndByStopRequest();

}  // namespace pexa
