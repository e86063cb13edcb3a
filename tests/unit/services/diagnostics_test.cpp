/*
 * Checks the storage reading and the combined diagnostics report on a kiosk assembled inside a
 * temporary directory. Both tests mount a 4 MB tmpfs where the resources live and write 3 MB to
 * it, so free space can be held against a known floor whatever the host's disk looks like. The
 * report test puts devices, tools and orders in place first and collects afterwards, because it
 * expects a picture of that moment. Where the mount is refused, both tests are skipped.
 */
#include "services/diagnostics.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include "fake_tools.h"
#include "platform/files.h"
#include "pty_printer.h"
#include "services/thermal_printer.h"
#include "test_support.h"

namespace pexa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::TempWorkDir;
using testing::WriteTextFile;

// A text that does not parse fails the test but still yields the zero time, so the expression
// around the call can finish.
Timestamp At(const std::string& text) {
  auto t = ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : ZeroTime();
}

// A small file system of its own, nearly full, where the state lives.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& dir) : dir_(dir) {
    fs::create_directories(dir_);
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=4m") == 0;
  }
  ~SmallDisk() {
    // The lazy unmount detaches the directory even if a file on it is still open. Both tests
    // declare the disk after the directory that holds it, so the unmount runs first.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  void Fill(size_t bytes) {
    std::ofstream out(dir_ + "/ballast", std::ios::binary);
    std::string block(64 * 1024, 'x');
    // Whole 64 KB blocks are written, so the size is rounded up to the next block; 3 MB is exactly
    // 48 of them.
    for (size_t done = 0; done < bytes; done += block.size()) out.write(block.data(), block.size());
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

TEST(StorageStatusTest, NearlyFullFileSystemIsLowAgainstItsFloor) {
  TempDir dir;
  SmallDisk disk(dir.Path() + "/resources");
  if (!disk.Mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  // At most 1 MB of the 4 MB stays free: below the 2 MB floor used first, above the 512 KB floor
  // used after it.
  disk.Fill(3 * 1024 * 1024);
  auto low = ReadStorageStatus(dir.Path() + "/resources", 2 * 1024 * 1024);
  ASSERT_TRUE(low.has_value()) << low.error().message;
  EXPECT_EQ(low->TotalBytes, 4u * 1024 * 1024);
  EXPECT_LT(low->FreeBytes, 2u * 1024 * 1024);
  EXPECT_TRUE(low->Low);
  auto fine = ReadStorageStatus(dir.Path() + "/resources", 512 * 1024);
  ASSERT_TRUE(fine.has_value());
  EXPECT_FALSE(fine->Low);
  EXPECT_FALSE(ReadStorageStatus(dir.Path() + "/missing", 1).has_value());
}

// The whole report on a kiosk in a temporary working directory: a serial receipt printer that
// reports paper out, a capture-file printer that cannot answer, a modem that is no printer, no
// photo queue, a nearly full disk, and orders the admin service has not had for two hours.
TEST(DiagnosticsReportTest, EverythingTheOperatorNeedsInOneReply) {
  TempWorkDir dir;
  SmallDisk disk(dir.Path() + "/resources");
  if (!disk.Mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  std::string root = dir.Path() + "/devroot";
  testing::ScopedEnv device_root("PEXA_DEVICE_ROOT", root.c_str());
  WriteTextFile(root + "/dev/usb/lp0", "");
  testing::PtyPrinter serial(root + "/dev/ttyUSB0");
  serial.SetStatus({0x1a, 0x32, 0x12, 0x72});
  // A test print went to the serial printer, so it is asked too; the modem beside it never is.
  ASSERT_TRUE(NewThermalPrinter(root + "/dev/ttyUSB0"));
  testing::PtyPrinter modem(root + "/dev/ttyACM0");
  testing::FakeTools tools;
  tools.Add("lpstat", "echo 'lpstat: Invalid destination name in list \"CitizenCX02\".' >&2; exit 1");

  // The relative path lands on the small disk, so the database has to be created after the mount
  // and before the disk is filled.
  auto store = std::make_shared<OrderService>("resources/orders.db");
  for (const char* name : {"Anna", "Ben", "Cleo"}) ASSERT_TRUE(store->CreateOrder("p1", std::nullopt, name));
  {
    // Order 2 is aged through a second connection, which the inner scope closes before the report
    // is collected. With order 1 marked as uploaded, orders 2 and 3 are pending and order 2 is the
    // oldest: 2 hours, or 120 minutes in the warning.
    SQLite::Database db("resources/orders.db", SQLite::OPEN_READWRITE);
    Timestamp old = InLocal(Now().instant - std::chrono::hours(2));
    SQLite::Statement age(db, "UPDATE orders SET created_at = ? WHERE id = 2");
    age.bind(1, FormatStoredTime(old, LocalZoneAbbreviation(old.instant)));
    age.exec();
  }
  disk.Fill(3 * 1024 * 1024);

  PrinterStatusService printers;
  DiagnosticsService service("1.2.3", {.low_space_floor = 2 * 1024 * 1024});
  service.RecordHeartbeat();
  Json report = service.Collect({.receipt_printers = printers.CheckAll(),
                                 .orders = store,
                                 .upload = {.LastUploadedID = 1, .LastUploadTime = At("2026-12-15T10:00:00Z")},
                                 .last_catalogue_sync = At("2026-12-15T09:00:00Z"),
                                 .print_reports_queued = 2});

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
  printers.CheckAllIdle();
  EXPECT_EQ(modem.Requests(), 0);
  EXPECT_EQ(report["photoPrinter"]["status"], "none");
  EXPECT_EQ(report["storage"]["low"], true);
  EXPECT_EQ(report["uploads"]["ordersPending"], 2);
  // 7199 instead of 7200 leaves one second of slack for rounding.
  EXPECT_GE(report["uploads"]["oldestPendingAgeSeconds"].get<std::int64_t>(), 7199);
  EXPECT_EQ(report["uploads"]["printReportsQueued"], 2);
  EXPECT_EQ(report["uploads"]["lastUploadAt"], "2026-12-15T10:00:00Z");
  EXPECT_EQ(report["uploads"]["lastSyncAt"], "2026-12-15T09:00:00Z");
  EXPECT_TRUE(report["uploads"]["lastHeartbeatAt"].is_string());

  auto warnings = report["warnings"].get<std::vector<std::string>>();
  // The two printers with status "unknown" and the absent photo printer add no warning; only
  // paper, disk space and pending orders do.
  ASSERT_EQ(warnings.size(), 3u) << report.dump(2);
  EXPECT_EQ(warnings[0], "Receipt printer " + root + "/dev/ttyUSB0: paper out");
  EXPECT_TRUE(warnings[1].starts_with("Low disk space: ")) << warnings[1];
  EXPECT_EQ(warnings[2], "2 order(s) not uploaded, the oldest for 120 minutes");

  // A later successful sync counts even when it brought no new catalogue.
  service.RecordSync();
  // With no order store passed in, nothing counts as pending. The sync time must now come from the
  // service's own record, as the input carries none.
  Json later = service.Collect({});
  EXPECT_NE(later["uploads"]["lastSyncAt"], "2026-12-15T09:00:00Z");
  EXPECT_EQ(later["uploads"]["ordersPending"], 0);
}

}  // namespace
}  // namespace pexa
