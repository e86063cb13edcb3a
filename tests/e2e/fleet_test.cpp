/*
 * Follows a kiosk's life with the admin service using the real program and an admin simulator:
 * enrolment, heartbeats and factory reset. Each test prepares a working directory, starts the
 * kiosk on it, calls its local routes as the screen would, and then looks at what the simulator
 * received and what was left on disk. State passes from one process to the next through that
 * directory, so kiosk objects live in inner scopes that end before the directory is used again or
 * removed.
 */
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "admin_sim.h"
#include "kiosk_process.h"
#include "platform/json.h"
#include "platform/process.h"
#include "services/orders.h"
#include "test_support.h"

namespace pexa::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A body that is not JSON comes back as a JSON string with the raw text, so a failed comparison
// prints what the kiosk really sent.
Json Body(const HttpReply& reply) {
  auto parsed = ParseJson(reply.body);
  return parsed ? *parsed : Json(reply.body);
}

// A kiosk that has never been enrolled, pointed at the simulator by PEXA_ADMIN_URL only.
KioskProcess::Options Unenrolled(AdminSim& sim, const std::string& dir) {
  // Key and site are set to empty strings explicitly, so the kiosk knows where the admin service
  // is but has no identity there.
  return KioskProcess::Options{.env = {{"PEXA_ADMIN_URL", sim.BaseUrl()},
                                       {"PEXA_API_KEY", ""},
                                       {"PEXA_SITE_ID", ""},
                                       {"PEXA_DEVICE_ROOT", dir + "/devroot"}},
                               .workdir = dir + "/work"};
}

TEST(FleetE2E, EnrolmentThroughTheScreenRoutesThenOrdersReachTheAdminServiceAtOnce) {
  // With 0 the simulator does not approve by itself: the polls below stay pending until the test
  // sets the decision.
  AdminSim sim(AdminSim::Options{.approve_after = 0});
  ASSERT_TRUE(sim.Ready());
  TempDir workdir("pexa-enrol");
  const std::string& dir = workdir.Path();
  fs::create_directories(dir + "/work");
  {
    KioskProcess kiosk(Unenrolled(sim, dir));
    std::string out = kiosk.Process().Stdout();
    // The start lines in their order.
    size_t at = 0;
    for (const char* line :
         {"Order upload service initialized\n", "Heartbeat service initialized\n",
          "Updater: ready (current version: " PEXA_VERSION ")\n", "Order uploader: started (every 5 minutes)\n",
          "Heartbeat: started (every 1 minute)\n", "Periodic sync: started (every 5 minutes)\n"}) {
      // Each search starts where the previous line was found, which enforces the order. A missing
      // line leaves the position unchanged, so the remaining lines are still checked.
      size_t found = out.find(line, at);
      EXPECT_NE(found, std::string::npos) << line << "\n" << out;
      if (found != std::string::npos) at = found;
    }

    EXPECT_EQ(Body(kiosk.Call("GET", "/api/status")),
              (Json{{"needsRegistration", true}, {"isConfigured", false}, {"hasManifest", false}}));
    auto start = kiosk.Call("POST", "/api/registration/start");
    ASSERT_EQ(start.status, 200) << start.body;
    Json started = Body(start);
    std::string auth = started["authKey"];
    EXPECT_TRUE(started["friendlyName"].get<std::string>().starts_with("Demo Kiosk "));
    EXPECT_FALSE(started["expiresAt"].get<std::string>().empty());
    auto reg = sim.Requests("register").at(0);
    EXPECT_EQ(reg["headers"]["Content-Type"], "application/json");
    // There is no key before enrolment, so the header must be absent rather than empty.
    EXPECT_FALSE(reg["headers"].contains("X-API-Key"));

    // Polling must not change the state: both replies are pending, with an empty key and no kiosk
    // number at all.
    for (int poll = 0; poll < 2; ++poll) {
      auto pending = Body(kiosk.Call("GET", "/api/registration/status?authKey=" + auth));
      EXPECT_EQ(pending["status"], "pending");
      EXPECT_EQ(pending["apiKey"], "");
      EXPECT_FALSE(pending.contains("kioskNumber"));
    }
    sim.SetRegistration(auth, "approved", "order", 7);
    Json approved = Body(kiosk.Call("GET", "/api/registration/status?authKey=" + auth));
    ASSERT_EQ(approved["status"], "approved");
    EXPECT_EQ(approved["kioskNumber"], 7);
    EXPECT_EQ(approved["siteId"], sim.Site());

    // The approval alone does not configure the kiosk. The caller posts the approved fields back,
    // and that request saves them and runs the first sync.
    Json complete{{"apiKey", approved["apiKey"]},
                  {"siteId", approved["siteId"]},
                  {"kioskType", approved["kioskType"]},
                  {"kioskNumber", approved["kioskNumber"]}};
    auto done = kiosk.Call("POST", "/api/registration/complete", complete.dump());
    ASSERT_EQ(done.status, 200) << done.body;
    Json finished = Body(done);
    EXPECT_EQ(finished["success"], true);
    EXPECT_EQ(finished["message"], "Registration complete");
    EXPECT_GT(finished["assetsTotal"].get<int>(), 0);
    // Nothing was on disk before, so the first sync has to fetch each asset and both counts agree.
    EXPECT_EQ(finished["assetsUpdated"], finished["assetsTotal"]);
    EXPECT_FALSE(finished.contains("manifestOk"));
    EXPECT_EQ(Body(kiosk.Call("GET", "/api/status")), (Json{{"needsRegistration", false},
                                                            {"isConfigured", true},
                                                            {"hasManifest", true},
                                                            {"kioskType", "order"},
                                                            {"kioskNumber", 7}}));
    // The file is wrapped in a reply just to reuse Body for parsing; the status 200 has no meaning
    // here.
    auto config = Body(HttpReply{200, ReadTextFile(dir + "/work/resources/config.json")});
    EXPECT_EQ(config["baseUrl"], sim.BaseUrl());
    EXPECT_EQ(config["apiKey"], approved["apiKey"]);

    // An order placed right after enrolment reaches the admin service under the new key.
    std::string product = sim.Manifest()["products"][0]["id"];
    auto order =
        kiosk.Call("POST", "/api/process-order", Json{{"product_id", product}, {"customer_name", "Anna"}}.dump());
    ASSERT_EQ(order.status, 201) << order.body;
    // The uploader's period is five minutes, so an order arriving within 30 seconds shows that
    // placing it triggered the upload.
    ASSERT_TRUE(Eventually([&] { return sim.Orders()["orders"].size() == 1; }, 30s)) << kiosk.Process().Stdout();
    EXPECT_EQ(sim.Orders()["orders"][0]["kioskNumber"], 7);
    EXPECT_EQ(sim.Orders()["orders"][0]["customerName"], "Anna");
    // An upload now also goes out with the new key.
    auto upload = kiosk.Call("POST", "/api/orders/upload");
    EXPECT_EQ(upload.status, 200) << upload.body;
  }
}

TEST(FleetE2E, RejectedOnTheOperatorPageExpiredAndEncodedKeys) {
  // Undecided registrations lapse after two seconds. The rejection below has to happen within that
  // time, while the second key is left alone to expire.
  AdminSim sim(AdminSim::Options{.approve_after = 0, .extra_args = {"--expire-after", "2"}});
  ASSERT_TRUE(sim.Ready());
  TempDir workdir("pexa-enrol");
  const std::string& dir = workdir.Path();
  fs::create_directories(dir + "/work");
  {
    KioskProcess kiosk(Unenrolled(sim, dir));
    std::string rejected = Body(kiosk.Call("POST", "/api/registration/start"))["authKey"];
    std::string lapsing = Body(kiosk.Call("POST", "/api/registration/start"))["authKey"];
    // The operator's page lists both with their buttons; rejecting is a form post.
    auto page = sim.Call("GET", "/admin");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("/admin/registrations/" + rejected + "/reject"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("/admin/registrations/" + lapsing + "/approve"), std::string::npos);
    auto decided = sim.Call("POST", "/admin/registrations/" + rejected + "/reject", "",
                            {{"Content-Type", "application/x-www-form-urlencoded"}});
    // The form post is answered with a redirect, so the operator's browser loads a page again
    // instead of repeating the post.
    EXPECT_EQ(decided.status, 303);
    Json status = Body(kiosk.Call("GET", "/api/registration/status?authKey=" + rejected));
    EXPECT_EQ(status["status"], "rejected");
    EXPECT_EQ(status["apiKey"], "");

    ASSERT_TRUE(Eventually(
        [&] { return Body(kiosk.Call("GET", "/api/registration/status?authKey=" + lapsing))["status"] == "expired"; },
        10s));

    // A key with "/" and "?" reaches the admin service as one segment.
    sim.AddRegistration("a/b?c d");
    // The query value decodes to "a/b?c d". The kiosk must encode it again for the admin URL,
    // otherwise the slash would split the path and the question mark would start a query.
    Json odd = Body(kiosk.Call("GET", "/api/registration/status?authKey=a%2Fb%3Fc%20d"));
    EXPECT_EQ(odd["status"], "pending") << odd;
    bool seen = false;
    // One poll counted on exactly this key proves that the request reached the right registration;
    // a pending status alone would not.
    for (const auto& r : sim.Registrations()) seen |= r["authKey"] == "a/b?c d" && r["polls"] == 1;
    EXPECT_TRUE(seen) << sim.Registrations();

    // Approval on the page with a type and number.
    std::string third = Body(kiosk.Call("POST", "/api/registration/start"))["authKey"];
    sim.Call("POST", "/admin/registrations/" + third + "/approve", "kioskType=print&kioskNumber=12",
             {{"Content-Type", "application/x-www-form-urlencoded"}});
    Json approved = Body(kiosk.Call("GET", "/api/registration/status?authKey=" + third));
    EXPECT_EQ(approved["status"], "approved");
    EXPECT_EQ(approved["kioskType"], "print");
    EXPECT_EQ(approved["kioskNumber"], 12);

    // The admin service failing: every error reply of the relay.
    sim.AddFault({.route = "register", .status = 404, .times = 1});
    auto failed = kiosk.Call("POST", "/api/registration/start");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(Body(failed), (Json{{"error", "registration failed with status 404"}}));
  }
}

// Without the admin URL in the environment, completion saves the built-in default as base URL; the
// sync there cannot reach anything in the test's own network.
TEST(FleetE2E, CompletionWithoutAdminUrlSavesTheBuiltInDefault) {
  TempDir workdir("pexa-enrol");
  const std::string& dir = workdir.Path();
  fs::create_directories(dir + "/work");
  {
    KioskProcess kiosk(
        KioskProcess::Options{.env = {{"PEXA_ADMIN_URL", ""}, {"PEXA_API_KEY", ""}}, .workdir = dir + "/work"});
    auto done = kiosk.Call("POST", "/api/registration/complete", R"({"apiKey":"k","siteId":"s"})");
    // The reply is an error because the sync failed, yet the posted values are already saved, as
    // the config check below shows.
    EXPECT_EQ(done.status, 500);
    Json body = Body(done);
    EXPECT_EQ(body["success"], false);
    EXPECT_EQ(body["manifestOk"], false);
    auto config = Body(HttpReply{200, ReadTextFile(dir + "/work/resources/config.json")});
    // The whole object is compared, so kiosk type and number, which were not posted, must not
    // appear as empty or zero entries.
    EXPECT_EQ(config, (Json{{"apiKey", "k"}, {"siteId", "s"}, {"baseUrl", PEXA_DEFAULT_ADMIN_URL}}));
    // Saved credentials are not enough: after the failed sync the kiosk still asks to be enrolled.
    EXPECT_EQ(Body(kiosk.Call("GET", "/api/status"))["needsRegistration"], true);
  }
}

// An interface of the test's own namespace gives it a non-loopback address for "X-Kiosk-Address".
TEST(FleetE2E, HeartbeatsCarryKeyVersionAndAddress) {
  AdminSim sim;
  ASSERT_TRUE(sim.Ready());
  TempDir workdir("pexa-beat");
  const std::string& dir = workdir.Path();
  fs::create_directories(dir + "/work");
  {
    KioskProcess kiosk(KioskProcess::Options{.env = {{"PEXA_ADMIN_URL", sim.BaseUrl()}, {"PEXA_API_KEY", ""}},
                                             .workdir = dir + "/work"});
    // The period is one minute, so a request within 20 seconds must be the heartbeat sent at
    // start.
    ASSERT_TRUE(Eventually([&] { return !sim.Requests("heartbeat").empty(); }, 20s));
    Json beat = sim.Requests("heartbeat")[0];
    EXPECT_EQ(beat["method"], "POST");
    // The key header goes out empty (the simulator's server drops empty headers; the unit test
    // sees it on the wire).
    EXPECT_EQ(beat["headers"].value("X-API-Key", ""), "");
    EXPECT_EQ(beat["headers"]["X-Kiosk-Version"], PEXA_VERSION);
    // At this point the namespace has just loopback, which must not be reported as an address.
    EXPECT_FALSE(beat["headers"].contains("X-Kiosk-Address"));
    EXPECT_FALSE(beat["headers"].contains("Content-Type"));
    EXPECT_EQ(beat["status"], 401);  // the simulator knows no empty key
    // The log line is written after the reply has arrived, so it may lag behind the request the
    // simulator has already recorded.
    EXPECT_TRUE(Eventually(
        [&] {
          return kiosk.Process().Stdout().find("Heartbeat: heartbeat failed with status 401\n") != std::string::npos;
        },
        10s));
  }
  // This kernel has no dummy interfaces; one end of a veth pair serves the same purpose.
  for (auto cmd : {std::vector<std::string>{"ip", "link", "add", "pexa-v0", "type", "veth", "peer", "name", "pexa-v1"},
                   std::vector<std::string>{"ip", "addr", "add", "198.51.100.7/24", "dev", "pexa-v0"},
                   std::vector<std::string>{"ip", "link", "set", "pexa-v0", "up"},
                   std::vector<std::string>{"ip", "link", "set", "pexa-v1", "up"}}) {
    // Both ends are brought up because a veth interface has no carrier while its peer is down.
    // Tool output is combined, and a failure stops the test here, since the address check below
    // depends on the interface.
    auto st = RunProcess(cmd, {.combine_output = true});
    ASSERT_TRUE(st) << st.error().message;
  }
  sim.ClearRequests();
  {
    // This start has a valid key, so the simulator accepts the heartbeat and lists it with its
    // key, version and address.
    KioskProcess kiosk(KioskProcess::Options{.env = {{"PEXA_ADMIN_URL", sim.BaseUrl()}, {"PEXA_API_KEY", sim.ApiKey()}},
                                             .workdir = dir + "/work"});
    ASSERT_TRUE(Eventually([&] { return !sim.Heartbeats().empty(); }, 20s));
    Json beat = sim.Heartbeats()[0];
    EXPECT_EQ(beat["apiKey"], sim.ApiKey());
    EXPECT_EQ(beat["version"], PEXA_VERSION);
    // The address is sent as a complete URL with scheme and port, not as a bare IP.
    EXPECT_EQ(beat["address"], "http://198.51.100.7:8080");
  }
  (void)RunProcess({"ip", "link", "del", "pexa-v0"});
}

// An enrolled order kiosk with orders the admin service has not seen yet.
void EnrolledKioskWithPendingOrder(AdminSim& sim, const std::string& base_url, const std::string& dir) {
  // Writes the state an enrolled kiosk would have, without running an enrolment. It must be called
  // before the kiosk starts on this directory. The config holds the API key, hence the owner-only
  // mode.
  WriteTextFile(dir + "/work/resources/config.json",
                DumpPretty(OrderedJson{{"apiKey", sim.ApiKey()},
                                       {"siteId", sim.Site()},
                                       {"baseUrl", base_url},
                                       {"kioskType", "order"},
                                       {"kioskNumber", 1}}),
                0600);
  WriteTextFile(dir + "/work/resources/manifest.json", "{}");
  // The nested directories make sure that a reset has to empty the resources recursively.
  WriteTextFile(dir + "/work/resources/images/products/nested/deeper/a.png", "x");
  // This file lies beside resources, not in it, and so has to survive a reset.
  WriteTextFile(dir + "/work/screen-rotation", "left");
  // The order is created through the real store, which gives the database its proper tables. The
  // store is local, so it is gone before the kiosk opens the same file.
  OrderService store(dir + "/work/resources/orders.db");
  EXPECT_TRUE(store.CreateOrder("p-1", std::vector<std::string>{"Anna"}, "Anna"));
}

TEST(FleetE2E, ResetSavesThePendingOrderDeregistersEmptiesAndExitsWithZeroAfterOneSecond) {
  AdminSim sim;
  ASSERT_TRUE(sim.Ready());
  TempDir workdir("pexa-reset");
  const std::string& dir = workdir.Path();
  EnrolledKioskWithPendingOrder(sim, sim.BaseUrl(), dir);
  {
    // The environment's admin URL is empty, so upload and deregistration can reach the simulator
    // only through the saved baseUrl.
    KioskProcess kiosk(KioskProcess::Options{.env = {{"PEXA_ADMIN_URL", ""}}, .workdir = dir + "/work"});
    ASSERT_TRUE(kiosk.Process().Running());
    auto reset = kiosk.Call("POST", "/api/reset");
    auto replied = std::chrono::steady_clock::now();
    ASSERT_EQ(reset.status, 200) << reset.body;
    EXPECT_EQ(reset.body,
              R"({"message":"Factory reset complete. The application will restart shortly.","success":true})");
    // Its last second: the emptied references answer 503.
    EXPECT_EQ(kiosk.Call("POST", "/api/registration/start").status, 503);
    EXPECT_EQ(kiosk.Call("POST", "/api/sync").status, 503);
    int status = kiosk.Process().Wait(20s);
    auto ended = std::chrono::steady_clock::now();
    EXPECT_EQ(status, 0);
    // The bound is a little under one second because the clock is read after the reply has
    // arrived, when part of the kiosk's delay may already have passed.
    EXPECT_GE(ended - replied, 900ms);
    EXPECT_LT(ended - replied, 10s);

    // The order went out before the deregistration.
    ASSERT_EQ(sim.Orders()["orders"].size(), 1u);
    EXPECT_EQ(sim.Orders()["orders"][0]["productId"], "p-1");
    ASSERT_EQ(sim.Deregistrations().size(), 1u);
    EXPECT_EQ(sim.Deregistrations()[0]["kioskNumber"], 1);
    auto requests = sim.Requests();
    // Zero stands for "not seen". The check that the orders number is above zero is needed,
    // because a missing upload would otherwise pass as being earlier than the deregistration. The
    // first upload is taken and compared with the last deregistration.
    std::int64_t orders_seq = 0, deregister_seq = 0;
    for (const auto& r : requests) {
      if (r["route"] == "orders" && orders_seq == 0) orders_seq = r["seq"];
      if (r["route"] == "deregister") deregister_seq = r["seq"];
    }
    EXPECT_GT(orders_seq, 0);
    EXPECT_LT(orders_seq, deregister_seq);
    std::string out = kiosk.Process().Stdout();
    EXPECT_NE(out.find("Successfully deregistered from PexaAdmin\n"), std::string::npos) << out;

    EXPECT_TRUE(fs::is_directory(dir + "/work/resources"));
    // The directory itself stays and just its contents go, including config, manifest and order
    // database.
    EXPECT_TRUE(fs::is_empty(dir + "/work/resources"));
    EXPECT_EQ(ReadTextFile(dir + "/work/screen-rotation"), "left");
  }
  // After the restart the kiosk asks to be enrolled.
  {
    // The same working directory is used again, so the kiosk starts from exactly what the reset
    // left.
    KioskProcess kiosk(KioskProcess::Options{.env = {{"PEXA_ADMIN_URL", sim.BaseUrl()}}, .workdir = dir + "/work"});
    EXPECT_EQ(Body(kiosk.Call("GET", "/api/status")),
              (Json{{"needsRegistration", true}, {"isConfigured", false}, {"hasManifest", false}}));
  }
}

TEST(FleetE2E, ResetWithoutResourcesAndWithoutBaseUrlUsesTheBuiltInDefault) {
  AdminSim sim;
  ASSERT_TRUE(sim.Ready());
  TempDir workdir("pexa-reset");
  const std::string& dir = workdir.Path();
  fs::create_directories(dir + "/work");
  {
    KioskProcess kiosk(KioskProcess::Options{.env = {{"PEXA_ADMIN_URL", sim.BaseUrl()}}, .workdir = dir + "/work"});
    auto reset = kiosk.Call("POST", "/api/reset");
    EXPECT_EQ(reset.status, 200);
    // Having nothing to deregister is logged but does not stop the reset: the reply is 200 and the
    // exit status 0.
    EXPECT_EQ(kiosk.Process().Wait(20s), 0);
    EXPECT_NE(kiosk.Process().Stdout().find("Deregistration from PexaAdmin failed (continuing with reset): "
                                            "no config available to deregister\n"),
              std::string::npos);
    // Either outcome is fine, since there was no resources directory before the start.
    EXPECT_TRUE(!fs::exists(dir + "/work/resources") || fs::is_empty(dir + "/work/resources"));
  }

  // "baseUrl" empty while PEXA_ADMIN_URL is set: the deregistration goes to the built-in default,
  // which the test's own network cannot reach, and never to the simulator.
  TempDir second("pexa-reset");
  EnrolledKioskWithPendingOrder(sim, "", second.Path());
  // Drops the requests of the first kiosk, so that the check for no deregistration below concerns
  // this one alone.
  sim.ClearRequests();
  {
    KioskProcess kiosk(
        KioskProcess::Options{.env = {{"PEXA_ADMIN_URL", sim.BaseUrl()}}, .workdir = second.Path() + "/work"});
    auto reset = kiosk.Call("POST", "/api/reset");
    EXPECT_EQ(reset.status, 200);
    EXPECT_EQ(kiosk.Process().Wait(30s), 0);
    std::string out = kiosk.Process().Stdout();
    // The message names the URL that was tried, which proves that the built-in default was chosen.
    // The text after the last colon is the network error and is left open.
    EXPECT_NE(out.find("Deregistration from PexaAdmin failed (continuing with reset): deregister request failed: "
                       "Post \"" PEXA_DEFAULT_ADMIN_URL "/api/kiosk/deregister\": "),
              std::string::npos)
        << out;
    EXPECT_TRUE(sim.Requests("deregister").empty());
    // Local data is removed even though the admin service could not be told.
    EXPECT_TRUE(fs::is_empty(second.Path() + "/work/resources"));
  }
}

}  // namespace
}  // namespace pexa::testing
