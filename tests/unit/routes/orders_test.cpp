/*
 * Exercises the order routes over HTTP: accepting an order, storing it in SQLite, printing its
 * receipt and photo, uploading it, and reading orders back one by one, as a list and with their
 * upload state. Every test starts in a fresh directory with a fake device root and fake print
 * commands, so the files and tools it adds decide which printers, catalogue and settings the
 * handlers find. Post returns the reply together with the log, which lets tests tie a printing
 * outcome to its request. Tests about reading put their orders straight into the store and so
 * bypass the POST handler.
 */
#include "routes/orders.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "admin_sim.h"
#include "fake_tools.h"
#include "fifo_printer.h"
#include "local_server.h"
#include "platform/image.h"
#include "services/thermal_printer.h"
#include "test_catalogue.h"
#include "test_support.h"

namespace pexa {
namespace {

namespace fs = std::filesystem;
using testing::ReadTextFile;
using testing::ScopedEnv;
using testing::WriteTextFile;

// The test catalogue lists this product under the name Mugs; the POST bodies below spell the same
// id out.
constexpr const char* kMug = "33333333-3333-3333-3333-333333333333";
// The order routes on a real server in a fresh working directory. Printing finds no receipt
// printer (an empty device root) and no photo queue (lpstat fails) unless a test provides them;
// the fake lp records its calls.
class OrderRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root exists but has no dev/usb/lp0; a test gets a receipt printer by putting a file or a
    // fifo at that path.
    fs::create_directories(devroot_);
    tools_.Add("lpstat", "exit 1");
    tools_.Add("lp", "echo \"request id is CitizenCX02-9 (1 file(s))\"");
    SetupOrderRoutes(server_.Server(), services_);
    server_.Start();
  }
  testing::HttpReply Call(const std::string& method, const std::string& path, const std::string& body = "",
                          const std::map<std::string, std::string>& headers = {}) {
    return testing::HttpCall("127.0.0.1", server_.Port(), method, path, body, headers);
  }
  // A body that does not parse comes back as a null Json, so the caller's field comparison fails
  // and the helper itself does not throw.
  std::pair<int, Json> CallJson(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = Call(method, path, body);
    auto parsed = ParseJson(r.body);
    return {r.status, parsed ? *parsed : Json()};
  }
  // Posts an order and returns the reply with what the handler logged meanwhile.
  std::pair<testing::HttpReply, std::string> Post(const std::string& body,
                                                  const std::map<std::string, std::string>& headers = {}) {
    ::testing::internal::CaptureStdout();
    // The server runs in this process, so the handler's output lands in the capture. What is
    // printed only after the reply has arrived may be missed, which is why exact log checks need
    // printing to end before the reply.
    auto r = Call("POST", "/api/process-order", body, headers);
    return {r, ::testing::internal::GetCapturedStdout()};
  }
  // Sets the stored creation texts of orders 1.. in turn.
  void SetCreatedAt(const std::vector<std::string>& texts) {
    // Opened without the create flag, so at least one order must have been stored before this is
    // called.
    SQLite::Database db(kOrdersDBPath, SQLite::OPEN_READWRITE);
    // texts[0] goes to order 1, texts[1] to order 2 and so on, which relies on a new database
    // numbering orders from 1 without gaps. A text beyond the last order changes no row and raises
    // no error.
    for (size_t i = 0; i < texts.size(); ++i) {
      SQLite::Statement update(db, "UPDATE orders SET created_at = ? WHERE id = ?");
      update.bind(1, texts[i]);
      update.bind(2, static_cast<std::int64_t>(i + 1));
      update.exec();
    }
  }

  // Members are built in this order: devroot_ needs dir_, and device_root_ needs the text of
  // devroot_. They are destroyed in reverse, so server_ ends while the services_ given to its
  // routes still exists.
  testing::TempWorkDir dir_;
  std::string devroot_ = dir_.Path() + "/devroot";
  testing::FakeTools tools_;
  ScopedEnv device_root_{"PEXA_DEVICE_ROOT", devroot_.c_str()};
  Services services_;
  testing::LocalServer server_;
};

TEST_F(OrderRoutesTest, BadOrderBodiesAreRefusedAndNothingIsStored) {
  const char* bodies[] = {
      "",                                                     // no JSON at all
      "{\"product_id\": ",                                    // cut short
      "{}",                                                   // no product
      "null",                                                 //
      R"({"product_id": ""})",                                // empty product
      R"({"product_id": null, "customer_name": "Anna"})",     //
      R"([{"product_id": "p"}])",                             // not an object
      R"({"product_id": 42})",                                // wrong types
      R"({"product_id": "p", "customized_text": "Anna"})",    //
      R"({"product_id": "p", "customized_text": ["A", 1]})",  //
      R"({"product_id": "p", "customer_name": ["Anna"]})",    //
  };
  // The error text is the same for every body while the details depend on the cause, so of the
  // details only a non-empty string is asked for. The size of 2 rules out further keys.
  for (const char* body : bodies) {
    auto [r, log] = Post(body);
    EXPECT_EQ(r.status, 400) << body;
    auto reply = ParseJson(r.body);
    ASSERT_TRUE(reply) << body;
    EXPECT_EQ((*reply)["error"], "Invalid request format") << body;
    EXPECT_TRUE((*reply)["details"].is_string() && !(*reply)["details"].get<std::string>().empty()) << r.body;
    EXPECT_EQ(reply->size(), 2u) << r.body;
    // With no printer set up, an accepted order would log its skipped receipt. An empty log
    // therefore shows that the handler stopped before printing.
    EXPECT_EQ(log, "") << body;
  }
  // The database lives under resources, so the missing directory covers it as well.
  EXPECT_FALSE(fs::exists("resources")) << "nothing is stored";
}

TEST_F(OrderRoutesTest, TheReplyEchoesTheLinesAsReceived) {
  struct Case {
    std::string body;
    Json lines;   // "customized_text" of the reply
    Json stored;  // and as the order reads back
    std::map<std::string, std::string> headers;
  };
  // The two expectations differ where the lines are absent or null: the reply then says null, but
  // the stored order reads back with an empty array. An empty line inside the array is kept, so
  // ["Happy", ""] still has two entries in both.
  const Case cases[] = {
      {R"({"product_id": "p1", "customer_name": "Anna"})", nullptr, Json::array()},
      {R"({"product_id": "p1", "customized_text": null})", nullptr, Json::array()},
      {R"({"product_id": "p1", "customized_text": []})", Json::array(), Json::array()},
      {R"({"product_id": "p1", "customized_text": ["Happy", ""]})", Json{"Happy", ""}, Json{"Happy", ""}},
      // JSON whatever the content type, the first value only, unknown keys ignored.
      {R"({"product_id": "p1", "customized_text": ["X"], "extra": {"a": 1}} trailing [)",
       Json{"X"},
       Json{"X"},
       {{"Content-Type", "text/plain"}}},
      {R"({"product_id": "p1"})", nullptr, Json::array(), {{"Content-Type", "application/x-www-form-urlencoded"}}},
  };
  // Counts the accepted posts. Every case is stored in a fresh database, so the ids run from 1 to
  // 6 and the post after the loop gets 7.
  std::int64_t id = 0;
  for (const auto& c : cases) {
    auto [r, log] = Post(c.body, c.headers);
    ++id;
    // Stops the test on a refusal, since the expected ids of all later cases would then be out of
    // step.
    ASSERT_EQ(r.status, 201) << c.body << " " << r.body;
    auto reply = ParseJson(r.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["success"], true);
    EXPECT_EQ((*reply)["message"], "Order processed successfully");
    EXPECT_EQ((*reply)["order_id"], id);
    EXPECT_EQ((*reply)["order"]["id"], id);
    EXPECT_EQ((*reply)["order"]["product_id"], "p1");
    EXPECT_EQ((*reply)["order"]["customized_text"], c.lines) << c.body;
    auto [status, back] = CallJson("GET", "/api/orders/" + std::to_string(id));
    ASSERT_EQ(status, 200);
    EXPECT_EQ(back["order"]["customized_text"], c.stored) << c.body;
    // The reply must show the very time that was stored, not a second reading of the clock.
    EXPECT_EQ(back["order"]["created_at"], (*reply)["order"]["created_at"]);
  }
  // The reply's keys ascending, the order's in record order; an empty name is left out.
  auto [r, log] = Post(R"({"product_id": "p2", "customized_text": []})");
  // The creation time differs from run to run, so the body is compared up to that key here and
  // from the end of its value below.
  EXPECT_EQ(r.body.substr(0, r.body.find("\"created_at\"")),
            R"({"message":"Order processed successfully","order":{"id":7,"product_id":"p2","customized_text":[],)");
  EXPECT_TRUE(r.body.ends_with(R"("},"order_id":7,"success":true})")) << r.body;
}

TEST_F(OrderRoutesTest, PrintingFailuresAreLoggedAndNeverFailTheOrder) {
  // No receipt printer, no photo queue: only the receipt line.
  auto [r, log] = Post(R"({"product_id": "not-in-catalogue", "customer_name": "Anna"})");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(log, "Info: Skipping receipt printing - failed to get default printer: no thermal printer available\n");
  EXPECT_TRUE(tools_.Calls("lp").empty());

  // A capture printer and a photo queue, but the product is not in the catalogue: both steps fail.
  WriteTextFile("resources/manifest.json", testing::kTestCatalogue);
  // A plain file at the device path acts as the receipt printer and keeps the bytes sent to it.
  // Its size of 0 below shows that nothing was printed for the unknown product.
  WriteTextFile(devroot_ + "/dev/usb/lp0", "");
  tools_.Add("lpstat", "echo 'printer CitizenCX02 is idle.'");
  std::tie(r, log) = Post(R"({"product_id": "not-in-catalogue"})");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(log,
            "Info: Skipping receipt printing - failed to get product details: product not found with ID: "
            "not-in-catalogue\n"
            "Info: Skipping photo printing - failed to get product details: product not found with ID: "
            "not-in-catalogue\n");
  EXPECT_EQ(fs::file_size(devroot_ + "/dev/usb/lp0"), 0u);

  // The spooler refusing the photo.
  WriteTextFile("resources/images/mug.png", *EncodePNG(Image::Filled(300, 200, 240, 240, 240)));
  // The product and its image now exist, so photo printing gets as far as lp, which writes to
  // stderr and exits with 1.
  tools_.Add("lp", "echo 'lp: Unable to print' >&2; exit 1");
  std::tie(r, log) = Post(R"({"product_id": "33333333-3333-3333-3333-333333333333", "customer_name": "Anna"})");
  EXPECT_EQ(r.status, 201);
  EXPECT_TRUE(log.starts_with("Info: Skipping photo printing - ")) << log;
  // The receipt went through this time, and a successful receipt logs nothing.
  EXPECT_EQ(log.find("receipt"), std::string::npos) << log;

  // One order for each post above: no printing failure took its order back.
  EXPECT_EQ(services_.orders.load()->GetOrders()->size(), 3u);
}

TEST_F(OrderRoutesTest, ReceiptAndPhotoAreDoneWhenTheReplyComes) {
  WriteTextFile("resources/manifest.json", testing::kTestCatalogue);
  WriteTextFile("resources/images/mug.png", *EncodePNG(Image::Filled(300, 200, 240, 240, 240)));
  WriteTextFile(devroot_ + "/dev/usb/lp0", "");
  tools_.Add("lpstat", "echo 'printer CitizenCX02 is idle.'");
  // The seventh argument of lp is the image file. The fake copies it away because print-jobs must
  // be empty again once the reply is there, leaving nothing to inspect.
  tools_.Add("lp", "cp \"$7\" " + dir_.Path() + "/photo.png\necho \"request id is CitizenCX02-9 (1 file(s))\"");
  auto [r, log] = Post(R"({"product_id": "33333333-3333-3333-3333-333333333333", "customized_text": ["Happy"]})");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(log, "Photo print job submitted: request id is CitizenCX02-9 (1 file(s))\n");
  // The limit is only a rough sign that a whole receipt was written, so changes to its layout do
  // not break the test.
  EXPECT_GT(fs::file_size(devroot_ + "/dev/usb/lp0"), 1000u);
  auto photo = DecodeImage(ReadTextFile(dir_.Path() + "/photo.png"));
  ASSERT_TRUE(photo);
  // 300 is the width of the mug image written above.
  EXPECT_EQ(photo->width, 300);
  // is_empty throws for a missing path, so this also requires that the directory was made.
  EXPECT_TRUE(fs::is_empty("print-jobs"));
}

// A printer that has stopped taking paper: the customer's order is answered after the receipt wait,
// not after the printer's stall limit, and the stored order stands.
TEST_F(OrderRoutesTest, AStalledPrinterDelaysTheReplyOnlyByTheReceiptWait) {
  // The product must be in the catalogue, or printing would end with "product not found" before it
  // reached the stalled device.
  WriteTextFile("resources/manifest.json", testing::kTestCatalogue);
  fs::create_directories(devroot_ + "/dev/usb");
  const std::string device = devroot_ + "/dev/usb/lp0";
  testing::FifoPrinter printer(device, testing::FifoPrinter::Mode::kStalled);
  // lpstat still fails as set in SetUp, so no photo line joins the receipt line in the log.
  auto [r, log] = Post(R"({"product_id": "33333333-3333-3333-3333-333333333333", "customized_text": ["Happy"]})");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(log, "Info: Receipt of order 1 still printing after 4 s; answering without it\n");
  // The receipt job still holds the printer; it ends by its stall limit before the printer goes away.
  std::lock_guard turn(PrinterTurn(device));
  // The lock is held to the end of the test. It is declared after printer and so is released
  // before printer is destroyed.
  EXPECT_EQ(services_.orders.load()->GetOrders()->size(), 1u);
}

TEST_F(OrderRoutesTest, EachNewOrderIsUploadedAtOnce) {
  testing::AdminSim admin{testing::AdminSim::InProcess()};
  // The service is stored after the routes were set up, so the handler has to look it up at the
  // time of the request.
  services_.order_upload.store(std::make_shared<OrderUploadService>(SyncConfig{admin.BaseUrl(), "key-1", ""},
                                                                    kOrderUploadStatePath, kOrdersDBPath));
  auto [r, log] = Post(R"({"product_id": "p1", "customized_text": ["Happy"], "customer_name": "Anna"})");
  ASSERT_EQ(r.status, 201);
  // The upload may finish after the reply, so the test polls every 50 ms for up to 15 s. The
  // assertion that follows decides the result and guards the at(0) calls further down.
  testing::Eventually([&] { return !admin.HeldOrderIds(1).empty(); }, std::chrono::seconds(15),
                      std::chrono::milliseconds(50));
  ASSERT_EQ(admin.HeldOrderIds(1), (std::set<std::int64_t>{1}));
  auto uploader = services_.order_upload.load();
  // The admin side holds the order before the uploader has noted the success in its own state, so
  // this needs a wait of its own.
  testing::Eventually([&] { return uploader->GetState().LastUploadedID == 1; }, std::chrono::seconds(15),
                      std::chrono::milliseconds(50));
  EXPECT_EQ(uploader->GetState().LastUploadedID, 1);
  // The uploader's open connection would keep the fake's server waiting at its end.
  services_.order_upload.store(nullptr);
  // This pointer also keeps the service alive; clearing services_ alone would not close the
  // connection.
  uploader.reset();
  auto sent = admin.OrderBatches().at(0).at(0);
  EXPECT_EQ(sent["productId"], "p1");
  EXPECT_EQ(sent["customizedText"], Json{"Happy"});
}

TEST_F(OrderRoutesTest, BeforeTheFirstOrderReadsFailWithoutCreatingTheDatabase) {
  auto [status, body] = CallJson("GET", "/api/orders");
  EXPECT_EQ(status, 500);
  EXPECT_EQ(body["error"], "Failed to retrieve orders");
  EXPECT_EQ(body["details"], "failed to open database: database does not exist");

  auto r = Call("GET", "/api/orders/status");
  EXPECT_EQ(r.status, 500);
  // Unlike the other two reads, the status route gives no details.
  EXPECT_EQ(r.body, R"({"error":"Failed to retrieve orders"})");

  std::tie(status, body) = CallJson("GET", "/api/orders/7");
  EXPECT_EQ(status, 500);
  EXPECT_EQ(body, (Json{{"error", "Failed to retrieve order"},
                        {"details", "failed to open database: database does not exist"}}));
  // Checked after all three reads, so none of them may leave a new database behind.
  EXPECT_FALSE(fs::exists("resources/orders.db"));
}

TEST_F(OrderRoutesTest, OrderIdsInThePath) {
  auto store = services_.orders.load();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->CreateOrder("p" + std::to_string(i + 1), std::nullopt, ""));
  struct Case {
    std::string path;
    int status;
    std::int64_t id;  // of the order answered
  };
  // One leading sign and leading zeros are accepted. A number that fits in 64 bits but names no
  // order gives 404, and everything else gives 400: 9223372036854775807 is the largest signed
  // value and is merely not found, while one more is invalid. The path is decoded first, so %2B3
  // is read as +3, and %203 is a space before the 3 and is refused.
  const Case cases[] = {
      {"3", 200, 3},
      {"+3", 200, 3},
      {"%2B3", 200, 3},
      {"0003", 200, 3},
      {"-1", 404, 0},
      {"0", 404, 0},
      {"99", 404, 0},
      {"9223372036854775807", 404, 0},
      {"abc", 400, 0},
      {"1.5", 400, 0},
      {"0x1", 400, 0},
      {"1e2", 400, 0},
      {"+-3", 400, 0},
      {"-+3", 400, 0},
      {"++3", 400, 0},
      {"+", 400, 0},
      {"-", 400, 0},
      {"%203", 400, 0},
      {"3%20", 400, 0},
      {"9223372036854775808", 400, 0},
      {"-9223372036854775809", 400, 0},
  };
  for (const auto& c : cases) {
    auto [status, body] = CallJson("GET", "/api/orders/" + c.path);
    EXPECT_EQ(status, c.status) << c.path;
    if (c.status == 200) EXPECT_EQ(body["order"]["id"], c.id) << c.path;
    if (c.status == 404) {
      EXPECT_EQ(body, (Json{{"error", "Order not found"}, {"details", "No order found with the specified ID"}}));
    }
    if (c.status == 400)
      EXPECT_EQ(body, (Json{{"error", "Invalid order ID"}, {"details", "Order ID must be a number"}}));
  }
}

TEST_F(OrderRoutesTest, AnOrderComesWithItsProductWhenTheCatalogueHasIt) {
  auto store = services_.orders.load();
  ASSERT_TRUE(store->CreateOrder(kMug, std::vector<std::string>{"Happy"}, "Anna"));
  // The second order has neither a known product nor a customer name, so both keys must be missing
  // when it is read below.
  ASSERT_TRUE(store->CreateOrder("not-in-catalogue", std::nullopt, ""));

  // No manifest at all: no "product".
  auto r = Call("GET", "/api/orders/1");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.starts_with(R"({"order":{"id":1,"product_id":"33333333-3333-3333-3333-333333333333",)"
                                 R"("customized_text":["Happy"],"customer_name":"Anna","created_at":")"))
      << r.body;
  // The creation time closes the order and "success" follows directly, which leaves no room for a
  // "product" key between them.
  EXPECT_TRUE(r.body.ends_with(R"("},"success":true})")) << r.body;

  // Written while the server runs; the next request must pick it up.
  WriteTextFile("resources/manifest.json", testing::kTestCatalogue);
  auto [status, body] = CallJson("GET", "/api/orders/1");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body["product"]["name"], "Mugs");
  EXPECT_EQ(body["product"]["price"], 12.5);
  EXPECT_EQ(body["product"]["ean"], "5901234123457");
  EXPECT_EQ(body["order"]["customer_name"], "Anna");

  std::tie(status, body) = CallJson("GET", "/api/orders/2");
  EXPECT_EQ(status, 200);
  EXPECT_FALSE(body.contains("product")) << body;
  EXPECT_FALSE(body["order"].contains("customer_name")) << body;

  // A manifest that cannot be read.
  WriteTextFile("resources/manifest.json", "{not json");
  // A broken manifest counts like a missing one: the order is still answered, just without its
  // product.
  std::tie(status, body) = CallJson("GET", "/api/orders/1");
  EXPECT_EQ(status, 200);
  EXPECT_FALSE(body.contains("product")) << body;
}

TEST_F(OrderRoutesTest, ListsNewestFirstWithUploadState) {
  auto store = services_.orders.load();
  for (int i = 1; i <= 7; ++i) {
    // Only order 2 has no name. It stands at index 5 of the newest-first list, where its empty
    // name is checked.
    ASSERT_TRUE(store->CreateOrder("p" + std::to_string(i), std::nullopt, i == 2 ? "" : "Name " + std::to_string(i)));
  }
  // The texts cover several stored forms. Order 1 has no zone and is shown as UTC, 12:00:00Z.
  // Order 2 has a fraction and a trailing m=+ part, which are both dropped, giving 14:03:27+02:00.
  // Order 7 ends in 32.999 and is cut to second 32, not rounded up to 33.
  SetCreatedAt({"2025-06-01 12:00:00", "2025-06-01 14:03:27.5 +0200 CEST m=+12.000000001",
                "2025-06-01 14:03:28 +0200 CEST", "2025-06-01 14:03:29 +0200 CEST", "2025-06-01 14:03:30 +0200 CEST",
                "2025-06-01 14:03:31 +0200 CEST", "2025-06-01 14:03:32.999 +0200 CEST"});

  auto [status, body] = CallJson("GET", "/api/orders");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body["count"], 7);
  ASSERT_EQ(body["orders"].size(), 7u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(body["orders"][i]["id"], 7 - i);

  // No upload service and no configuration: nothing uploaded, kiosk 0.
  auto r = Call("GET", "/api/orders/status");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.starts_with(R"({"kioskNumber":0,"orders":[{"id":7,"customerName":"Name 7","productId":"p7",)"
                                 R"("createdAt":"2025-06-01T14:03:32+02:00","uploaded":false},)"))
      << r.body;
  EXPECT_TRUE(r.body.ends_with(R"({"id":1,"customerName":"Name 1","productId":"p1",)"
                               R"("createdAt":"2025-06-01T12:00:00Z","uploaded":false}]})"))
      << r.body;

  services_.order_upload.store(
      std::make_shared<OrderUploadService>(SyncConfig{}, kOrderUploadStatePath, kOrdersDBPath));
  // This file appears after the service was built, and the status must still follow it. With 5 as
  // the last uploaded id, orders 7 and 6 are open and 5 down to 1 count as uploaded.
  WriteTextFile(kOrderUploadStatePath, R"({"lastUploadedId": 5, "lastUploadTime": "2025-06-01T12:00:00Z"})");
  WriteTextFile(kConfigPath, R"({"kioskType": "order", "kioskNumber": 3})", 0600);
  std::tie(status, body) = CallJson("GET", "/api/orders/status");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(body["kioskNumber"], 3);
  ASSERT_EQ(body["orders"].size(), 7u);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(body["orders"][i]["id"], 7 - i);
    EXPECT_EQ(body["orders"][i]["uploaded"], 7 - i <= 5) << i;
  }
  EXPECT_EQ(body["orders"][5]["customerName"], "") << "never left out";
  EXPECT_EQ(body["orders"][5]["createdAt"], "2025-06-01T14:03:27+02:00");

  // An unreadable configuration counts as kiosk 0.
  WriteTextFile(kConfigPath, "{", 0600);
  std::tie(status, body) = CallJson("GET", "/api/orders/status");
  // Only the kiosk number falls back.
  EXPECT_EQ(body["kioskNumber"], 0);
}

TEST_F(OrderRoutesTest, AnEmptyTableListsAsNullAndStatusAsEmpty) {
  // Creating an order and deleting it leaves a database with an empty table. That is a different
  // case from no database at all, which answers 500.
  ASSERT_TRUE(services_.orders.load()->CreateOrder("p", std::nullopt, ""));
  SQLite::Database(kOrdersDBPath, SQLite::OPEN_READWRITE).exec("DELETE FROM orders");
  // The two routes differ for no rows: the list gives null, the status an empty array.
  EXPECT_EQ(Call("GET", "/api/orders").body, R"({"count":0,"orders":null,"success":true})");
  EXPECT_EQ(Call("GET", "/api/orders/status").body, R"({"kioskNumber":0,"orders":[]})");
}

}  // namespace
}  // namespace pexa
