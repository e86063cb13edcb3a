/*
 * Checks how stored orders reach the admin server and how the state file remembers the highest id
 * delivered, called the mark here. A batch reads the orders above the mark from the database,
 * posts them in one request and raises the mark once the reply is good. An immediate upload does
 * the same for one new order and takes unsent earlier ones along. The tests create orders through
 * the store, set the mark by writing the state file, and then compare the simulated admin's record
 * of requests with the mark on disk.
 */
#include "services/order_upload.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "admin_sim.h"
#include "platform/files.h"
#include "platform/http_server.h"
#include "test_support.h"

namespace pexa {
namespace {

using testing::TempWorkDir;

using testing::AdminSim;

// Takes the ids in the order they were sent, so comparisons check the sequence too. An item
// without an id shows up as 0.
std::vector<std::int64_t> Ids(const Json& orders) {
  std::vector<std::int64_t> out;
  for (const auto& o : orders) out.push_back(o.value("kioskOrderId", std::int64_t{0}));
  return out;
}

class OrderUploadTest : public ::testing::Test {
 protected:
  // A new service per call, so what one upload leaves for the next must pass through the state
  // file. The simulated admin accepts the default key, while an unknown one such as "key-9" gets a
  // 401.
  OrderUploadService Uploader(const std::string& key = "key-1") {
    return OrderUploadService(SyncConfig{admin_.BaseUrl(), key, ""}, kOrderUploadStatePath, kOrdersDBPath);
  }
  // Writes the state file directly, so a test can put the mark anywhere, even below orders the
  // admin already holds.
  void SetMark(std::int64_t id) {
    testing::WriteTextFile(kOrderUploadStatePath, DumpPretty(ToJson(OrderUploadState{id, At("2025-01-01T00:00:00Z")})));
  }
  // Dereferences without a check, so it is meant only for literals known to parse.
  static Timestamp At(const char* text) { return *ParseRFC3339(text); }
  Order Create(const char* product, std::optional<std::vector<std::string>> lines = std::nullopt,
               const char* name = "") {
    auto order = store_.CreateOrder(product, lines, name);
    EXPECT_TRUE(order) << order.error().message;
    return *order;
  }
  // Goes through the lenient reader, so a damaged state file would show here as mark 0 and not as
  // an error.
  std::int64_t Mark() { return ReadOrderUploadState(testing::ReadTextFile(kOrderUploadStatePath)).LastUploadedID; }

  // Declared first, so the work directory exists before the admin and the store are built and is
  // removed only after both are gone.
  TempWorkDir dir_;
  AdminSim admin_{AdminSim::InProcess()};
  OrderService store_{kOrdersDBPath};
};

TEST(OrderUploadState, FileFormAndLenientReading) {
  OrderUploadState state{42, *ParseRFC3339("2025-06-01T14:03:27.5+02:00")};
  EXPECT_EQ(DumpPretty(ToJson(state)),
            "{\n  \"lastUploadedId\": 42,\n  \"lastUploadTime\": \"2025-06-01T14:03:27.5+02:00\"\n}");

  struct Case {
    const char* text;
    std::int64_t id;
    const char* time;
  };
  // Each field is read by itself: a wrong type resets that field to zero and leaves the other. So
  // "7" as text gives id 0 with its time kept, and 7.5 is not cut down to 7. Text after a complete
  // object is ignored, but an object that is cut short or a different JSON value loses both
  // fields.
  const Case cases[] = {
      {R"({"lastUploadedId": 42, "lastUploadTime": "2025-06-01T14:03:27.5+02:00"})", 42, "2025-06-01T14:03:27.5+02:00"},
      {R"({"lastUploadedId": "7", "lastUploadTime": "2025-06-01T12:00:00Z"})", 0, "2025-06-01T12:00:00Z"},
      {R"({"lastUploadedId": 7, "lastUploadTime": 5})", 7, "0001-01-01T00:00:00Z"},
      {R"({"lastUploadedId": 7, "lastUploadTime": "yesterday"})", 7, "0001-01-01T00:00:00Z"},
      {R"({"lastUploadedId": 7.5})", 0, "0001-01-01T00:00:00Z"},
      {R"({"lastUploadedId": 9, "other": true} trailing)", 9, "0001-01-01T00:00:00Z"},
      {R"([9])", 0, "0001-01-01T00:00:00Z"},
      {"{\"lastUploadedId\": 9", 0, "0001-01-01T00:00:00Z"},
      {"", 0, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = ReadOrderUploadState(c.text);
    EXPECT_EQ(read.LastUploadedID, c.id);
    EXPECT_EQ(FormatRFC3339Nano(read.LastUploadTime), c.time);
  }
}

TEST(OrderUploadItems, WireForm) {
  OrderUploadItem full{7, "p", std::vector<std::string>{"a", "b"}, "Anna", "2025-06-01T12:03:27Z"};
  OrderUploadItem bare{8, "q", std::nullopt, "", "2025-06-01T12:03:28Z"};
  // The two optional fields differ when absent: missing lines are sent as an explicit null, while
  // an empty name leaves its key out.
  EXPECT_EQ(EncodeOrderUploadRequest({full, bare}),
            R"({"orders":[{"kioskOrderId":7,"productId":"p","customizedText":["a","b"],"customerName":"Anna",)"
            R"("createdAt":"2025-06-01T12:03:27Z"},{"kioskOrderId":8,"productId":"q","customizedText":null,)"
            R"("createdAt":"2025-06-01T12:03:28Z"}]})");
  EXPECT_EQ(EncodeOrderUploadRequest({}), R"({"orders":[]})");

  auto reply = DecodeJson<OrderUploadResponse>(R"({"received": 3, "extra": "x"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Received, 3);
  // A count missing from the reply reads as 0, but one of the wrong type, as below, fails the
  // whole reply.
  EXPECT_EQ(reply->Duplicates, 0);
  EXPECT_FALSE(DecodeJson<OrderUploadResponse>(R"({"received": "3"})"));
  EXPECT_FALSE(DecodeJson<OrderUploadResponse>(R"({"received": 1.5})"));
  EXPECT_FALSE(DecodeJson<OrderUploadResponse>(""));
}

TEST_F(OrderUploadTest, BatchSendsEveryOrderAboveTheMarkInOrderAndRaisesIt) {
  // Nothing stored yet: success, nothing sent, no state file.
  auto empty = Uploader().UploadPendingOrders();
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->Received, 0);
  EXPECT_TRUE(admin_.OrderBatches().empty());
  EXPECT_FALSE(PathExists(kOrderUploadStatePath));

  for (int i = 1; i <= 9; ++i) Create("p");
  SetMark(5);
  auto sent = Uploader().UploadPendingOrders();
  ASSERT_TRUE(sent) << sent.error().message;
  // With the mark at 5, orders 6 to 9 are pending: four of the nine.
  EXPECT_EQ(sent->Received, 4);
  ASSERT_EQ(admin_.OrderBatches().size(), 1u);
  EXPECT_EQ(Ids(admin_.OrderBatches()[0]), (std::vector<std::int64_t>{6, 7, 8, 9}));
  EXPECT_EQ(admin_.Requests("orders")[0]["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(Mark(), 9);
  EXPECT_EQ(testing::FileMode(kOrderUploadStatePath), 0644u);
  auto state = Uploader().GetState();
  EXPECT_EQ(state.LastUploadedID, 9);
  // The upload time is stored with the local offset, not converted to UTC as the orders' own times
  // are.
  EXPECT_EQ(state.LastUploadTime.offset_seconds, Now().offset_seconds);

  // Nothing pending now: nothing is sent.
  ASSERT_TRUE(Uploader().UploadPendingOrders());
  EXPECT_EQ(admin_.OrderBatches().size(), 1u);

  // The counts in the reply do not decide the mark; they are the admin's: 4, 5 and 10 are new.
  Create("p");
  // Puts the mark back below orders the admin already holds. The batch then sends 4 to 10, seven
  // in all: 3 are received and 6 to 9 come back as 4 duplicates.
  SetMark(3);
  auto again = Uploader().UploadPendingOrders();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Received, 3);
  EXPECT_EQ(again->Duplicates, 4);
  EXPECT_EQ(Mark(), 10);
}

TEST_F(OrderUploadTest, BatchItemsCarryLinesNamesAndUtcTimes) {
  Create("no-lines");  // stored as ""
  Create("lines", std::vector<std::string>{"Anna", "Ben"}, "Cleo");
  ASSERT_TRUE(Uploader().UploadPendingOrders());
  // Rows planted behind the store's back.
  {
    // A second connection writes raw rows, because the store itself would not produce such times
    // or text. They get ids 3 and 4 and so make up the whole second batch.
    SQLite::Database db(kOrdersDBPath, SQLite::OPEN_READWRITE);
    db.exec(
        "INSERT INTO orders (product_id, customized_text, customer_name, created_at) VALUES "
        "('odd', '{\"a\":1}', '', '2025-06-01 14:03:27.9 +0200 CEST m=+1.5'), "
        "('sqlite', '[]', NULL, '2025-06-01 12:00:00')");
  }
  ASSERT_TRUE(Uploader().UploadPendingOrders());
  auto requests = admin_.OrderBatches();
  ASSERT_EQ(requests.size(), 2u);
  const auto& first = requests[0];
  ASSERT_EQ(first.size(), 2u);
  // Lines that were never given arrive as null, unlike the stored texts further down that hold no
  // list of strings or an empty one, which arrive as an empty array.
  EXPECT_TRUE(first[0]["customizedText"].is_null());
  EXPECT_FALSE(first[0].contains("customerName"));
  EXPECT_EQ(first[1]["customizedText"], Json({"Anna", "Ben"}));
  EXPECT_EQ(first[1]["customerName"], "Cleo");
  auto created = store_.GetOrder(2);
  ASSERT_TRUE(created);
  EXPECT_EQ(first[1]["createdAt"], FormatUTCSeconds(created->CreatedAt));
  EXPECT_TRUE(first[1]["createdAt"].get<std::string>().ends_with("Z"));

  const auto& second = requests[1];
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0]["customizedText"], Json::array());  // not an array of strings
  EXPECT_FALSE(second[0].contains("customerName"));       // empty text, not NULL, still left out
  // 14:03:27.9 at +0200 is 12:03:27.9 in UTC. The fraction is dropped, not rounded up to 28, and
  // the zone name and the m= tail have no effect.
  EXPECT_EQ(second[0]["createdAt"], "2025-06-01T12:03:27Z");
  EXPECT_EQ(second[1]["customizedText"], Json::array());
  // A stored time without a zone is taken as UTC.
  EXPECT_EQ(second[1]["createdAt"], "2025-06-01T12:00:00Z");
}

TEST_F(OrderUploadTest, BatchFailuresLeaveTheMark) {
  // No order exists yet, so the missing key is reported even when there would be nothing to send.
  EXPECT_EQ(Uploader("").UploadPendingOrders().error().message, "no API key configured");

  for (int i = 1; i <= 3; ++i) Create("p");
  SetMark(1);
  admin_.AddFault({.route = "orders", .status = 500});
  EXPECT_EQ(Uploader().UploadPendingOrders().error().message, "failed to upload orders: server returned status 500");
  EXPECT_EQ(Mark(), 1);

  admin_.ResetFaults();
  // The body is not JSON, so the batch cannot tell what was received. It must count as failed, or
  // orders could be skipped for good.
  admin_.AddFault({.route = "orders", .body = "<html>busy</html>", .content_type = "text/html"});
  auto undecodable = Uploader().UploadPendingOrders();
  ASSERT_FALSE(undecodable);
  EXPECT_TRUE(undecodable.error().message.starts_with("failed to upload orders: ")) << undecodable.error().message;
  EXPECT_EQ(Mark(), 1);
  admin_.ResetFaults();

  auto unknown_key = Uploader("key-9").UploadPendingOrders();
  EXPECT_EQ(unknown_key.error().message, "failed to upload orders: server returned status 401");

  // Nobody listening.
  int closed = testing::FreePort();
  OrderUploadService nowhere(SyncConfig{"http://127.0.0.1:" + std::to_string(closed), "key-1", ""},
                             kOrderUploadStatePath, kOrdersDBPath);
  auto unreachable = nowhere.UploadPendingOrders();
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message.starts_with("failed to upload orders: ")) << unreachable.error().message;
  EXPECT_EQ(Mark(), 1);

  // The next good run sends the same orders again.
  ASSERT_TRUE(Uploader().UploadPendingOrders());
  // The mark stayed at 1 through every failure, so this batch starts at 2 again and nothing is
  // lost.
  EXPECT_EQ(Ids(admin_.OrderBatches().back()), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(Mark(), 3);

  // A database the batch cannot read.
  std::filesystem::remove(kOrdersDBPath);
  // The text does not begin with SQLite's file header, so opening succeeds or fails late and the
  // first read reports the error expected below.
  testing::WriteTextFile(kOrdersDBPath, std::string(2048, 'x'));
  EXPECT_EQ(Uploader().UploadPendingOrders().error().message, "failed to get pending orders: file is not a database");
}

TEST_F(OrderUploadTest, StateFileUnwritableStillSucceeds) {
  Create("p");
  std::filesystem::create_directories(kOrderUploadStatePath);  // a directory cannot be replaced by a file
  ::testing::internal::CaptureStdout();
  auto sent = Uploader().UploadPendingOrders();
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(sent) << sent.error().message;
  // The admin already has the order, so the upload counts as a success and the state file's
  // failure is only logged.
  EXPECT_EQ(sent->Received, 1);
  EXPECT_TRUE(out.starts_with("Order upload: failed to write state file: ")) << out;
}

TEST_F(OrderUploadTest, ImmediateUploadCarriesTheUnsentOrdersBeforeItAndMovesTheMark) {
  for (int i = 1; i <= 5; ++i) Create("p");
  // Makes orders 1 to 5 count as delivered although the admin never saw them, which is why they
  // are missing from the held ids further down.
  SetMark(5);
  Order six = Create("p"), seven = Create("p"), eight = Create("p");

  // Runs one upload and returns what it printed. The log line is how these tests tell success,
  // failure and silence apart.
  auto logged = [](auto&& run) {
    ::testing::internal::CaptureStdout();
    run();
    return ::testing::internal::GetCapturedStdout();
  };

  // Order 6 fails; order 7 takes it along in its own request, and the mark moves to 7 at once.
  admin_.AddFault({.route = "orders", .status = 503});
  EXPECT_EQ(logged([&] { Uploader().TryUploadOrder(six); }),
            "Order upload: failed to upload order 6: server returned status 503\n");
  admin_.ResetFaults();
  EXPECT_EQ(Mark(), 5);
  EXPECT_EQ(logged([&] { Uploader().TryUploadOrder(seven); }), "Order upload: uploaded order 7\n");
  EXPECT_EQ(Ids(admin_.OrderBatches().back()), (std::vector<std::int64_t>{6, 7}));
  EXPECT_EQ(Mark(), 7);
  // A reply that received nothing changes nothing and says nothing.
  admin_.AddFault({.route = "orders", .body = R"({"received": 0, "duplicates": 0})"});
  EXPECT_EQ(logged([&] { Uploader().TryUploadOrder(eight); }), "");
  admin_.ResetFaults();
  EXPECT_EQ(Mark(), 7);

  // Orders already held count: 8 again reaches the mark even though the admin held it.
  EXPECT_EQ(logged([&] { Uploader().TryUploadOrder(eight); }), "Order upload: uploaded order 8\n");
  EXPECT_EQ(Mark(), 8);
  EXPECT_EQ(admin_.HeldOrderIds(1), (std::set<std::int64_t>{6, 7, 8}));

  // The next order after the mark goes alone; a lower one never lowers the mark.
  Order nine = Create("p", std::nullopt, "Ida");
  EXPECT_EQ(logged([&] { Uploader().TryUploadOrder(nine); }), "Order upload: uploaded order 9\n");
  // The mark is at 8, so no order is pending between it and 9.
  EXPECT_EQ(Ids(admin_.OrderBatches().back()), (std::vector<std::int64_t>{9}));
  EXPECT_EQ(Mark(), 9);
  EXPECT_EQ(admin_.OrderBatches().back()[0]["customizedText"], nullptr);  // as the order came
  EXPECT_EQ(admin_.OrderBatches().back()[0]["createdAt"], FormatUTCSeconds(nine.CreatedAt));
  (void)logged([&] { Uploader().TryUploadOrder(six); });
  // Order 6 lies below the mark. Lowering the mark to it would send 7 to 9 again with the next
  // batch.
  EXPECT_EQ(Mark(), 9);

  // A row missing between the mark and the order (removed by hand) leaves the mark where it is:
  // the order goes with what there is, and only the batch moves the mark past the hole.
  Order ten = Create("p"), eleven = Create("p"), twelve = Create("p");
  (void)ten;
  (void)eleven;
  {
    SQLite::Database db(kOrdersDBPath, SQLite::OPEN_READWRITE);
    db.exec("DELETE FROM orders WHERE id = 10");
  }
  EXPECT_EQ(logged([&] { Uploader().TryUploadOrder(twelve); }), "Order upload: uploaded order 12\n");
  EXPECT_EQ(Ids(admin_.OrderBatches().back()), (std::vector<std::int64_t>{11, 12}));
  // The request held 11 and 12, but id 10 is unaccounted for, so the mark stays at 9 instead of
  // jumping to 12.
  EXPECT_EQ(Mark(), 9);

  // Without an API key nothing is sent or said.
  size_t before = admin_.OrderBatches().size();
  EXPECT_EQ(logged([&] { Uploader("").TryUploadOrder(nine); }), "");
  EXPECT_EQ(admin_.OrderBatches().size(), before);
}

TEST_F(OrderUploadTest, ConcurrentOrdersBatchesAndImmediateUploadsDeliverEveryOrderOnce) {
  // One service as in the kiosk; every caller goes through it.
  auto uploader = std::make_shared<OrderUploadService>(SyncConfig{admin_.BaseUrl(), "key-1", ""}, kOrderUploadStatePath,
                                                       kOrdersDBPath);
  constexpr int kThreads = 4, kPerThread = 15;
  std::atomic<int> failed{0};
  std::mutex errors_mu;
  std::vector<std::string> errors;
  // Called from the batch thread and the customer threads at once, hence the atomic counter and
  // the lock around the list.
  auto note = [&](const Error& e) {
    ++failed;
    std::lock_guard lock(errors_mu);
    errors.push_back(e.message);
  };
  std::atomic<bool> done{false};
  std::vector<std::thread> immediate;
  // Guards the list of upload threads, which all customer threads append to while they run.
  std::mutex immediate_mu;

  // The table exists from the first order on; a batch that runs between the first order's file and
  // its table reports "no such table", like any database error, and the next run sends.
  Create("first");
  ::testing::internal::CaptureStdout();
  std::thread batches([&] {
    // Runs batches back to back with no pause, so they overlap the immediate uploads as often as
    // possible.
    while (!done) {
      auto r = uploader->UploadPendingOrders();
      if (!r) note(r.error());
    }
  });
  std::vector<std::thread> customers;
  for (int t = 0; t < kThreads; ++t) {
    customers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto order = store_.CreateOrder("p" + std::to_string(t), std::vector<std::string>{"x"}, "");
        if (!order) {
          note(order.error());
          continue;
        }
        std::lock_guard lock(immediate_mu);
        // The thread holds its own copy of the order and a share of the service, since the
        // customer's loop variable is gone by the time it may run.
        immediate.emplace_back([uploader, o = *order] { uploader->TryUploadOrder(o); });
      }
    });
  }
  // Customers are joined first, because they add to the list of upload threads. Only then is that
  // list complete and can be joined in turn.
  for (auto& c : customers) c.join();
  {
    std::lock_guard lock(immediate_mu);
    for (auto& i : immediate) i.join();
  }
  done = true;
  batches.join();
  // Sends what is still above the mark now that all other threads are done, so the checks below
  // see a settled state.
  auto last = uploader->UploadPendingOrders();
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(last) << last.error().message;

  // 4 threads with 15 orders each, plus the first one, make 61.
  constexpr int kTotal = kThreads * kPerThread + 1;
  EXPECT_EQ(failed, 0) << ::testing::PrintToString(errors);
  auto stored = store_.GetOrders();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), static_cast<size_t>(kTotal));
  std::set<std::int64_t> all;
  // No row was deleted, so the ids run from 1 to 61 without a hole, and the mark must end at the
  // last of them.
  for (std::int64_t id = 1; id <= kTotal; ++id) all.insert(id);
  EXPECT_EQ(admin_.HeldOrderIds(1), all);
  EXPECT_EQ(uploader->GetState().LastUploadedID, kTotal);
}

}  // namespace
}  // namespace pexa
