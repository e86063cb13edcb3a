/*
 * Checks the factory reset from its deregistration call to the emptied "resources" directory. Each
 * test works in its own temporary working directory, because the paths under test are relative,
 * and most talk to an in-process admin simulator that records requests. Besides the files, the
 * tests look at the write gate: a generation number read before the reset must be refused after a
 * successful one and still be accepted after a failed one. One test runs the reset in a forked
 * child, since it has to give up root's rights first.
 */
#include "services/reset.h"

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "admin_sim.h"
#include "platform/write_gate.h"
#include "services/config.h"
#include "services/order_upload.h"
#include "services/orders.h"
#include "services/print_status_upload.h"
#include "test_support.h"

namespace pexa {
namespace {

namespace fs = std::filesystem;
using testing::AdminSim;

// Writes relative to the current directory, so a TempWorkDir must exist first. A failed ASSERT
// leaves this helper but not the calling test, which would go on without a configuration.
void WriteConfig(const std::string& api_key, const std::string& base_url) {
  ASSERT_TRUE(SaveConfig(KioskConfig{.APIKey = api_key, .SiteID = "s", .BaseURL = base_url}));
}

TEST(DeregisterTest, SendsTheKeyToTheConfiguredBaseUrl) {
  testing::TempWorkDir dir;
  AdminSim sim(AdminSim::InProcess());
  // The environment points to another address, so a request that reaches the simulator shows that
  // the saved BaseURL was used.
  testing::ScopedEnv env("PEXA_ADMIN_URL", "http://127.0.0.1:1");
  WriteConfig(sim.ApiKey(), sim.BaseUrl());
  sim.AddFault({.route = "deregister", .status = 404, .times = 1});
  EXPECT_EQ(DeregisterFromAdmin().error().message, "deregister returned status 404");
  sim.AddFault({.route = "deregister", .status = 200, .delay_ms = 1500, .times = 1});
  EXPECT_TRUE(
      DeregisterFromAdmin(std::chrono::milliseconds(200)).error().message.starts_with("deregister request failed: "));
  // The client gave up after 200 ms of a 1500 ms delay. With these 1400 ms the delay has run out
  // before the log is cleared, so that Requests(...).at(0) below is the new request and not the
  // abandoned one.
  std::this_thread::sleep_for(std::chrono::milliseconds(1400));
  sim.ClearRequests();

  ASSERT_TRUE(DeregisterFromAdmin());
  Json sent = sim.Requests("deregister").at(0);
  EXPECT_EQ(sent["method"], "POST");
  EXPECT_EQ(sent["target"], "/api/kiosk/deregister");
  EXPECT_EQ(sent["headers"]["X-API-Key"], sim.ApiKey());
  EXPECT_EQ(sent["headers"]["Content-Length"], "0");
  EXPECT_FALSE(sent["headers"].contains("Content-Type"));
  EXPECT_EQ(sim.Deregistrations().back()["apiKey"], sim.ApiKey());
  // The key is gone at the admin service now.
  EXPECT_EQ(DeregisterFromAdmin().error().message, "deregister returned status 401");

  WriteConfig(sim.ApiKey(), "ftp://x");
  EXPECT_TRUE(DeregisterFromAdmin().error().message.starts_with("failed to create deregister request: "));
}

TEST(DeregisterTest, NothingIsSentWithoutAKey) {
  testing::TempWorkDir dir;
  AdminSim sim(AdminSim::InProcess());
  // Both variables hold values the simulator would accept. That no request arrives shows that
  // deregistration takes its key from the saved configuration and not from the environment.
  testing::ScopedEnv url("PEXA_ADMIN_URL", sim.BaseUrl().c_str());
  testing::ScopedEnv key("PEXA_API_KEY", sim.ApiKey().c_str());
  EXPECT_EQ(DeregisterFromAdmin().error().message, "no config available to deregister");
  WriteConfig("", sim.BaseUrl());
  EXPECT_EQ(DeregisterFromAdmin().error().message, "no config available to deregister");
  // Valid JSON that is not an object counts as no configuration, just like a missing file or an
  // empty key.
  testing::WriteTextFile(kConfigPath, "[1]");
  EXPECT_EQ(DeregisterFromAdmin().error().message, "no config available to deregister");
  EXPECT_EQ(sim.CountRequests("/"), 0);
}

// The reset prints how the deregistration went and returns its own outcome as a Status. The helper
// passes on both: the text as the return value, the Status through the pointer.
std::string RunReset(Status* result, const std::function<void()>& before = {}) {
  ::testing::internal::CaptureStdout();
  *result = PerformFactoryReset(before);
  return ::testing::internal::GetCapturedStdout();
}

TEST(FactoryResetTest, MissingResourcesIsNothingToDelete) {
  testing::TempWorkDir dir;
  Status st;
  std::string out = RunReset(&st);
  EXPECT_TRUE(st);
  // The failed deregistration is printed only; the Status stays a success, and no "resources"
  // directory is created.
  EXPECT_EQ(out, "Deregistration from PexaAdmin failed (continuing with reset): no config available to deregister\n");
  EXPECT_FALSE(fs::exists("resources"));
}

TEST(FactoryResetTest, EmptiesResourcesWholeAfterDeregisteringAndKeepsWhatLiesBeside) {
  testing::TempWorkDir dir;
  AdminSim sim(AdminSim::InProcess());
  WriteConfig(sim.ApiKey(), sim.BaseUrl());
  testing::WriteTextFile("resources/manifest.json", "{}");
  testing::WriteTextFile("resources/images/products/a/b.png", "x");
  testing::WriteTextFile("resources/.staging/images/c.png", "x");
  testing::WriteTextFile("resources/orders.db", "x");
  fs::create_symlink("/etc", "resources/link-out");
  fs::create_directories("resources/videos/empty");
  testing::WriteTextFile("screen-rotation", "left");
  testing::WriteTextFile("print-jobs/p.png", "x");
  bool before_ran_with_config = false;
  Status st;
  // The callback must run before the reset does anything else: the configuration is still on disk
  // and no request has been sent yet.
  std::string out =
      RunReset(&st, [&] { before_ran_with_config = fs::exists(kConfigPath) && sim.CountRequests("/") == 0; });
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_TRUE(before_ran_with_config);
  EXPECT_EQ(out, "Successfully deregistered from PexaAdmin\n");
  ASSERT_EQ(sim.Deregistrations().size(), 1u);
  EXPECT_TRUE(fs::is_directory("resources"));
  EXPECT_TRUE(fs::is_empty("resources"));
  EXPECT_TRUE(fs::exists("/etc/passwd"));  // the link went, not what it points at
  EXPECT_EQ(testing::ReadTextFile("screen-rotation"), "left");
  EXPECT_TRUE(fs::exists("print-jobs/p.png"));
}

// An upload or flush still talking to the admin service when the reset empties "resources" ends
// after it: what it writes then would bring the old state back (an upload mark above the next
// enrolment's orders, the old kiosk's reports). It writes nothing.
TEST(FactoryResetTest, WorkStillRunningAtTheResetWritesNothingAfterIt) {
  testing::TempWorkDir dir;
  AdminSim sim(AdminSim::InProcess());
  WriteConfig(sim.ApiKey(), sim.BaseUrl());
  OrderService store(kOrdersDBPath);
  ASSERT_TRUE(store.CreateOrder("p1", std::nullopt, "Anna"));
  // Both services are made before the reset, so they belong to the generation that the reset shuts
  // out.
  OrderUploadService uploads(SyncConfig{sim.BaseUrl(), sim.ApiKey(), ""}, kOrderUploadStatePath, kOrdersDBPath);
  PrintStatusUploadService reports(SyncConfig{sim.BaseUrl(), sim.ApiKey(), ""}, kPrintStatusQueuePath);
  reports.QueuePrintStatus(1, 7);
  std::atomic<int> held{0};
  std::atomic<bool> release{false};
  // One hook for every route: the upload and the report are held, the deregistration (no body) is not.
  sim.SetAnswerHook("*", [&](const std::string& body) -> std::optional<int> {
    if (body.empty()) return std::nullopt;
    ++held;
    // Keeps the request open until the test releases it. The limit of 60 seconds ends the wait
    // should that never happen.
    testing::Eventually([&] { return release.load(); }, std::chrono::seconds(60), std::chrono::milliseconds(5));
    if (body.find("\"orders\"") != std::string::npos) return std::nullopt;  // the upload succeeds
    return 503;  // a refused report would be written back to the queue
  });
  std::thread upload([&] { (void)uploads.UploadPendingOrders(); });
  std::thread flush([&] { (void)reports.FlushQueue(); });
  // The reset may start only when both requests are inside the hook; otherwise one of them might
  // not have begun, and the test would prove nothing about running work.
  bool both_held =
      testing::Eventually([&] { return held >= 2; }, std::chrono::seconds(60), std::chrono::milliseconds(5));
  if (!both_held) release = true;
  ASSERT_TRUE(both_held);

  Status st;
  RunReset(&st);
  ASSERT_TRUE(st) << st.error().message;
  // The answers arrive after the reset has returned. Joining both threads before the checks makes
  // sure that whatever they do with those answers has been done.
  release = true;
  upload.join();
  flush.join();
  EXPECT_TRUE(fs::is_empty("resources"));
  EXPECT_FALSE(fs::exists(kResetLeftoverDir));
}

TEST(FactoryResetTest, ALeftoverOfAResetCutShortIsDeletedAtStart) {
  testing::TempWorkDir dir;
  testing::WriteTextFile(std::string(kResetLeftoverDir) + "/orders.db", "x");
  // Stands for state written after the interrupted reset: finishing that reset must delete the
  // leftover directory and leave this file alone.
  testing::WriteTextFile("resources/orders.db", "new");
  ::testing::internal::CaptureStdout();
  FinishInterruptedReset();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Factory reset: finished deleting the state of the last reset\n");
  EXPECT_FALSE(fs::exists(kResetLeftoverDir));
  EXPECT_EQ(testing::ReadTextFile("resources/orders.db"), "new");
}

TEST(FactoryResetTest, AFailedDeregistrationNeverStopsTheReset) {
  testing::TempWorkDir dir;
  AdminSim sim(AdminSim::InProcess());
  // Without a limit on its uses the fault also meets a repeated request, so the deregistration
  // cannot succeed in the end.
  sim.AddFault({.route = "deregister", .status = 404});
  WriteConfig(sim.ApiKey(), sim.BaseUrl());
  Status st;
  std::string out = RunReset(&st);
  EXPECT_TRUE(st);
  EXPECT_EQ(out, "Deregistration from PexaAdmin failed (continuing with reset): deregister returned status 404\n");
  EXPECT_TRUE(fs::is_empty("resources"));
}

// A failed reset leaves the services made before it writing: their syncs, uploads and print
// reports go on as if no reset had been asked for.
TEST(FactoryResetTest, UnlistableResourcesFailsAndLeavesTheWritersAsTheyWere) {
  testing::TempWorkDir dir;
  testing::WriteTextFile("resources", "a file where the directory belongs");
  // The gate accepts this number as long as no reset has succeeded since it was read, which is how
  // the last line sees that the writers were left as they were.
  std::uint64_t generation = WriteGate::Generation();
  Status st;
  RunReset(&st);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("failed to read resources directory: ")) << st.error().message;
  EXPECT_TRUE(WriteGate::Enter(generation));
}

// A symlinked "resources" (state on another disk) is emptied where it points, and stays a link.
TEST(FactoryResetTest, ASymlinkedResourcesIsEmptiedWhereItPoints) {
  testing::TempWorkDir dir;
  testing::WriteTextFile("data/kiosk/orders.db", "x");
  testing::WriteTextFile("data/kiosk/images/a.png", "x");
  fs::create_symlink("data/kiosk", "resources");
  std::uint64_t generation = WriteGate::Generation();
  Status st;
  RunReset(&st);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_TRUE(fs::is_symlink("resources"));
  EXPECT_TRUE(fs::is_empty("data/kiosk"));
  EXPECT_FALSE(fs::exists(kResetLeftoverDir));
  // The reset succeeded, so the generation read before it is refused. The failed reset in the test
  // above leaves it valid.
  EXPECT_FALSE(WriteGate::Enter(generation));
}

// Where the parent of "resources" cannot be written, the reset empties it entry by entry. Root
// may remove anything, so the reset runs in a child that has become an ordinary user.
TEST(FactoryResetTest, AParentThatCannotBeWrittenIsEmptiedEntryByEntryOrFailsAsItWas) {
  struct Case {
    const char* name;
    bool locked_entry;  // "b-locked" cannot be removed
  };
  for (const Case& c : {Case{"every entry removable", false}, Case{"an entry that cannot be removed", true}}) {
    SCOPED_TRACE(c.name);
    testing::TempWorkDir dir;
    ::chmod(dir.Path().c_str(), 0755);
    // The names set the order of removal: when "b-locked" cannot be removed, "a-first" is already
    // gone and "c-last" is still there, because the reset stops at the first failure.
    testing::WriteTextFile("resources/a-first", "x");
    testing::WriteTextFile("resources/b-locked/inner", "x");
    testing::WriteTextFile("resources/c-last", "x");
    uid_t user = ::getuid();
    if (user == 0) {
      passwd* nobody = ::getpwnam("nobody");
      ASSERT_NE(nobody, nullptr);
      user = nobody->pw_uid;
      // The user may change "resources" but not its parent, nor "b-locked" when that stays root's.
      ASSERT_EQ(::chown("resources", user, static_cast<gid_t>(-1)), 0);
      // Removing "inner" takes write permission on "b-locked" itself, not on "resources". Leaving
      // that directory with root is therefore enough to make the entry impossible to remove.
      if (!c.locked_entry) {
        ASSERT_EQ(::chown("resources/b-locked", user, static_cast<gid_t>(-1)), 0);
      }
      ::chmod("resources/b-locked", 0755);
    } else {
      ::chmod(dir.Path().c_str(), 0555);
      if (c.locked_entry) ::chmod("resources/b-locked", 0555);
    }
    // The child has its own copy of memory, and a failed expectation there would not reach this
    // process. It reports through the pipe and its exit code instead.
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipefd[0]);
      // Code 3 sets a failed change of user apart from the reset's own results, 0 and 1.
      if (::getuid() == 0 && ::setuid(user) != 0) ::_exit(3);
      // Keeps the reset's line about the deregistration out of the test output.
      int out = ::open("/dev/null", O_WRONLY);
      ::dup2(out, 1);
      // Read and tried in the child, because that is where the reset runs.
      std::uint64_t generation = WriteGate::Generation();
      Status st = PerformFactoryReset();
      // The first character tells whether the writers made before the reset may still write.
      std::string message = WriteGate::Enter(generation) ? "+" : "-";
      if (!st) message += st.error().message;
      (void)!::write(pipefd[1], message.data(), message.size());
      ::_exit(st ? 0 : 1);
    }
    ::close(pipefd[1]);
    std::string message;
    char buf[512];
    // The loop ends when read returns 0, which needs all write ends closed. The parent therefore
    // closed its own before; with it open, read would block after the child's exit.
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) message.append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::chmod(dir.Path().c_str(), 0755);
    ::chmod("resources/b-locked", 0755);
    // The permissions are restored before the first assertion, so leaving the test early does not
    // leave a locked tree behind.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_TRUE(fs::is_directory("resources"));
    EXPECT_FALSE(fs::exists("resources/a-first"));
    if (c.locked_entry) {
      EXPECT_EQ(WEXITSTATUS(status), 1);
      // "+" means that the old writers may go on, although the failed reset has already removed
      // one entry.
      EXPECT_TRUE(message.starts_with("+failed to remove resources/b-locked: ")) << message;
      EXPECT_TRUE(fs::exists("resources/b-locked/inner"));
      EXPECT_TRUE(fs::exists("resources/c-last"));
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 0) << message;
      EXPECT_EQ(message, "-");
      EXPECT_TRUE(fs::is_empty("resources"));
    }
  }
}

}  // namespace
}  // namespace pexa
