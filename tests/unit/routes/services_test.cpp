/*
 * Checks how the service objects in Services are built, replaced and dropped over a kiosk's life:
 * start-up, enrolment and factory reset. Two tables of readers sort the fields by whether
 * enrolment must rebuild them, and the lifecycle tests walk these tables comparing object
 * addresses before and after. Other tests check where the status report takes its parts from, and
 * in which order the registration and heartbeat services take their settings from the
 * configuration file, the environment and the default. Each test works in its own temporary
 * directory, because the services read their files by relative path.
 */
#include "routes/services.h"

#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "services/config.h"
#include "services/diagnostics.h"
#include "services/heartbeat.h"
#include "services/registration.h"
#include "services/sync.h"
#include "services/updater.h"
#include "test_support.h"

namespace pexa {
namespace {

using Reader = std::function<const void*(Services&)>;

// Turns a pointer to a Services field into a reader that returns the address of the object held
// there now, or null. Erasing the type lets fields of different service types share one table. The
// address serves only for comparison, since the reader keeps no reference to the object.
template <typename T>
Reader Field(std::atomic<std::shared_ptr<T>> Services::* field) {
  return [field](Services& s) -> const void* { return (s.*field).load().get(); };
}

// Every service field of Services, read from its declaration, so a field added later must be placed
// in one of these tables before this test passes.
const std::map<std::string, Reader>& Credentialed() {
  static const std::map<std::string, Reader> kFields = {
      {"sync", Field(&Services::sync)},
      {"order_upload", Field(&Services::order_upload)},
      {"print_status", Field(&Services::print_status)},
      {"heartbeat", Field(&Services::heartbeat)},
  };
  return kFields;
}
// Enrolment must leave these objects in place, so their addresses have to be the same before and
// after it.
const std::map<std::string, Reader>& WithoutCredentials() {
  static const std::map<std::string, Reader> kFields = {
      {"orders", Field(&Services::orders)},
      {"kiosk_health", Field(&Services::kiosk_health)},
      {"registration", Field(&Services::registration)},
      {"updater", Field(&Services::updater)},
      {"receipt_printers", Field(&Services::receipt_printers)},
      {"diagnostics", Field(&Services::diagnostics)},
      {"operator_access", Field(&Services::operator_access)},
  };
  return kFields;
}

TEST(ServicesLifecycle, EveryServiceIsEitherRebuiltByEnrolmentOrHoldsNoCredentials) {
  auto header = ReadFile(testing::SourcePath("src/routes/services.h"));
  ASSERT_TRUE(header);
  std::set<std::string> declared;
  // Takes the field names from the header's text, as C++ can't list members here. The type must be
  // a single word: a field written as std::atomic<std::shared_ptr<SyncService>> sync gives "sync",
  // but a type name with a namespace in it would not match.
  for (const auto& field : testing::RegexSearchAll(*header, R"(std::atomic<std::shared_ptr<\w+>>\s+(\w+))")) {
    declared.insert(field[1]);
  }
  std::set<std::string> placed;
  for (const auto& [name, read] : Credentialed()) placed.insert(name);
  for (const auto& [name, read] : WithoutCredentials()) placed.insert(name);
  // Comparing whole sets catches both a declared field that no table lists and a table entry whose
  // field is gone.
  EXPECT_EQ(declared, placed) << "a service field must be rebuilt by enrolment or listed as holding no key";
}

TEST(ServicesLifecycle, EnrolmentReplacesEveryCredentialedServiceAndKeepsTheOthers) {
  testing::TempWorkDir dir;
  Services services;
  InitSyncService(services);
  InitRegistrationService(services);
  InitOrderUploadService(services);
  InitHeartbeatService(services, "1.2.3");
  InitKioskHealthService(services);
  InitPrintStatusService(services);
  InitUpdateChecker(services, "1.2.3");
  InitPrinterStatusService(services);
  InitDiagnosticsService(services, "1.2.3");
  InitOperatorAccessService(services);
  // Keyed by field name across both tables, so a name may stand in only one of them.
  std::map<std::string, const void*> before;
  for (const auto* table : {&Credentialed(), &WithoutCredentials()}) {
    for (const auto& [name, read] : *table) {
      before[name] = read(services);
      EXPECT_NE(before[name], nullptr) << name << " is built at start-up";
    }
  }

  KioskConfig config{.APIKey = "key-2", .SiteID = "site-2", .BaseURL = "http://127.0.0.1:1"};
  ReinitializeAdminServices(services, config);
  for (const auto& [name, read] : Credentialed()) {
    EXPECT_NE(read(services), nullptr) << name;
    EXPECT_NE(read(services), before[name]) << name << " still holds the old credentials";
  }
  // An equal address means the object was kept and not rebuilt with the same settings.
  for (const auto& [name, read] : WithoutCredentials()) EXPECT_EQ(read(services), before[name]) << name;
  // The version was passed only at start-up and is not an argument of the rebuild, so it must be
  // carried over from the replaced service.
  EXPECT_EQ(services.heartbeat.load()->Version(), "1.2.3");
  EXPECT_EQ(services.order_upload.load()->Config().APIKey, "key-2");
  EXPECT_EQ(services.print_status.load()->Config().APIKey, "key-2");

  // A reset empties the sync and registration references but keeps the order store and the
  // heartbeat service, so code that loads a service must be ready for null.
  ClearAfterReset(services);
  EXPECT_FALSE(services.sync.load());
  EXPECT_FALSE(services.registration.load());
  EXPECT_TRUE(services.orders.load());
  EXPECT_TRUE(services.heartbeat.load());
}

// The status screen's report is fed by the owners of its parts: the upload and sync services'
// state, the receipt printers' service, the orders and the print report queue.
TEST(ServicesLifecycle, StatusReportTakesEachPartFromItsOwner) {
  testing::TempWorkDir dir;
  std::string root = dir.Path() + "/devroot";
  // Device paths are looked up below this root, so the empty file written next is found as the one
  // receipt printer, whatever is attached to the machine running the test.
  testing::ScopedEnv device_root("PEXA_DEVICE_ROOT", root.c_str());
  testing::WriteTextFile(root + "/dev/usb/lp0", "");
  testing::WriteTextFile("resources/order-upload-state.json",
                         R"({"lastUploadedId": 1, "lastUploadTime": "2026-12-15T10:00:00Z"})");
  testing::WriteTextFile("resources/sync-state.json", R"({"version": "v7", "lastSyncTime": "2026-12-15T09:00:00Z"})");
  Services services;
  InitSyncService(services);
  InitOrderUploadService(services);
  InitPrintStatusService(services);
  InitPrinterStatusService(services);

  DiagnosticsInputs inputs = GatherDiagnosticsInputs(services);
  ASSERT_EQ(inputs.receipt_printers.size(), 1u);
  EXPECT_EQ(inputs.receipt_printers[0].Device, root + "/dev/usb/lp0");
  // Compares the pointers: the report must use the same order store and not open another.
  EXPECT_EQ(inputs.orders, services.orders.load());
  EXPECT_EQ(inputs.upload.LastUploadedID, 1);
  EXPECT_EQ(FormatRFC3339Nano(inputs.upload.LastUploadTime), "2026-12-15T10:00:00Z");
  ASSERT_TRUE(inputs.last_catalogue_sync);
  EXPECT_EQ(FormatRFC3339Nano(*inputs.last_catalogue_sync), "2026-12-15T09:00:00Z");
  EXPECT_EQ(inputs.print_reports_queued, 0);

  // After a factory reset there is no sync service and nothing to ask.
  ClearAfterReset(services);
  EXPECT_FALSE(GatherDiagnosticsInputs(services).last_catalogue_sync);
}

TEST(RegistrationInitTest, BaseUrlFromTheEnvironmentOrTheDefaultNeverTheFile) {
  testing::TempWorkDir dir;
  testing::WriteTextFile(kConfigPath, R"({"apiKey":"k","siteId":"s","baseUrl":"http://file"})", 0600);
  Services services;
  {
    testing::ScopedEnv env("PEXA_ADMIN_URL", nullptr);
    InitRegistrationService(services);
    EXPECT_EQ(services.registration.load()->BaseUrl(), kDefaultAdminURL);
  }
  testing::ScopedEnv env("PEXA_ADMIN_URL", "http://env");
  InitRegistrationService(services);
  EXPECT_EQ(services.registration.load()->BaseUrl(), "http://env");
}

// InitHeartbeatService's own resolution: the file counts when it holds a key, whatever its site.
TEST(HeartbeatInitTest, ResolutionFromConfigurationOrEnvironment) {
  struct Case {
    const char* name;
    const char* config;  // nullptr: no file
    const char* env_url;
    const char* env_key;
    std::string want_url, want_key;
  };
  const std::string def = kDefaultAdminURL;
  const Case cases[] = {
      {"file with key and url", R"({"apiKey":"fk","siteId":"","baseUrl":"http://file"})", "http://env", "ek",
       "http://file", "fk"},
      {"file with key, no url", R"({"apiKey":"fk","siteId":"s"})", "http://env", "ek", "http://env", "fk"},
      {"file with key, no url, no env", R"({"apiKey":"fk","siteId":"s"})", nullptr, nullptr, def, "fk"},
      {"empty key ignores the file", R"({"apiKey":"","siteId":"s","baseUrl":"http://file"})", "http://env", "ek",
       "http://env", "ek"},
      {"damaged file", "{", nullptr, "ek", def, "ek"},
      {"no file, no env", nullptr, nullptr, nullptr, def, ""},
      {"empty env counts as unset", nullptr, "", "", def, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so a file written by one case can't reach the next.
    testing::TempWorkDir dir;
    if (c.config) testing::WriteTextFile(kConfigPath, c.config, 0600);
    testing::ScopedEnv url("PEXA_ADMIN_URL", c.env_url);
    testing::ScopedEnv key("PEXA_API_KEY", c.env_key);
    Services services;
    ::testing::internal::CaptureStdout();
    InitHeartbeatService(services, "9.9.9");
    // The whole output is compared, so a damaged file or a lacking key must not add a line of its
    // own.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Heartbeat service initialized\n");
    auto hb = services.heartbeat.load();
    ASSERT_TRUE(hb);
    // The third value stays empty even in the cases whose file has siteId "s".
    EXPECT_EQ(hb->Config(), (SyncConfig{c.want_url, c.want_key, ""}));
    EXPECT_EQ(hb->Version(), "9.9.9");
  }
}

TEST(HeartbeatInitTest, RebuildTakesTheRecordAndTheKeptVersion) {
  testing::TempWorkDir dir;
  testing::ScopedEnv url("PEXA_ADMIN_URL", "http://env");
  Services services;
  ::testing::internal::CaptureStdout();
  InitHeartbeatService(services, "1.2.3");
  reinitializeHeartbeatService(services, KioskConfig{.APIKey = "new", .SiteID = "s"});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Heartbeat service initialized\n");
  EXPECT_EQ(services.heartbeat.load()->Config(), (SyncConfig{"http://env", "new", ""}));
  EXPECT_EQ(services.heartbeat.load()->Version(), "1.2.3");
  reinitializeHeartbeatService(services, KioskConfig{.APIKey = "newer", .SiteID = "s", .BaseURL = "http://rec"});
  EXPECT_EQ(services.heartbeat.load()->Config(), (SyncConfig{"http://rec", "newer", ""}));
}

}  // namespace
}  // namespace pexa
