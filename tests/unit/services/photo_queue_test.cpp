#include "services/photo_queue.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "cups_queue.h"
#include "fake_tools.h"
#include "platform/process.h"
#include "platform/text.h"
#include "services/diagnostics.h"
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
    // The setup enables and accepts the queue: never under another test that has paused it.
    testing::CupsQueueLock lock;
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

// The queue's error policy, as the scheduler has it.
std::string ErrorPolicy(const std::string& queue) {
  WriteTextFile("policy.test", R"({
  OPERATION Get-Printer-Attributes
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR keyword requested-attributes printer-error-policy
  DISPLAY printer-error-policy
})");
  auto out = RunProcess({"ipptool", "-t", "ipp://localhost/printers/" + queue, "policy.test"}, {});
  if (!out) return out.error().message;
  const std::string_view said = "printer-error-policy (nameWithoutLanguage) = ";
  auto at = out->output.find(said);
  if (at == std::string::npos) return out->output;
  return std::string(Trim(std::string_view(out->output).substr(at + said.size())));
}

// A photo printer that runs out of paper, standing in as a CUPS backend: the job fails with the
// printer's "paper out", CUPS stops the queue, the kiosk's round resumes it (the fake busctl does
// what cups-pk-helper would) and once the printer has paper the photo comes out, with nobody
// touching the queue.
TEST_F(PhotoQueueTest, APhotoStoppedByPaperOutPrintsOnceThePrinterIsRefilled) {
  EXPECT_EQ(ErrorPolicy(std::string(kPhotoQueue)), "stop-printer");

  const std::string queue = "PexaPaperOut";
  const std::string backend = "/usr/lib/cups/backend/pexa-paper-out";
  const std::string spool = "/var/spool/cups-test/paper-out";
  struct Cleanup {
    std::string queue, backend, spool;
    ~Cleanup() {
      (void)RunProcess({"/usr/sbin/lpadmin", "-x", queue}, {});
      std::filesystem::remove(backend);
      std::filesystem::remove_all(spool);
    }
  } cleanup{queue, backend, spool};
  std::filesystem::create_directories(spool);
  RunTool({"chown", "lp", spool});
  WriteTextFile(backend, R"(#!/bin/sh
[ $# -eq 0 ] && exit 0
dir=${DEVICE_URI#pexa-paper-out:}
if [ -e "$dir/empty" ]; then
  echo "STATE: +media-empty-error" >&2
  echo "ERROR: paper out" >&2
  exit 1
fi
echo "STATE: -media-empty-error" >&2
if [ $# -ge 6 ]; then cat "$6"; else cat; fi >"$dir/printed"
)");
  std::filesystem::permissions(backend, std::filesystem::perms(0755));
  std::filesystem::remove(spool + "/printed");
  WriteTextFile(spool + "/empty", "");
  RunTool({"/usr/sbin/lpadmin", "-p", queue, "-E", "-v", "pexa-paper-out:" + spool, "-o",
           "printer-error-policy=stop-printer"});

  WriteTextFile("job.txt", "a photo stand-in\n");
  RunTool({"lp", "-d", queue, "job.txt"});
  ASSERT_TRUE(testing::Eventually([&] { return ReadPhotoQueueStatus(queue).Status == "paused"; }));
  auto stopped = ReadPhotoQueueStatus(queue);
  EXPECT_EQ(stopped.Reason, "paper out");
  EXPECT_EQ(stopped.JobsWaiting, 1);

  testing::FakeTools tools;
  tools.Add("busctl", "/usr/sbin/cupsenable \"$8\" && echo 's \"\"'");
  DiagnosticsService service("1.2.3", {.photo_queue = queue});
  std::filesystem::remove(spool + "/empty");  // refilled
  ::testing::internal::CaptureStdout();
  service.WatchPhotoQueue();
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(log,
            "Warning: photo printer stopped: 1 photo waiting\n"
            "Photo printer: resumed queue PexaPaperOut\n");
  EXPECT_TRUE(testing::Eventually([&] { return ReadPhotoQueueStatus(queue).JobsWaiting == 0; }));
  EXPECT_EQ(testing::ReadTextFile(spool + "/printed"), "a photo stand-in\n");
}

// The real queue stopped with a photo waiting: the report says so while it cannot be resumed, and
// the kiosk resumes it once the helper lets it (the fake busctl does what cups-pk-helper would).
TEST_F(PhotoQueueTest, AStoppedQueueIsReportedAndResumed) {
  // A queue of its own: other tests, running beside this one, resume the usual queue.
  const std::string queue = "PexaStopped";
  struct Cleanup {
    std::string queue;
    ~Cleanup() { (void)RunProcess({"/usr/sbin/lpadmin", "-x", queue}, {}); }
  } cleanup{queue};
  RunTool({"/usr/sbin/lpadmin", "-p", queue, "-E", "-v", "file:/dev/null", "-o", "printer-error-policy=stop-printer"});
  testing::FakeTools tools;
  tools.Add("busctl", "echo 'Call failed: Interactive authentication required.' >&2; exit 1");
  RunTool({"/usr/sbin/cupsdisable", queue});
  WriteTextFile("job.txt", "a photo stand-in\n");
  RunTool({"lp", "-d", queue, "job.txt"});
  DiagnosticsService service("1.2.3", {.photo_queue = queue});
  ::testing::internal::CaptureStdout();
  Json report = service.Collect({});
  std::string log = ::testing::internal::GetCapturedStdout();
  auto warnings = report["warnings"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "Photo printer stopped: 1 photo waiting"), warnings.end())
      << report.dump(2);
  EXPECT_TRUE(log.starts_with("Warning: photo printer stopped: 1 photo waiting\n")) << log;

  tools.Add("busctl", "/usr/sbin/cupsenable \"$8\" && echo 's \"\"'");
  ::testing::internal::CaptureStdout();
  report = service.Collect({});
  log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(log, "Photo printer: resumed queue PexaStopped\n");
  EXPECT_NE(report["photoPrinter"]["status"], "paused") << report.dump(2);
  for (const auto& w : report["warnings"]) EXPECT_FALSE(w.get<std::string>().starts_with("Photo printer")) << w;
}

// A queue CUPS stopped with photos waiting is resumed through cups-pk-helper (busctl here is a
// fake standing in for the system bus), and each change of that state is logged once.
TEST(PhotoQueueWatchTest, AStoppedQueueWithPhotosWaitingIsResumedAndLoggedOncePerChange) {
  testing::FakeTools tools;
  tools.AddOutput("busctl", "s \"\"\n");
  PhotoQueueStatus stopped;
  stopped.Queue = "CitizenCX02";
  stopped.Status = "paused";
  stopped.JobsWaiting = 2;
  PhotoQueueWatch watch;
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(watch.Observe(stopped));
  PhotoQueueStatus running = stopped;
  running.Status = "printing";
  EXPECT_FALSE(watch.Observe(running));
  stopped.JobsWaiting = 1;  // stopped again later: a new change
  EXPECT_TRUE(watch.Observe(stopped));
  EXPECT_FALSE(watch.Observe(running));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Warning: photo printer stopped: 2 photos waiting\n"
            "Photo printer: resumed queue CitizenCX02\n"
            "Warning: photo printer stopped: 1 photo waiting\n"
            "Photo printer: resumed queue CitizenCX02\n");
  auto calls = tools.Calls("busctl");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"call", "--system", "org.opensuse.CupsPkHelper.Mechanism", "/",
                                                     "org.opensuse.CupsPkHelper.Mechanism", "PrinterSetEnabled", "sb",
                                                     "CitizenCX02", "true"}));

  // Paused with nothing waiting (by hand, for service) is left alone.
  tools.ClearCalls();
  PhotoQueueStatus idle_pause = running;
  idle_pause.Status = "paused";
  idle_pause.JobsWaiting = 0;
  EXPECT_FALSE(watch.Observe(idle_pause));
  EXPECT_TRUE(tools.Calls("busctl").empty());

  // Refused by polkit, or no helper installed: said once, and the report keeps the sentence.
  tools.Add("busctl", "echo 'Call failed: Interactive authentication required.' >&2; exit 1");
  PhotoQueueWatch refused;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(refused.Observe(stopped));
  EXPECT_FALSE(refused.Observe(stopped));
  EXPECT_FALSE(refused.Observe(running));  // someone resumed it by hand
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Warning: photo printer stopped: 1 photo waiting\n"
            "Warning: Could not resume photo queue CitizenCX02: busctl: exit status 1: Call failed: Interactive "
            "authentication required.\n"
            "Photo printer: queue CitizenCX02 running again\n");
  EXPECT_EQ(tools.Calls("busctl").size(), 2u);  // tried at each look, said once
  EXPECT_EQ(PhotoQueueStoppedSentence(stopped), "photo printer stopped: 1 photo waiting");
  EXPECT_EQ(PhotoQueueStoppedSentence(running), std::nullopt);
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
