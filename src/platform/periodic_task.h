#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace pexa {

// Runs a function on its own thread on a fixed-period timer counted from Start(). Runs never
// overlap; a run that outlasts the period is followed at once by one further run, and periods missed
// meanwhile are not made up (a ticker with a one-slot buffer).
class PeriodicTask {
 public:
  enum class FirstRun { kAtOnce, kAfterOnePeriod };

  PeriodicTask(std::chrono::steady_clock::duration period, FirstRun first, std::function<void()> run);
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  void Start();
  // Ends the task after the run in progress, if any.
  void Stop();

 private:
  void Loop(std::chrono::steady_clock::time_point start);

  const std::chrono::steady_clock::duration period_;
  const FirstRun first_;
  const std::function<void()> run_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace pexa
