/*
 * Drives the update routes over real HTTP against a local server, with apt and systemctl replaced
 * by fake scripts whose calls are recorded. A test puts an update checker into the shared services
 * object, sets what the fakes print or exit with, then compares status and JSON body exactly.
 * Order matters within a test, because the checker remembers what the last check found, and the
 * pending and apply replies are built from that memory. Counting the recorded systemctl calls at
 * the end shows which units the requests started.
 */
#include "routes/update.h"

#include <gtest/gtest.h>

#include "fake_tools.h"
#include "local_server.h"
#include "services/updater.h"
#include "test_support.h"

namespace pexa {
namespace {

using testing::FakeTools;
using testing::WriteTextFile;

// Members are destroyed in reverse order, so the server goes before the services its routes use,
// and the fake tools go last.
class UpdateRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The routes are registered while services_.updater is still empty. Tests fill it afterwards,
    // so the handlers have to look the checker up on each request and not keep what they saw at
    // setup.
    SetupUpdateRoutes(server_.Server(), services_);
    server_.Start();
  }
  // Returns status and body as one pair, so a single comparison covers both and a failure prints
  // both.
  std::pair<int, std::string> Call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = testing::HttpCall("127.0.0.1", server_.Port(), method, path, body);
    return {r.status, r.body};
  }

  FakeTools tools_{/*only_fakes=*/true};
  Services services_;
  testing::LocalServer server_;
};

TEST_F(UpdateRoutesTest, DevelopmentBuildHasNoChecker) {
  ::testing::internal::CaptureStdout();
  // A "dev" version leaves the updater pointer empty. Check and apply then answer 503, while
  // pending still answers 200 with no update, and its reply has no latestVersion key.
  InitUpdateChecker(services_, "dev");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Updater: dev build, skipping\n");
  EXPECT_FALSE(services_.updater.load());
  EXPECT_EQ(Call("GET", "/api/update/check"),
            std::pair(503, std::string(R"({"error":"Update service not configured"})")));
  EXPECT_EQ(Call("POST", "/api/update/apply"),
            std::pair(503, std::string(R"({"error":"Update service not configured"})")));
  EXPECT_EQ(Call("GET", "/api/update/pending"), std::pair(200, std::string(R"({"updateAvailable":false})")));
  EXPECT_TRUE(tools_.Calls("apt").empty());
  EXPECT_TRUE(tools_.Calls("systemctl").empty());
}

TEST_F(UpdateRoutesTest, CheckPendingAndApply) {
  ::testing::internal::CaptureStdout();
  InitUpdateChecker(services_, "0.3.20");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Updater: ready (current version: 0.3.20)\n");
  tools_.Add("systemctl", "exit 0");
  // The listing names another package only, so the check below has to report an empty
  // latestVersion although apt has something to upgrade.
  tools_.AddOutput("apt", "Listing...\nother/stable 1 all\n");

  // Apply with nothing known still starts the unit.
  EXPECT_EQ(Call("POST", "/api/update/apply"), std::pair(200, std::string(R"({"newVersion":"","success":true})")));
  EXPECT_EQ(
      Call("GET", "/api/update/check"),
      std::pair(
          200,
          std::string(R"({"currentVersion":"0.3.20","lastUpdate":null,"latestVersion":"","updateAvailable":false})")));

  // Changing the listing does not change what is pending: the reply right after this still has the
  // empty version from the earlier check. The next check reads 0.3.22, and from then on pending
  // and apply name it.
  tools_.AddOutput("apt", "Listing...\npexa-client/stable 0.3.22 amd64 [upgradable from: 0.3.20]\n");
  EXPECT_EQ(Call("GET", "/api/update/pending"),
            std::pair(200, std::string(R"({"latestVersion":"","updateAvailable":false})")));
  EXPECT_EQ(Call("GET", "/api/update/check"),
            std::pair(200, std::string(R"({"currentVersion":"0.3.20","lastUpdate":null,"latestVersion":"0.3.22",)"
                                       R"("updateAvailable":true})")));
  EXPECT_EQ(Call("GET", "/api/update/pending"),
            std::pair(200, std::string(R"({"latestVersion":"0.3.22","updateAvailable":true})")));
  EXPECT_EQ(Call("POST", "/api/update/apply"),
            std::pair(200, std::string(R"({"newVersion":"0.3.22","success":true})")));

  // Apt failing: the check says so, pending keeps the last answer.
  tools_.Add("apt", "echo 'E: Could not open lock file' >&2; exit 100");
  // The body is a raw string, so the backslash and n before the closing quote are the JSON escape
  // of the newline that echo wrote.
  EXPECT_EQ(
      Call("GET", "/api/update/check"),
      std::pair(
          500,
          std::string(R"({"error":"apt list --upgradable failed: exit status 100: E: Could not open lock file\n"})")));
  EXPECT_EQ(Call("GET", "/api/update/pending"),
            std::pair(200, std::string(R"({"latestVersion":"0.3.22","updateAvailable":true})")));

  // This message goes to stdout, whereas apt's went to stderr above; both have to reach the error
  // text of the reply.
  tools_.Add("systemctl", "echo 'Interactive authentication required.'; exit 1");
  EXPECT_EQ(
      Call("POST", "/api/update/apply"),
      std::pair(
          500,
          std::string(
              R"({"error":"failed to start pexa-client-update.service: exit status 1: Interactive authentication required.\n","success":false})")));
  // Only the checks refreshed the index (three checks, three refreshes); apply ran three times.
  int refreshes = 0, starts = 0;
  // Calls recorded before the systemctl script was replaced still count, and so does the start
  // that failed. Each comparison adds 0 or 1 to its counter.
  for (const auto& call : tools_.Calls("systemctl")) {
    refreshes += call.args == std::vector<std::string>{"--no-ask-password", "start", "pexa-client-apt-refresh.service"};
    starts += call.args == std::vector<std::string>{"--no-ask-password", "start", "pexa-client-update.service"};
  }
  EXPECT_EQ(refreshes, 3);
  EXPECT_EQ(starts, 3);
}

TEST_F(UpdateRoutesTest, PendingWithAFailingListingSaysNoUpdate) {
  // Storing the checker directly skips InitUpdateChecker and the line it prints. No check has run,
  // so there is no earlier answer to fall back on, and the failing apt gives a 200 without an
  // update where a check would give a 500.
  services_.updater.store(NewAptUpdateChecker("0.3.20"));
  tools_.Add("apt", "exit 1");
  EXPECT_EQ(Call("GET", "/api/update/pending"),
            std::pair(200, std::string(R"({"latestVersion":"","updateAvailable":false})")));
}

// A version rolled back on this kiosk: the operator's check names it, the attract screen's pending
// does not, and only an apply that asks for the retry starts the retry unit.
TEST_F(UpdateRoutesTest, ARolledBackVersionIsOfferedToTheOperatorOnly) {
  testing::TempWorkDir dir;
  // An apt preferences entry: a negative priority keeps apt from installing that version. The
  // checker takes 0.3.21 from the Pin line as the version to retry.
  WriteTextFile("failed", "Package: pexa-client\nPin: version 0.3.21\nPin-Priority: -1\n");
  services_.updater.store(NewAptUpdateChecker("0.3.20", dir.Path() + "/failed"));
  tools_.Add("systemctl", "exit 0");
  tools_.AddOutput("apt", "Listing...\n");
  // The rolled back version has its own key, retryVersion, while latestVersion stays empty and
  // updateAvailable false. The key is absent from the replies of the tests that have no such
  // record.
  EXPECT_EQ(Call("GET", "/api/update/check"),
            std::pair(200, std::string(R"({"currentVersion":"0.3.20","lastUpdate":null,"latestVersion":"",)"
                                       R"("retryVersion":"0.3.21","updateAvailable":false})")));
  EXPECT_EQ(Call("GET", "/api/update/pending"),
            std::pair(200, std::string(R"({"latestVersion":"","updateAvailable":false})")));
  EXPECT_EQ(Call("POST", "/api/update/apply"), std::pair(200, std::string(R"({"newVersion":"","success":true})")));
  EXPECT_EQ(Call("POST", "/api/update/apply", R"({"retry": true})"),
            std::pair(200, std::string(R"({"newVersion":"0.3.21","success":true})")));
  // A retry while apt offers a newer version takes that one, and says so.
  tools_.AddOutput("apt", "Listing...\npexa-client/stable 0.3.22 amd64 [upgradable from: 0.3.20]\n");
  // The reply is not compared. The call is there for its effect: the checker has to learn of
  // 0.3.22 before the next apply can name it.
  Call("GET", "/api/update/check");
  EXPECT_EQ(Call("POST", "/api/update/apply", R"({"retry": true})"),
            std::pair(200, std::string(R"({"newVersion":"0.3.22","success":true})")));
  std::vector<std::vector<std::string>> starts;
  for (const auto& call : tools_.Calls("systemctl")) {
    // The unit name is the third argument. Dropping the index refreshes made by the checks leaves
    // just the starts caused by apply.
    if (call.args.at(2) != "pexa-client-apt-refresh.service") starts.push_back(call.args);
  }
  // The last entry is the retry unit again: the request's retry flag picks the unit, even when the
  // version named is the newer 0.3.22.
  EXPECT_EQ(starts, (std::vector<std::vector<std::string>>{
                        {"--no-ask-password", "start", "pexa-client-update.service"},
                        {"--no-ask-password", "start", "pexa-client-update-retry.service"},
                        {"--no-ask-password", "start", "pexa-client-update-retry.service"}}));
}

// The update unit's record of the last update is an added key of the check's reply.
TEST_F(UpdateRoutesTest, TheCheckCarriesTheLastUpdatesOutcome) {
  testing::TempWorkDir dir;
  WriteTextFile(
      "last-result.json",
      R"({"result":"refused","from":"0.3.20","version":"0.3.21","reason":"no package","at":"2026-01-02T03:04:05Z"})");
  // The "failed" file is never written here, so the reply carries no retryVersion. The record
  // comes back as a nested object with its keys in alphabetical order, not in the order of the
  // file.
  services_.updater.store(NewAptUpdateChecker("0.3.20", dir.Path() + "/failed", dir.Path() + "/last-result.json"));
  tools_.Add("systemctl", "exit 0");
  tools_.AddOutput("apt", "Listing...\n");
  EXPECT_EQ(
      Call("GET", "/api/update/check"),
      std::pair(200, std::string(R"({"currentVersion":"0.3.20","lastUpdate":{"at":"2026-01-02T03:04:05Z",)"
                                 R"("from":"0.3.20","reason":"no package","result":"refused","version":"0.3.21"},)"
                                 R"("latestVersion":"","updateAvailable":false})")));
}

}  // namespace
}  // namespace pexa
