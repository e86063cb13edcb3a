#include "services/photo_queue.h"

#include <gtest/gtest.h>

#include "cups_queue.h"
#include "fake_tools.h"
#include "platform/process.h"
#include "services/photo_printer.h"
#include "test_support.h"

namespace pexa {
namespace {

using testing::TempWorkDir;
using testing::WriteTextFile;

void RunTool(const std::vector<std::string>& argv) {
  auto r = RunProcess(argv, {});
  ASSERT_TRUE(r.has_value()) << argv.front() << ": " << r.error().message;
}

// The real scheduler's photo queue, paused and disabled by hand the way an operator or a driver
// would; the queue is put back as it was whatever the test finds.
class PhotoQueueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto out = RunProcess({testing::SourcePath("scripts/setup-cups-queue")}, {});
    ASSERT_TRUE(out) << out.error().message;
  }
  void TearDown() override {
    (void)RunProcess({"cancel", "-a", std::string(kPhotoQueue)}, {});
    (void)RunProcess({"/usr/sbin/cupsenable", std::string(kPhotoQueue)}, {});
    (void)RunProcess({"/usr/sbin/cupsaccept", std::string(kPhotoQueue)}, {});
  }
  testing::CupsQueueLock queue_lock_;
  TempWorkDir dir_;
};

TEST_F(PhotoQueueTest, IdlePausedWithJobsWaitingAndDisabled) {
  auto idle = ReadPhotoQueueStatus(kPhotoQueue);
  EXPECT_EQ(idle.Status, "idle");
  EXPECT_TRUE(idle.Accepting);
  EXPECT_EQ(idle.JobsWaiting, 0);

  RunTool({"/usr/sbin/cupsdisable", "-r", "media-empty: load paper", std::string(kPhotoQueue)});
  WriteTextFile("job.txt", "a photo stand-in\n");
  RunTool({"lp", "-d", std::string(kPhotoQueue), "job.txt"});
  auto paused = ReadPhotoQueueStatus(kPhotoQueue);
  EXPECT_EQ(paused.Status, "paused");
  EXPECT_EQ(paused.Reason, "media-empty: load paper");
  EXPECT_TRUE(paused.Accepting);
  EXPECT_EQ(paused.JobsWaiting, 1);
  EXPECT_TRUE(paused.LastJobID.starts_with("CitizenCX02-")) << paused.LastJobID;
  EXPECT_EQ(paused.LastJobState, "waiting");

  RunTool({"/usr/sbin/cupsreject", "-r", "closed for service", std::string(kPhotoQueue)});
  auto disabled = ReadPhotoQueueStatus(kPhotoQueue);
  EXPECT_EQ(disabled.Status, "disabled");
  EXPECT_FALSE(disabled.Accepting);
  // The spooler keeps one state message: the latest reason given.
  EXPECT_EQ(disabled.Reason, "closed for service");

  RunTool({"cancel", "-a", std::string(kPhotoQueue)});
  RunTool({"/usr/sbin/cupsenable", std::string(kPhotoQueue)});
  RunTool({"/usr/sbin/cupsaccept", std::string(kPhotoQueue)});
  auto back = ReadPhotoQueueStatus(kPhotoQueue);
  EXPECT_EQ(back.Status, "idle");
  EXPECT_EQ(back.JobsWaiting, 0);
  EXPECT_EQ(back.LastJobID, paused.LastJobID);
  EXPECT_EQ(back.LastJobState, "finished");

  // A kiosk without the queue has no photo printer: not a problem.
  EXPECT_EQ(ReadPhotoQueueStatus("NoSuchPhotoQueue").Status, "none");
}

TEST(PhotoQueueToolsTest, MissingToolsOrSchedulerDown) {
  {
    testing::FakeTools tools(/*only_fakes=*/true);
    auto none = ReadPhotoQueueStatus(kPhotoQueue);
    EXPECT_EQ(none.Status, "none");
    EXPECT_EQ(none.Reason, "the CUPS tools are not installed");
  }
  testing::FakeTools tools;
  tools.Add("lpstat", "echo 'lpstat: Scheduler is not running.' >&2; exit 1");
  auto down = ReadPhotoQueueStatus(kPhotoQueue);
  EXPECT_EQ(down.Status, "unknown");
  EXPECT_EQ(down.Reason, "lpstat: Scheduler is not running.");
  // Read in the C locale whatever the kiosk's own is.
  ASSERT_FALSE(tools.Calls("lpstat").empty());
  EXPECT_EQ(tools.Calls("lpstat").front().env.at("LC_ALL"), "C");
}

}  // namespace
}  // namespace pexa
