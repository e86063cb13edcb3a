/*
 * Runs the kiosk program against an in-process admin simulator and checks its manual order upload
 * from both ends. Orders are written straight into the database file under the kiosk's working
 * directory before it starts, so the upload has a backlog to send. The test then compares the
 * kiosk's HTTP replies with what the simulator holds, and follows the last-uploaded mark through a
 * success and a refusal.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "admin_sim.h"
#include "kiosk_process.h"
#include "platform/json.h"
#include "platform/time.h"
#include "services/orders.h"

namespace pexa::testing {
namespace {

// Stores orders in a working directory, as an order kiosk that has been taking them.
void StoreOrders(const std::string& dir, int count) {
  OrderService store(dir + "/resources/orders.db");
  for (int i = 0; i < count; ++i) {
    EXPECT_TRUE(store.CreateOrder("p", std::vector<std::string>{"Line " + std::to_string(i)}, "Name"));
  }
}

TEST(OrderUploadE2E, UploadNowAndStatusAgainstTheAdminService) {
  AdminSim admin{AdminSim::InProcess()};
  TempDir workdir("pexa-orders");
  const std::string& dir = workdir.Path();
  StoreOrders(dir, 3);
  {
    KioskProcess kiosk(
        KioskProcess::Options{.env = {{"PEXA_ADMIN_URL", admin.BaseUrl()}, {"PEXA_API_KEY", "key-1"}}, .workdir = dir});
    // Read once without polling, so both startup lines must be out by the time the constructor
    // returns.
    std::string out = kiosk.Process().Stdout();
    EXPECT_NE(out.find("\nOrder upload service initialized\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nOrder uploader: started (every 5 minutes)\n"), std::string::npos) << out;

    // Three orders are waiting, yet the mark is 0: starting the uploader has not sent them.
    auto before = kiosk.Call("GET", "/api/orders/upload/status");
    EXPECT_EQ(before.status, 200);
    // The record's key order, "lastUploadedId" first.
    EXPECT_EQ(before.body, R"({"lastUploadedId":0,"lastUploadTime":"0001-01-01T00:00:00Z"})");

    auto upload = kiosk.Call("POST", "/api/orders/upload");
    EXPECT_EQ(upload.status, 200);
    EXPECT_EQ(upload.body, R"({"duplicates":0,"received":3,"success":true})");
    EXPECT_EQ(admin.HeldOrderIds(1), (std::set<std::int64_t>{1, 2, 3}));
    // All three orders travel in one batch; stopping here on a mismatch also guards the index
    // below.
    ASSERT_EQ(admin.OrderBatches().size(), 1u);
    EXPECT_EQ(admin.OrderBatches()[0][2]["customizedText"], Json({"Line 2"}));

    auto after = ParseJson(kiosk.Call("GET", "/api/orders/upload/status").body);
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["lastUploadedId"], 3);
    EXPECT_TRUE(ParseRFC3339((*after)["lastUploadTime"].get<std::string>()));

    // The admin service refusing: the failure is the reply, the mark stays.
    OrderService(dir + "/resources/orders.db").CreateOrder("p", std::nullopt, "");
    admin.AddFault({.route = "orders", .status = 500});
    auto refused = kiosk.Call("POST", "/api/orders/upload");
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, R"({"error":"failed to upload orders: server returned status 500","success":false})");
    // Still 3 although order 4 exists, so that order stays above the mark.
    EXPECT_EQ((*ParseJson(kiosk.Call("GET", "/api/orders/upload/status").body))["lastUploadedId"], 3);
  }
}

TEST(OrderUploadE2E, WithoutAnApiKeyTheUploadFails) {
  AdminSim admin{AdminSim::InProcess()};
  KioskProcess kiosk(KioskProcess::Options{.env = {{"PEXA_ADMIN_URL", admin.BaseUrl()}, {"PEXA_API_KEY", ""}}});
  auto upload = kiosk.Call("POST", "/api/orders/upload");
  EXPECT_EQ(upload.status, 500);
  EXPECT_EQ(upload.body, R"({"error":"no API key configured","success":false})");
  // The failure is the kiosk's own: no batch got as far as the simulator.
  EXPECT_TRUE(admin.OrderBatches().empty());
}

}  // namespace
}  // namespace pexa::testing
