#include "services/diagnostics.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include "cups_queue.h"
#include "fake_tools.h"
#include "platform/files.h"
#include "platform/process.h"
#include "pty_printer.h"
#include "services/photo_printer.h"
#include "services/photo_queue_watch.h"
#include "services/thermal_printer.h"
#include "test_support.h"

namespace pexa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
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

// The real queue stopped with a photo waiting: the report says so while it cannot be resumed, and
// the kiosk resumes it once the helper lets it (the fake busctl does what cups-pk-helper would).
TEST_F(PhotoQueueTest, AStoppedQueueIsReportedAndResumed) {
  testing::ScopedEnv device_root("PEXA_DEVICE_ROOT", dir_.path().c_str());
  testing::FakeTools tools;
  tools.Add("busctl", "echo 'Call failed: Interactive authentication required.' >&2; exit 1");
  RunTool({"/usr/sbin/cupsdisable", std::string(kPhotoQueue)});
  WriteTextFile("job.txt", "a photo stand-in\n");
  RunTool({"lp", "-d", std::string(kPhotoQueue), "job.txt"});
  DiagnosticsService service("1.2.3", nullptr, {});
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
  EXPECT_EQ(log, "Photo printer: resumed queue CitizenCX02\n");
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

// A small file system of its own, nearly full, where the state lives.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& dir) : dir_(dir) {
    fs::create_directories(dir_);
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=4m") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  void Fill(size_t bytes) {
    std::ofstream out(dir_ + "/ballast", std::ios::binary);
    std::string block(64 * 1024, 'x');
    for (size_t done = 0; done < bytes; done += block.size()) out.write(block.data(), block.size());
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

TEST(StorageStatusTest, NearlyFullFileSystemIsLowAgainstItsFloor) {
  TempDir dir;
  SmallDisk disk(dir.path() + "/resources");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  disk.Fill(3 * 1024 * 1024);
  auto low = ReadStorageStatus(dir.path() + "/resources", 2 * 1024 * 1024);
  ASSERT_TRUE(low.has_value()) << low.error().message;
  EXPECT_EQ(low->TotalBytes, 4u * 1024 * 1024);
  EXPECT_LT(low->FreeBytes, 2u * 1024 * 1024);
  EXPECT_TRUE(low->Low);
  auto fine = ReadStorageStatus(dir.path() + "/resources", 512 * 1024);
  ASSERT_TRUE(fine.has_value());
  EXPECT_FALSE(fine->Low);
  EXPECT_FALSE(ReadStorageStatus(dir.path() + "/missing", 1).has_value());
}

// The whole report on a kiosk in a temporary working directory: a serial receipt printer that
// reports paper out, a capture-file printer that cannot answer, no photo queue, a nearly full
// disk, and orders the admin service has not had for two hours.
TEST(DiagnosticsReportTest, EverythingTheOperatorNeedsInOneReply) {
  TempWorkDir dir;
  SmallDisk disk(dir.path() + "/resources");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  std::string root = dir.path() + "/devroot";
  testing::ScopedEnv device_root("PEXA_DEVICE_ROOT", root.c_str());
  WriteTextFile(root + "/dev/usb/lp0", "");
  testing::PtyPrinter serial(root + "/dev/ttyUSB0");
  serial.SetStatus({0x1a, 0x32, 0x12, 0x72});
  // A test print went to the serial printer, so it is asked too; the modem beside it never is.
  ASSERT_TRUE(NewThermalPrinter(root + "/dev/ttyUSB0"));
  testing::PtyPrinter modem(root + "/dev/ttyACM0");
  testing::FakeTools tools;
  tools.Add("lpstat", "echo 'lpstat: Invalid destination name in list \"CitizenCX02\".' >&2; exit 1");

  auto store = std::make_shared<OrderService>("resources/orders.db");
  for (const char* name : {"Anna", "Ben", "Cleo"}) ASSERT_TRUE(store->CreateOrder("p1", std::nullopt, name));
  {
    SQLite::Database db("resources/orders.db", SQLite::OPEN_READWRITE);
    Timestamp old = InLocal(Now().instant - std::chrono::hours(2));
    SQLite::Statement age(db, "UPDATE orders SET created_at = ? WHERE id = 2");
    age.bind(1, FormatStoredTime(old, LocalZoneAbbreviation(old.instant)));
    age.exec();
  }
  WriteTextFile("resources/order-upload-state.json",
                R"({"lastUploadedId": 1, "lastUploadTime": "2026-12-15T10:00:00Z"})");
  WriteTextFile("resources/sync-state.json", R"({"version": "v7", "lastSyncTime": "2026-12-15T09:00:00Z"})");
  disk.Fill(3 * 1024 * 1024);

  DiagnosticsService service("1.2.3", nullptr, {.low_space_floor = 2 * 1024 * 1024});
  service.RecordHeartbeat();
  Json report = service.Collect({.orders = store, .print_reports_queued = 2});

  EXPECT_EQ(report["version"], "1.2.3");
  EXPECT_GE(report["uptimeSeconds"].get<std::int64_t>(), 0);
  ASSERT_EQ(report["receiptPrinters"].size(), 3u) << report.dump(2);
  EXPECT_EQ(report["receiptPrinters"][0]["device"], root + "/dev/usb/lp0");
  EXPECT_EQ(report["receiptPrinters"][0]["status"], "unknown");
  EXPECT_EQ(report["receiptPrinters"][0]["lastAnswer"], nullptr);
  EXPECT_EQ(report["receiptPrinters"][1]["status"], "paper_out");
  EXPECT_EQ(report["receiptPrinters"][1]["lastAnswer"]["paperOut"], true);
  EXPECT_EQ(report["receiptPrinters"][2]["device"], root + "/dev/ttyACM0");
  EXPECT_EQ(report["receiptPrinters"][2]["status"], "unknown");
  EXPECT_EQ(report["receiptPrinters"][2]["detail"], "not the receipt printer: not asked");
  EXPECT_EQ(modem.Requests(), 0);
  EXPECT_EQ(ReceiptPrintersToAsk(), (std::vector<std::string>{root + "/dev/usb/lp0", root + "/dev/ttyUSB0"}));
  EXPECT_EQ(report["photoPrinter"]["status"], "none");
  EXPECT_EQ(report["storage"]["low"], true);
  EXPECT_EQ(report["uploads"]["ordersPending"], 2);
  EXPECT_GE(report["uploads"]["oldestPendingAgeSeconds"].get<std::int64_t>(), 7199);
  EXPECT_EQ(report["uploads"]["printReportsQueued"], 2);
  EXPECT_EQ(report["uploads"]["lastUploadAt"], "2026-12-15T10:00:00Z");
  EXPECT_EQ(report["uploads"]["lastSyncAt"], "2026-12-15T09:00:00Z");
  EXPECT_TRUE(report["uploads"]["lastHeartbeatAt"].is_string());

  auto warnings = report["warnings"].get<std::vector<std::string>>();
  ASSERT_EQ(warnings.size(), 3u) << report.dump(2);
  EXPECT_EQ(warnings[0], "Receipt printer " + root + "/dev/ttyUSB0: paper out");
  EXPECT_TRUE(warnings[1].starts_with("Low disk space: ")) << warnings[1];
  EXPECT_EQ(warnings[2], "2 order(s) not uploaded, the oldest for 120 minutes");

  // A later successful sync counts even when it brought no new catalogue.
  service.RecordSync();
  Json later = service.Collect({});
  EXPECT_NE(later["uploads"]["lastSyncAt"], "2026-12-15T09:00:00Z");
  EXPECT_EQ(later["uploads"]["ordersPending"], 0);
}

}  // namespace
}  // namespace pexa
