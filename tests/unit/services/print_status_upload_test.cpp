#include "services/print_status_upload.h"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "admin_sim.h"
#include "platform/files.h"
#include "test_support.h"

namespace pexa {
namespace {

using namespace std::chrono_literals;

// The admin service's print reports: the simulator, answering each report by a rule of the test.
class PrintStatusAdmin {
 public:
  std::string BaseUrl() const { return sim_.BaseUrl(); }
  // The status for each report body; 200 takes the report as usual.
  void SetRule(std::function<int(const Json&)> rule) {
    if (!rule) return sim_.SetAnswerHook("print-status", nullptr);
    sim_.SetAnswerHook("print-status", [rule = std::move(rule)](const std::string& body) -> std::optional<int> {
      auto parsed = ParseJson(body);
      int status = rule(parsed ? *parsed : Json());
      if (status == 200) return std::nullopt;
      return status;
    });
  }
  std::vector<Json> Received() {
    std::vector<Json> out;
    for (const auto& r : sim_.Requests("print-status")) {
      auto body = ParseJson(r["body"].get<std::string>());
      out.push_back(body ? *body : Json());
    }
    return out;
  }
  std::vector<std::pair<std::string, std::string>> Headers() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : sim_.Requests("print-status")) {
      out.emplace_back(r["headers"].value("Content-Type", ""), r["headers"].value("X-API-Key", ""));
    }
    return out;
  }

 private:
  testing::AdminSim sim_{testing::AdminSim::InProcess("site-1", "key-1")};
};

class PrintStatusTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(MakeDirs("resources")); }
  PrintStatusUploadService Service(const std::string& key = "key-1") {
    return PrintStatusUploadService(SyncConfig{admin_.BaseUrl(), key, ""}, kPrintStatusQueuePath, 5s);
  }
  std::vector<PrintStatusItem> Queue() {
    auto items = DecodeJson<std::vector<PrintStatusItem>>(testing::ReadTextFile(kPrintStatusQueuePath));
    EXPECT_TRUE(items);
    return items ? *items : std::vector<PrintStatusItem>{};
  }
  static std::vector<std::int64_t> Orders(const std::vector<PrintStatusItem>& items) {
    std::vector<std::int64_t> out;
    for (const auto& i : items) out.push_back(i.KioskOrderID);
    return out;
  }
  testing::TempWorkDir dir_;
  PrintStatusAdmin admin_;
};

TEST_F(PrintStatusTest, QueuedReportsAreKeptInTheFileInItsExactForm) {
  auto service = Service();
  ::testing::internal::CaptureStdout();
  service.QueuePrintStatus(2, 42);
  service.QueuePrintStatus(2, 42);  // a second print is a second report
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Print status: queued status for kiosk 2 order 42\nPrint status: queued status for kiosk 2 order 42\n");
  std::string text = testing::ReadTextFile(kPrintStatusQueuePath);
  auto items = Queue();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(text, "[\n  {\n    \"kioskNumber\": 2,\n    \"kioskOrderId\": 42,\n    \"printedAt\": \"" +
                      items[0].PrintedAt +
                      "\"\n  },\n  {\n    \"kioskNumber\": 2,\n    \"kioskOrderId\": 42,\n    \"printedAt\": \"" +
                      items[1].PrintedAt + "\"\n  }\n]");
  EXPECT_TRUE(testing::RegexMatch(items[0].PrintedAt, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")) << items[0].PrintedAt;
  EXPECT_EQ(testing::FileMode(kPrintStatusQueuePath), 0644u);
  EXPECT_EQ(service.GetPendingCount(), 2);
  EXPECT_TRUE(admin_.Received().empty());  // queuing sends nothing
}

TEST_F(PrintStatusTest, AnUnreadableQueueCountsAsEmptyAndIsReplacedByTheNextReport) {
  for (const char* text : {"{\"kioskNumber\": 1}", "not json", "[{\"kioskNumber\": \"two\"}]", "null"}) {
    testing::WriteTextFile(kPrintStatusQueuePath, text);
    auto service = Service();
    EXPECT_EQ(service.GetPendingCount(), 0) << text;
    EXPECT_EQ(service.FlushQueue().Sent, 0) << text;
    EXPECT_EQ(testing::ReadTextFile(kPrintStatusQueuePath), text);  // a flush of nothing writes nothing
    service.QueuePrintStatus(1, 7);
    EXPECT_EQ(Orders(Queue()), std::vector<std::int64_t>{7}) << text;
  }
  EXPECT_TRUE(admin_.Received().empty());
}

TEST_F(PrintStatusTest, APartialFlushKeepsOnlyTheRefusedReports) {
  auto service = Service();
  for (std::int64_t id : {1, 2, 3}) service.QueuePrintStatus(3, id);
  admin_.SetRule([](const Json& body) { return body["kioskOrderId"] == 2 ? 500 : 200; });
  ::testing::internal::CaptureStdout();
  FlushResult result = service.FlushQueue();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(result.Sent, 2);
  EXPECT_EQ(result.Failed, 1);
  EXPECT_EQ(out, "Print status: failed to send kiosk 3 order 2: server returned status 500\n");
  EXPECT_EQ(Orders(Queue()), std::vector<std::int64_t>{2});

  // One compact object per request, with the key and the JSON type.
  auto received = admin_.Received();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].size(), 3u);
  EXPECT_EQ(received[0]["kioskNumber"], 3);
  EXPECT_EQ(received[0]["kioskOrderId"], 1);
  EXPECT_TRUE(received[0]["printedAt"].is_string());
  EXPECT_EQ(admin_.Headers()[0], (std::pair<std::string, std::string>{"application/json", "key-1"}));

  // The refused report goes through at the next flush, and the emptied queue has no file.
  admin_.SetRule(nullptr);
  result = service.FlushQueue();
  EXPECT_EQ(result.Sent, 1);
  EXPECT_EQ(result.Failed, 0);
  EXPECT_FALSE(PathExists(kPrintStatusQueuePath));
  EXPECT_EQ(service.GetPendingCount(), 0);
}

TEST_F(PrintStatusTest, WithoutAKeyOrAReachableAdminNothingIsLost) {
  Service().QueuePrintStatus(1, 5);
  auto keyless = Service("");
  FlushResult result = keyless.FlushQueue();
  EXPECT_EQ(result.Sent + result.Failed, 0);
  EXPECT_TRUE(admin_.Received().empty());
  EXPECT_EQ(keyless.GetPendingCount(), 1);

  PrintStatusUploadService unreachable(SyncConfig{"http://127.0.0.1:" + std::to_string(testing::FreePort()), "k", ""},
                                       kPrintStatusQueuePath, 5s);
  ::testing::internal::CaptureStdout();
  result = unreachable.FlushQueue();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(result.Failed, 1);
  EXPECT_EQ(out.rfind("Print status: failed to send kiosk 1 order 5: ", 0), 0u) << out;
  EXPECT_EQ(unreachable.GetPendingCount(), 1);
}

// A print at the till never waits for the admin service: while a flush waits on a slow answer,
// queuing and counting return, and the report queued meanwhile survives the flush behind the
// refused ones.
TEST_F(PrintStatusTest, APrintDuringASlowFlushReturnsAtOnceAndItsReportSurvives) {
  auto service = Service();
  service.QueuePrintStatus(1, 1);
  service.QueuePrintStatus(1, 2);
  std::promise<void> first_arrived;
  std::atomic<bool> release{false}, arrived{false};
  admin_.SetRule([&](const Json& body) {
    if (!arrived.exchange(true)) first_arrived.set_value();
    testing::Eventually([&] { return release.load(); }, 60s, 5ms);
    return body["kioskOrderId"] == 1 ? 200 : 503;
  });
  auto flush = std::async(std::launch::async, [&] { return service.FlushQueue(); });
  first_arrived.get_future().wait();

  // Had queuing waited for the flush, it could not finish before the admin service answers.
  auto print = std::async(std::launch::async, [&] {
    service.QueuePrintStatus(1, 3);
    return service.GetPendingCount();
  });
  bool finished = print.wait_for(60s) == std::future_status::ready;
  release = true;
  ASSERT_TRUE(finished);
  EXPECT_EQ(print.get(), 3);
  FlushResult result = flush.get();
  EXPECT_EQ(result.Sent, 1);
  EXPECT_EQ(result.Failed, 1);
  EXPECT_EQ(Orders(Queue()), (std::vector<std::int64_t>{2, 3}));
}

// The task and the route take turns: a second flush waits for the first instead of sending the
// same reports again. So does a flush of the instance enrolment built on the same file.
TEST_F(PrintStatusTest, TwoFlushesNeverRunAtOnce) {
  for (bool rebuilt : {false, true}) {
    SCOPED_TRACE(rebuilt ? "two instances on one file" : "one instance");
    auto service = Service();
    auto other = Service();
    auto& second = rebuilt ? other : service;
    const size_t before = admin_.Received().size();
    service.QueuePrintStatus(1, 1);
    std::atomic<int> in_flight{0}, most{0}, answered{0};
    admin_.SetRule([&](const Json&) {
      int now = ++in_flight;
      most = std::max(most.load(), now);
      std::this_thread::sleep_for(200ms);
      --in_flight;
      ++answered;
      return 200;
    });
    auto a = std::async(std::launch::async, [&] { return service.FlushQueue(); });
    auto b = std::async(std::launch::async, [&] { return second.FlushQueue(); });
    // A report queued while the first flush waits for its answer survives both flushes.
    ASSERT_TRUE(testing::Eventually([&] { return answered > 0 || in_flight > 0; }, 60s, 1ms));
    second.QueuePrintStatus(1, 2);
    int sent = a.get().Sent + b.get().Sent;
    int queued = service.GetPendingCount();
    EXPECT_EQ(sent + queued, 2);
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(static_cast<int>(admin_.Received().size() - before), sent);
    ::unlink(kPrintStatusQueuePath);
    admin_.SetRule(nullptr);
  }
}

}  // namespace
}  // namespace pexa
