/*
 * Checks the print kiosk's routes over HTTP: finding an order on its order kiosk or through the
 * admin service, listing the kiosks with their health, and printing an order and queueing its
 * report. One fake peer plays order kiosk 2 for both health checks and lookups, and the simulator
 * plays the admin service. The health round run by Probe decides whether a lookup tries the kiosk
 * at all, so a lookup that should reach it needs a successful Probe first. Both peers record what
 * they were asked and Call returns the log with the reply, so a test can check the answer and the
 * way it was found.
 */
#include "routes/print_kiosk.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "admin_sim.h"
#include "fake_tools.h"
#include "local_server.h"
#include "platform/files.h"
#include "routes/print_status.h"
#include "services/config.h"
#include "test_support.h"

namespace pexa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WriteTextFile;

// The only product in the manifest that the fixture writes.
constexpr const char* kClassicMug = "a0000000-0000-0000-0000-000000000001";

// A peer at the network boundary: answers by the test's settings and records the paths asked.
struct FakePeer {
  testing::LocalServer server;
  // Guards the four fields below, which the server's handler and the test's own thread share.
  std::mutex mu;
  int status = 200;
  std::string body;
  std::vector<std::string> paths;
  std::vector<std::string> keys;

  explicit FakePeer(const std::string& pattern) {
    // Only requests that match the pattern are recorded. The health route the fixture adds to the
    // same server leaves paths and keys alone, so probing does not count as a lookup. The handler
    // keeps this pointer, so the object must stay where it was built.
    server.Server().Get(pattern, [this](const HttpRequest& req, HttpResponse& res) {
      std::lock_guard lock(mu);
      paths.push_back(req.Path());
      keys.push_back(req.Header("X-API-Key"));
      res.status = status;
      res.SetContent(body, "application/json");
    });
    server.Start();
  }
  void Answer(int s, std::string b) {
    std::lock_guard lock(mu);
    status = s;
    body = std::move(b);
  }
  // Returns a copy made under the lock, so the caller can look through it while requests still
  // come in.
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu);
    return paths;
  }
};

// The admin service's order lookup: the simulator, answering each lookup as the test says.
struct AdminLookups {
  testing::AdminSim sim{testing::AdminSim::InProcess("s", "print-key")};
  std::string BaseUrl() const { return sim.BaseUrl(); }
  void Answer(int status, const std::string& body) {
    // The earlier answer is dropped first, so only the latest one is in force. The recorded
    // requests stay.
    sim.ResetFaults();
    sim.AddFault({.route = "order", .status = status, .body = body});
  }
  std::vector<std::string> Paths() { return Field("path"); }
  std::vector<std::string> Keys() { return Field("X-API-Key"); }

 private:
  // "path" selects the request's path; any other name is taken as a header, with an empty string
  // where the request did not carry it.
  std::vector<std::string> Field(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& r : sim.Requests("order")) {
      out.push_back(name == "path" ? r["path"].get<std::string>() : r["headers"].value(name, ""));
    }
    return out;
  }
};

// The print kiosk's routes on a real server; order kiosk 2 is a fake on loopback and the admin
// service the simulator. Printing finds no receipt printer and no photo queue unless a test provides them.
class PrintKioskRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(devroot_);
    tools_.AddOutput("lpstat", "", 1);  // no photo queue
    // The status is read when a probe arrives, so Probe can change it while the fake is running.
    kiosk_.server.Server().Get("/api/health", [this](const HttpRequest&, HttpResponse& res) {
      ReplyJson(res, kiosk_health_status_, Json{{"status", "ok"}});
    });
    // Kiosk 4 is listed without an address: the kiosk list shows it, but a lookup treats it as not
    // found.
    WriteManifest(Json::array(
        {{{"kioskNumber", 2}, {"address", kiosk_.server.BaseURL()}}, {{"kioskNumber", 4}, {"address", ""}}}));
    WriteTextFile(kConfigPath,
                  DumpPretty(Json{{"apiKey", "print-key"}, {"siteId", "s"}, {"baseUrl", admin_.BaseUrl()}}), 0600);
    // The network list is replaced by an empty one, so the results do not depend on the interfaces
    // of the machine running the test.
    services_.kiosk_health.store(std::make_shared<KioskHealthService>([] { return std::vector<LocalNetwork>{}; }, 2s));
    services_.print_status.store(std::make_shared<PrintStatusUploadService>(
        SyncConfig{admin_.BaseUrl(), "print-key", ""}, kPrintStatusQueuePath));
    SetupPrintKioskRoutes(server_.Server(), services_);
    SetupPrintStatusRoutes(server_.Server(), services_);
    server_.Start();
  }
  void WriteManifest(const Json& kiosks) {
    // Only the kiosk list varies. The product has no name or price of its own; the views expected
    // below take "Mugs" and 12.5 from its category.
    WriteTextFile(
        kManifestPath,
        DumpPretty(
            Json{{"version", "1"},
                 {"categories", {{{"id", "10000000-0000-0000-0000-000000000000"}, {"name", "Mugs"}, {"price", 12.5}}}},
                 {"products",
                  {{{"id", kClassicMug},
                    {"categoryId", "10000000-0000-0000-0000-000000000000"},
                    {"productImage", "images/mug.png"},
                    {"sku", "MUG-01"},
                    {"ean", "5901234123457"}}}},
                 {"orderKiosks", kiosks}}));
  }
  // Sets the fake's health answer and runs a check round at once, so the new result is in place on
  // return. With 503 the fake still accepts connections, yet the kiosk counts as unreachable.
  void Probe(bool reachable) {
    kiosk_health_status_ = reachable ? 200 : 503;
    services_.kiosk_health.load()->CheckAll();
  }
  struct Reply {
    int status;
    Json body;
    std::string log;
  };
  // Captures the log of this one request, as the server runs in the same process. A body that does
  // not parse becomes a null Json.
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    ::testing::internal::CaptureStdout();
    auto r = testing::HttpCall("127.0.0.1", server_.Port(), method, path, body);
    std::string log = ::testing::internal::GetCapturedStdout();
    auto parsed = ParseJson(r.body);
    return {r.status, parsed ? *parsed : Json(), log};
  }

  // Members are destroyed in reverse order: server_ ends first, then services_, and only then the
  // two peers those services talk to.
  testing::TempWorkDir dir_;
  std::string devroot_ = dir_.Path() + "/devroot";
  testing::FakeTools tools_;
  testing::ScopedEnv device_root_{"PEXA_DEVICE_ROOT", devroot_.c_str()};
  FakePeer kiosk_{"/api/orders/:id"};
  AdminLookups admin_;
  int kiosk_health_status_ = 200;
  Services services_;
  testing::LocalServer server_;
};

// The product sent along by the kiosk must not reach the reply, which takes the product from the
// print kiosk's own manifest.
const std::string kKioskOrder =
    R"({"success": true, "order": {"id": 42, "product_id": "a0000000-0000-0000-0000-000000000001",
        "customized_text": ["Happy"], "customer_name": "Anna", "created_at": "2025-06-01T14:03:27.5+02:00"},
        "product": {"id": "ignored"}})";
// The admin service names the fields differently and sends null for missing lines and name; the
// lookup has to turn this into the order kiosk's form.
const std::string kAdminRecord =
    R"({"kioskOrderId": 42, "productId": "a0000000-0000-0000-0000-000000000001", "customizedText": null,
        "customerName": null, "createdAt": "2025-06-01T12:03:27Z"})";
// What the manifest entry becomes: images/mug.png gains a leading slash, and the region, which the
// manifest lacks, is filled with zeros.
const Json kProductView = {{"id", kClassicMug},
                           {"name", "Mugs"},
                           {"price", 12.5},
                           {"ean", "5901234123457"},
                           {"productImage", "/images/mug.png"},
                           {"configureRegion", {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 0}}}};

TEST_F(PrintKioskRoutesTest, LookupRepliesAndWhoWasAsked) {
  const std::string direct_failed = "Order lookup: direct request to kiosk 2 failed, trying admin fallback\n";
  const std::string resolved = "Order lookup: resolved order 42 from kiosk 2 via admin fallback\n";
  struct Case {
    const char* name;
    std::string query;
    bool reachable;
    int kiosk_status;
    std::string kiosk_body;
    int admin_status;
    std::string admin_body;
    int status;
    Json error;  // the "error" text, or null for a found order
    bool kiosk_asked, admin_asked;
    std::string log;
  };
  // A 404 from the kiosk is final and the admin service is not asked. Any other direct failure,
  // including a 200 without an order or with bad JSON, goes on to the admin service. If that fails
  // too, the status tells the cases apart: 502 when the kiosk was tried, 503 when it was
  // unreachable, 404 for kiosk 0, which has no direct route. Unknown kiosks and bad parameters are
  // answered without asking anyone.
  const Case cases[] = {
      {"direct", "kiosk=2&order=42", true, 200, kKioskOrder, 200, kAdminRecord, 200, nullptr, true, false, ""},
      {"signed numbers", "kiosk=+2&order=+42", true, 200, kKioskOrder, 200, kAdminRecord, 200, nullptr, true, false,
       ""},
      {"direct 404", "kiosk=2&order=42", true, 404, "{}", 200, kAdminRecord, 404, "order not found on kiosk", true,
       false, ""},
      {"direct 500, admin has it", "kiosk=2&order=42", true, 500, "{}", 200, kAdminRecord, 200, nullptr, true, true,
       direct_failed + resolved},
      {"direct 500, admin 404", "kiosk=2&order=42", true, 500, "{}", 404, "{}", 502, "failed to contact order kiosk",
       true, true, direct_failed},
      {"direct without order, admin 500", "kiosk=2&order=42", true, 200, R"({"success": true})", 500, "{}", 502,
       "failed to contact order kiosk", true, true, direct_failed},
      {"direct bad JSON", "kiosk=2&order=42", true, 200, "<html>", 200, kAdminRecord, 200, nullptr, true, true,
       direct_failed + resolved},
      {"unreachable, admin has it", "kiosk=2&order=42", false, 200, kKioskOrder, 200, kAdminRecord, 200, nullptr, false,
       true, resolved},
      {"unreachable, admin 404", "kiosk=2&order=42", false, 200, kKioskOrder, 404, "{}", 503,
       "kiosk 2 is unreachable and admin lookup failed: order not found on admin (may not be uploaded yet)", false,
       true, ""},
      {"unreachable, admin 500", "kiosk=2&order=42", false, 200, kKioskOrder, 500, "{}", 503,
       "kiosk 2 is unreachable and admin lookup failed: admin returned status 500", false, true, ""},
      {"kiosk 0 asks only the admin", "kiosk=0&order=42", true, 200, kKioskOrder, 200, kAdminRecord, 200, nullptr,
       false, true, "Order lookup: resolved order 42 from kiosk 0 via admin fallback\n"},
      {"kiosk 0, admin 404", "kiosk=0&order=42", true, 200, kKioskOrder, 404, "{}", 404,
       "order not found: order not found on admin (may not be uploaded yet)", false, true, ""},
      {"unknown kiosk", "kiosk=3&order=42", true, 200, kKioskOrder, 200, kAdminRecord, 404, "kiosk 3 not found", false,
       false, ""},
      {"kiosk without address", "kiosk=4&order=42", true, 200, kKioskOrder, 200, kAdminRecord, 404, "kiosk 4 not found",
       false, false, ""},
      {"missing order", "kiosk=2", true, 200, "", 200, "", 400, "kiosk and order query parameters are required", false,
       false, ""},
      {"empty kiosk", "kiosk=&order=1", true, 200, "", 200, "", 400, "kiosk and order query parameters are required",
       false, false, ""},
      {"bad kiosk", "kiosk=2a&order=42", true, 200, "", 200, "", 400, "invalid kiosk number", false, false, ""},
      {"bad order", "kiosk=2&order=4.2", true, 200, "", 200, "", 400, "invalid order ID", false, false, ""},
      {"order beyond 64 bits", "kiosk=2&order=9223372036854775808", true, 200, "", 200, "", 400, "invalid order ID",
       false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Probe(c.reachable);
    kiosk_.Answer(c.kiosk_status, c.kiosk_body);
    admin_.Answer(c.admin_status, c.admin_body);
    // Both recorders keep growing through the loop, so each case compares with the counts taken
    // just before its call.
    size_t kiosk_before = kiosk_.Paths().size(), admin_before = admin_.Paths().size();
    Reply r = Call("GET", "/api/lookup-order?" + c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.error.is_null()) {
      ASSERT_TRUE(r.body.is_object()) << r.body;
      EXPECT_EQ(r.body.size(), 2u) << r.body;  // "order" and "product", no "success"
      EXPECT_EQ(r.body["order"]["id"], 42);
      EXPECT_EQ(r.body["order"]["product_id"], kClassicMug);
      EXPECT_EQ(r.body["product"], kProductView);
    } else if (c.status == 503) {
      // Whether the admin service answered "no such order" or not at all.
      EXPECT_EQ(r.body, (Json{{"error", c.error}, {"adminNotFound", c.admin_status == 404}}));
    } else {
      // The whole body is compared, so "adminNotFound" may appear in 503 replies only.
      EXPECT_EQ(r.body, (Json{{"error", c.error}}));
    }
    EXPECT_EQ(kiosk_.Paths().size() > kiosk_before, c.kiosk_asked);
    EXPECT_EQ(admin_.Paths().size() > admin_before, c.admin_asked);
    EXPECT_EQ(r.log, c.log);
  }
  // What each peer was asked, with the admin key from the configuration.
  EXPECT_EQ(kiosk_.Paths().front(), "/api/orders/42");
  // The first admin request comes from the case "direct 500, admin has it", the first one in the
  // table to fall back. Its path carries the kiosk number and then the order id.
  EXPECT_EQ(admin_.Paths().front(), "/api/kiosk/orders/2/42");
  EXPECT_EQ(admin_.Keys().front(), "print-key");
}

TEST_F(PrintKioskRoutesTest, AnOrderFromTheAdminServiceKeepsItsEmptyFields) {
  Probe(false);
  admin_.Answer(200, kAdminRecord);
  Reply r = Call("GET", "/api/lookup-order?kiosk=2&order=42");
  ASSERT_EQ(r.status, 200);
  // Null lines become an empty array, whereas a null name is left out altogether. The creation
  // time is passed on unchanged.
  EXPECT_EQ(r.body["order"], (Json{{"id", 42},
                                   {"product_id", kClassicMug},
                                   {"customized_text", Json::array()},
                                   {"created_at", "2025-06-01T12:03:27Z"}}));

  // An unknown product gets the placeholder view.
  admin_.Answer(200, R"({"kioskOrderId": 42, "productId": "nope"})");
  r = Call("GET", "/api/lookup-order?kiosk=2&order=42");
  ASSERT_EQ(r.status, 200);
  // The lookup still succeeds: the placeholder keeps the unknown id, has price 0 and carries no
  // EAN or image.
  EXPECT_EQ(r.body["product"], (Json{{"id", "nope"}, {"name", "Unknown Product"}, {"price", 0}}));
}

TEST_F(PrintKioskRoutesTest, TheAdminLookupTakesItsSettingsFromTheFileAtEachCall) {
  // With kiosk 2 unreachable, lookups for it go to the admin service just as those for kiosk 0 do.
  // The test uses both, as each puts its own words before the same admin error.
  Probe(false);
  admin_.Answer(200, kAdminRecord);
  // Without a key nothing is sent; the environment is not consulted.
  testing::ScopedEnv key("PEXA_API_KEY", "env-key");
  // The address is that of the live simulator. If the environment were used, a request would
  // arrive there and the recorded paths would not stay empty.
  testing::ScopedEnv url("PEXA_ADMIN_URL", admin_.BaseUrl().c_str());
  WriteTextFile(kConfigPath, DumpPretty(Json{{"apiKey", ""}, {"siteId", "s"}}), 0600);
  Reply r = Call("GET", "/api/lookup-order?kiosk=0&order=42");
  EXPECT_EQ(r.body["error"], "order not found: no API key configured for admin fallback");
  EXPECT_TRUE(admin_.Paths().empty());
  // A missing file must give the same error as a file with an empty key.
  fs::remove(kConfigPath);
  r = Call("GET", "/api/lookup-order?kiosk=2&order=42");
  EXPECT_EQ(r.body["error"],
            "kiosk 2 is unreachable and admin lookup failed: no API key configured for admin fallback");
  EXPECT_TRUE(admin_.Paths().empty());

  // A base URL that is no URL fails before anything is sent.
  WriteTextFile(kConfigPath, DumpPretty(Json{{"apiKey", "k"}, {"siteId", "s"}, {"baseUrl", "not a url"}}), 0600);
  r = Call("GET", "/api/lookup-order?kiosk=0&order=42");
  // The end of the message depends on the URL parser, so only its start is compared: rfind with
  // position 0 finds the text at the very beginning or not at all.
  EXPECT_EQ(r.body["error"].get<std::string>().rfind("order not found: failed to create request: ", 0), 0u) << r.body;

  // A changed file is read by the next lookup.
  WriteTextFile(kConfigPath, DumpPretty(Json{{"apiKey", "new-key"}, {"siteId", "s"}, {"baseUrl", admin_.BaseUrl()}}),
                0600);
  r = Call("GET", "/api/lookup-order?kiosk=0&order=42");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(admin_.Keys().back(), "new-key");
  // One request in total shows that none of the three lookups before this one got through to the
  // admin service.
  EXPECT_TRUE(admin_.Paths().size() == 1u);

  // Valid JSON with status 200, but an array is no order record, so it has to fail as a parse
  // error.
  admin_.Answer(200, "[1, 2]");
  r = Call("GET", "/api/lookup-order?kiosk=0&order=42");
  EXPECT_EQ(r.body["error"].get<std::string>().rfind("order not found: failed to parse admin response: ", 0), 0u)
      << r.body;
}

TEST_F(PrintKioskRoutesTest, ManifestFailuresAnswer500) {
  // Removed after the routes were set up, so both must load the manifest when they are called.
  fs::remove(kManifestPath);
  EXPECT_EQ(Call("GET", "/api/lookup-order?kiosk=2&order=42").body, (Json{{"error", "failed to load manifest"}}));
  EXPECT_EQ(Call("GET", "/api/kiosks").status, 500);
}

TEST_F(PrintKioskRoutesTest, TheKioskListFollowsTheManifest) {
  // Before the first health round each kiosk counts as offline, even though the fake is already
  // listening.
  Reply r = Call("GET", "/api/kiosks");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            (Json::array(
                {{{"kioskNumber", 2}, {"address", kiosk_.server.BaseURL()}, {"online", false}, {"sameSubnet", false}},
                 {{"kioskNumber", 4}, {"address", ""}, {"online", false}, {"sameSubnet", false}}})));
  Probe(true);
  r = Call("GET", "/api/kiosks");
  EXPECT_EQ(r.body[0]["online"], true);
  // Two entries with one number share one result.
  std::string closed = "http://127.0.0.1:" + std::to_string(testing::FreePort());
  // Both entries have number 2, but only the second address answers. Health is kept by number, so
  // both show online, while each still lists its own address.
  WriteManifest(Json::array(
      {{{"kioskNumber", 2}, {"address", closed}}, {{"kioskNumber", 2}, {"address", kiosk_.server.BaseURL()}}}));
  Probe(true);
  r = Call("GET", "/api/kiosks");
  EXPECT_EQ(r.body[0]["online"], true);
  EXPECT_EQ(r.body[1]["online"], true);
  EXPECT_EQ(r.body[0]["address"], closed);
  WriteManifest(Json::array());
  // An empty list must come back as an array, not as null.
  EXPECT_EQ(Call("GET", "/api/kiosks").body, Json::array());
}

TEST_F(PrintKioskRoutesTest, APrintCarriesTheOrderKiosksNumberAndQueuesItsReport) {
  std::string capture = devroot_ + "/dev/usb/lp0";
  // An empty plain file at the device path stands in for the receipt printer and collects what is
  // printed.
  WriteTextFile(capture, "");
  Json order = {
      {"id", 42}, {"product_id", kClassicMug}, {"customized_text", {"Happy"}}, {"created_at", "2025-06-01T12:03:27Z"}};
  Json product = {{"id", kClassicMug}, {"name", "Mugs"}, {"price", 12.5}};
  // The receipt carries the request's kiosk number, whatever the print kiosk's own number.
  Reply r =
      Call("POST", "/api/print-order", DumpCompact(Json{{"order", order}, {"product", product}, {"kioskNumber", 2}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, (Json{{"message", "Order printed successfully"}, {"success", true}}));
  // The reference pads the kiosk number to two digits and the order id to four: kiosk 2 and order
  // 42 give 02-0042.
  EXPECT_NE(testing::ReadTextFile(capture).find("Order Ref: 02-0042\n"), std::string::npos);
  // The pending count is a running total in this test: 1 after this print, still 1 after kiosk 0
  // and the refused bodies, and 2 after the last print.
  EXPECT_EQ(services_.print_status.load()->GetPendingCount(), 1);
  EXPECT_NE(r.log.find("Print status: queued status for kiosk 2 order 42\n"), std::string::npos) << r.log;

  // Kiosk number 0 prints but queues nothing.
  WriteTextFile(capture, "");
  // A body without "kioskNumber" counts as kiosk 0, which gives the reference 00-0042.
  r = Call("POST", "/api/print-order", DumpCompact(Json{{"order", order}, {"product", product}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(testing::ReadTextFile(capture).find("Order Ref: 00-0042\n"), std::string::npos);
  EXPECT_EQ(services_.print_status.load()->GetPendingCount(), 1);

  // A body without "product" (or not JSON) prints nothing.
  for (std::string body : {DumpCompact(Json{{"order", order}, {"kioskNumber", 2}}),
                           DumpCompact(Json{{"order", order}, {"product", nullptr}}), std::string("{"),
                           DumpCompact(Json{{"order", order}, {"product", product}, {"kioskNumber", "2"}})}) {
    // The four bodies are a missing product, a null product, cut-off JSON and a kiosk number sent
    // as text. The last one has a printable order, so the empty capture shows that the body is
    // checked in full before printing starts.
    WriteTextFile(capture, "");
    r = Call("POST", "/api/print-order", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, (Json{{"error", "invalid request body"}}));
    EXPECT_EQ(fs::file_size(capture), 0u);
  }
  EXPECT_EQ(services_.print_status.load()->GetPendingCount(), 1);

  // With no receipt printer and no photo queue the print still answers 200 and queues the report.
  fs::remove(capture);
  r = Call("POST", "/api/print-order", DumpCompact(Json{{"order", order}, {"product", product}, {"kioskNumber", 2}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(services_.print_status.load()->GetPendingCount(), 2);

  // The queue routes.
  EXPECT_EQ(Call("GET", "/api/print-status/queue").body, (Json{{"pending", 2}}));
}

}  // namespace
}  // namespace pexa
