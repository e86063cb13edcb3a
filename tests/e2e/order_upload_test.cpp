#include <filesystem>

#include <gtest/gtest.h>

#include "kiosk_process.h"
#include "order_intake_fake.h"
#include "platform/json.h"
#include "platform/time.h"
#include "services/orders.h"

namespace pexa::testing {
namespace {

// A working directory with orders already stored, as an order kiosk that has been taking them.
std::string KioskWithOrders(int count) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pexa-orders-XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());
  OrderService store(dir + "/resources/orders.db");
  for (int i = 0; i < count; ++i) {
    EXPECT_TRUE(store.CreateOrder("p", std::vector<std::string>{"Line " + std::to_string(i)}, "Name"));
  }
  return dir;
}

TEST(OrderUploadE2E, UploadNowAndStatusAgainstTheAdminService) {
  OrderIntakeFake admin;
  std::string dir = KioskWithOrders(3);
  {
    KioskProcess kiosk(KioskProcess::Options{
        .env = {{"PEXA_ADMIN_URL", admin.url()}, {"PEXA_API_KEY", "key-1"}}, .workdir = dir});
    std::string out = kiosk.process().Stdout();
    EXPECT_NE(out.find("\nOrder upload service initialized\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nOrder uploader: started (every 5 minutes)\n"), std::string::npos) << out;

    auto before = kiosk.Call("GET", "/api/orders/upload/status");
    EXPECT_EQ(before.status, 200);
    // The record's key order, "lastUploadedId" first.
    EXPECT_EQ(before.body, R"({"lastUploadedId":0,"lastUploadTime":"0001-01-01T00:00:00Z"})");

    auto upload = kiosk.Call("POST", "/api/orders/upload");
    EXPECT_EQ(upload.status, 200);
    EXPECT_EQ(upload.body, R"({"duplicates":0,"received":3,"success":true})");
    EXPECT_EQ(admin.held(1), (std::set<std::int64_t>{1, 2, 3}));
    ASSERT_EQ(admin.requests().size(), 1u);
    EXPECT_EQ(admin.requests()[0].orders[2]["customizedText"], Json({"Line 2"}));

    auto after = ParseJson(kiosk.Call("GET", "/api/orders/upload/status").body);
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["lastUploadedId"], 3);
    EXPECT_TRUE(ParseRFC3339((*after)["lastUploadTime"].get<std::string>()));

    // The admin service refusing: the failure is the reply, the mark stays.
    OrderService(dir + "/resources/orders.db").CreateOrder("p", std::nullopt, "");
    admin.status = 500;
    auto refused = kiosk.Call("POST", "/api/orders/upload");
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body,
              R"({"error":"failed to upload orders: server returned status 500","success":false})");
    EXPECT_EQ((*ParseJson(kiosk.Call("GET", "/api/orders/upload/status").body))["lastUploadedId"], 3);
  }
  std::filesystem::remove_all(dir);
}

TEST(OrderUploadE2E, WithoutAnApiKeyTheUploadFails) {
  OrderIntakeFake admin;
  KioskProcess kiosk(KioskProcess::Options{.env = {{"PEXA_ADMIN_URL", admin.url()}, {"PEXA_API_KEY", ""}}});
  auto upload = kiosk.Call("POST", "/api/orders/upload");
  EXPECT_EQ(upload.status, 500);
  EXPECT_EQ(upload.body, R"({"error":"no API key configured","success":false})");
  EXPECT_TRUE(admin.requests().empty());
}

}  // namespace
}  // namespace pexa::testing
