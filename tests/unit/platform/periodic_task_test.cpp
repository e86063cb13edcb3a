#include "platform/periodic_task.h"

#include <atomic>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace pexa {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Recorder {
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> runs;
  std::atomic<int> active{0};
  std::atomic<int> max_active{0};

  void Run(std::chrono::milliseconds work) {
    int now = ++active;
    int prev = max_active.load();
    while (now > prev && !max_active.compare_exchange_weak(prev, now)) {
    }
    auto begin = Clock::now();
    std::this_thread::sleep_for(work);
    --active;
    std::lock_guard lock(mu);
    runs.push_back({begin, Clock::now()});
  }
};

TEST(PeriodicTask, FirstRunAfterOnePeriodThenEveryPeriod) {
  Recorder rec;
  auto start = Clock::now();
  PeriodicTask task(std::chrono::milliseconds(100), PeriodicTask::FirstRun::kAfterOnePeriod,
                    [&] { rec.Run(std::chrono::milliseconds(1)); });
  task.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  task.Stop();
  std::lock_guard lock(rec.mu);
  ASSERT_EQ(rec.runs.size(), 3u);
  EXPECT_GE(rec.runs[0].first - start, std::chrono::milliseconds(95));
  // Ticks are counted from the start, not from the end of the previous run.
  EXPECT_LT(rec.runs[2].first - start, std::chrono::milliseconds(330));
}

TEST(PeriodicTask, LongRunIsFollowedAtOnceByOneRunAndMissedPeriodsAreNotMadeUp) {
  Recorder rec;
  std::atomic<int> calls{0};
  PeriodicTask task(std::chrono::milliseconds(200), PeriodicTask::FirstRun::kAtOnce, [&] {
    // The first run takes 3.5 periods; the later ones are short.
    rec.Run(calls++ == 0 ? std::chrono::milliseconds(700) : std::chrono::milliseconds(1));
  });
  auto start = Clock::now();
  task.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(940));
  task.Stop();
  std::lock_guard lock(rec.mu);
  // Run 1: 0-700ms. The tick at 200ms waited, 400 and 600 were dropped: run 2 at once at ~700ms.
  // Then the tick at 800ms: run 3. Nothing else by 940ms.
  ASSERT_EQ(rec.runs.size(), 3u);
  EXPECT_LT(rec.runs[1].first - rec.runs[0].second, std::chrono::milliseconds(100));
  // Ticks count from the start; the first run itself may begin late on a busy machine.
  EXPECT_GE(rec.runs[2].first - start, std::chrono::milliseconds(795));
  EXPECT_EQ(rec.max_active.load(), 1);
}

TEST(PeriodicTask, StopEndsAWaitingTaskPromptly) {
  std::atomic<int> calls{0};
  PeriodicTask task(std::chrono::hours(1), PeriodicTask::FirstRun::kAfterOnePeriod, [&] { ++calls; });
  task.Start();
  auto before = Clock::now();
  task.Stop();
  EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(500));
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace pexa
