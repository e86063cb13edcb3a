#include "platform/periodic_task.h"

namespace pexa {

using Clock = std::chrono::steady_clock;

PeriodicTask::PeriodicTask(Clock::duration period, FirstRun first, std::function<void()> run)
    : period_(period), first_(first), run_(std::move(run)) {}

PeriodicTask::~PeriodicTask() { Stop(); }

void PeriodicTask::Start() {
  auto start = Clock::now();
  thread_ = std::thread([this, start] { Loop(start); });
}

void PeriodicTask::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PeriodicTask::Loop(Clock::time_point start) {
  // Ticks fall at start + k*period. A tick that comes while a run is in progress waits in a single
  // slot; further ticks during that run are dropped.
  auto first_tick_after = [&](Clock::time_point t) {
    auto k = (t - start) / period_ + 1;
    return start + k * period_;
  };
  Clock::time_point received = start;  // when the last tick was taken (the slot emptied)
  if (first_ == FirstRun::kAtOnce) run_();
  while (true) {
    auto next = first_tick_after(received);
    {
      std::unique_lock lock(mu_);
      if (cv_.wait_until(lock, next, [this] { return stopping_; })) return;
    }
    received = Clock::now();
    // The tick at `next` was pending; if the run that produced `received` ran long, this is the
    // one make-up run.
    if (received < next) received = next;
    run_();
  }
}

}  // namespace pexa
