/*
 * Turns SIGTERM into an orderly stop. A dedicated thread waits for the signal and runs the
 * callback, while holds are counted under one mutex and a condition variable wakes whoever waits
 * for the count to reach zero. EndByStopRequest restores the default action and lets the signal
 * end the process.
 */
#include "platform/shutdown.h"

#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace pexa {
namespace {

std::mutex& HoldMutex() {
  static std::mutex mu;
  return mu;
}
std::condition_variable& HoldReleased() {
  static std::condition_variable cv;
  return cv;
}
int hold_count = 0;

}  // namespace

ShutdownHold::ShutdownHold() {
  std::lock_guard lock(HoldMutex());
  ++hold_count;
}

ShutdownHold::~ShutdownHold() {
  {
    std::lock_guard lock(HoldMutex());
    --hold_count;
  }
  HoldReleased().notify_all();
}

bool WaitForShutdownHolds(std::chrono::milliseconds bound) {
  std::unique_lock lock(HoldMutex());
  return HoldReleased().wait_for(lock, bound, [] { return hold_count == 0; });
}

int ShutdownHoldCount() {
  std::lock_guard lock(HoldMutex());
  return hold_count;
}

void HandleStopRequest(std::function<void()> on_stop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The new thread inherits the blocked mask, which sigwait relies on: an unblocked SIGTERM would
  // take its default action.
  std::thread([set, on_stop = std::move(on_stop)] {
    int signal = 0;
    while (::sigwait(&set, &signal) != 0 || signal != SIGTERM) {
    }
    on_stop();
  }).detach();
}

void EndByStopRequest() {
  std::fflush(nullptr);
  ::signal(SIGTERM, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(SIGTERM);
  // Reached only if the raise did not end the process; SIGTERM is 15, so the status is 143.
  std::_Exit(128 + SIGTERM);
}

}  // namespace pexa
