/*
 * Drives the operator PIN routes over HTTP against a service that reads its PIN file from a
 * temporary directory, comparing status codes and JSON bodies. The tests change that file while
 * the server runs and then call again. Wrong tries add up in the service, so the order of calls
 * within a test matters.
 */
#include "routes/operator_access.h"

#include <gtest/gtest.h>

#include "local_server.h"
#include "platform/files.h"
#include "services/operator_access.h"
#include "test_support.h"

namespace pexa {
namespace {

// The routes over a real service and a real server; the PIN's hash is the cheapest libsodium makes.
class OperatorAccessRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services_.operator_access.store(std::make_shared<OperatorAccessService>(pin_file_, "operator-lockout.json"));
    SetupOperatorAccessRoutes(server_.Server(), services_);
    server_.Start();
  }
  testing::HttpReply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return testing::HttpCall("127.0.0.1", server_.Port(), method, path, body, {{"Content-Type", "application/json"}});
  }
  std::pair<int, std::string> Verify(const std::string& pin) {
    // The PIN goes into the JSON unescaped, so it must not contain quotes or backslashes.
    auto r = Call("POST", "/api/operator/verify", R"({"pin":")" + pin + R"("})");
    return {r.status, r.body};
  }

  // Members die in reverse order: the server ends before services_, which its routes were given.
  testing::TempWorkDir dir_;
  std::string pin_file_ = JoinPath(dir_.Path(), "operator-pin");
  Services services_;
  testing::LocalServer server_;
};

using Reply = std::pair<int, std::string>;

TEST_F(OperatorAccessRoutesTest, NoPinThenAPinThenALockout) {
  EXPECT_EQ(Call("GET", "/api/operator/status").body, R"({"pin":"none","retryAfterSeconds":0})");
  EXPECT_EQ(Verify("0000"), (Reply{200, R"({"pinSet":false,"success":true})"}));

  // The file is written after the service was built, and the next call must already see it.
  testing::WriteTextFile(pin_file_, *HashOperatorPin("2468", CheapestPinCost()));
  EXPECT_EQ(Call("GET", "/api/operator/status").body, R"({"pin":"set","retryAfterSeconds":0})");
  EXPECT_EQ(Verify("2468"), (Reply{200, R"({"pinSet":true,"success":true})"}));
  // Four wrong tries count down from 4 to 1; the fifth starts the lockout.
  for (int left : {4, 3, 2, 1}) {
    EXPECT_EQ(Verify("1111"), (Reply{401, R"({"attemptsLeft":)" + std::to_string(left) + R"(,"error":"Wrong PIN"})"}));
  }
  auto fifth = Call("POST", "/api/operator/verify", R"({"pin":"1111"})");
  EXPECT_EQ(fifth.status, 429);
  EXPECT_EQ(fifth.body, R"({"error":"Too many wrong PINs","retryAfterSeconds":300})");
  EXPECT_EQ(fifth.headers["retry-after"], "300");
  // During the lockout even the right PIN gets 429. The seconds left may already be below 300, so
  // the status check stops before the number.
  auto [status, body] = Verify("2468");
  EXPECT_EQ(status, 429) << body;
  EXPECT_NE(Call("GET", "/api/operator/status").body.find(R"("pin":"set","retryAfterSeconds":)"), std::string::npos);
}

TEST_F(OperatorAccessRoutesTest, ABrokenPinFileAndBadBodies) {
  testing::WriteTextFile(pin_file_, "not a hash\n");
  EXPECT_EQ(Call("GET", "/api/operator/status").body, R"({"pin":"unavailable","retryAfterSeconds":0})");
  EXPECT_EQ(Verify("2468"), (Reply{503, R"({"error":"The operator PIN cannot be checked"})"}));
  for (const char* bad : {"", "[1]", R"({"pin": 1234})", "{"}) {
    auto r = Call("POST", "/api/operator/verify", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_TRUE(r.body.starts_with(R"({"error":"Invalid request body: )")) << r.body;
  }
}

}  // namespace
}  // namespace pexa
