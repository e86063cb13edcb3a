/*
 * Runs the apt listing parser, the update checker and the parsers of its two state files against
 * fake apt and systemctl programs, so no real package is touched. A test installs its fakes,
 * builds a checker with the running version and, where needed, the state file paths, then compares
 * both the returned result and the recorded command lines. Fakes and files are swapped between
 * calls on the same checker, so the order of statements within a test matters: it shows what is
 * cached and what is read afresh.
 */
#include "services/updater.h"

#include <gtest/gtest.h>

#include "fake_tools.h"
#include "test_support.h"

namespace pexa {
namespace {

using testing::FakeTools;
using testing::TempWorkDir;
using testing::WriteTextFile;
using Args = std::vector<std::string>;

// A listing with this line alone stands for an apt that answered and has nothing to upgrade.
constexpr const char* kHeader = "Listing... Done\n";

// A line counts only if it starts with the package name followed directly by a slash, and the
// version is its second field. The slash is what keeps pexa-client-extras and pexa-clientx out.
TEST(AptListingTest, TheFirstLineOfOurPackageGivesTheVersion) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::string> want;
  };
  // The first matching line decides even when it is incomplete: in the row with one field only,
  // the later 9.0 line must not be used as a substitute, so the result is empty.
  const Case cases[] = {
      {"suite, version, more fields",
       std::string(kHeader) + "pexa-client/stable 0.3.21 amd64 [upgradable from: 0.3.20]\n", "0.3.21"},
      {"an older version still counts", "pexa-client/stable 0.1.0 amd64 [upgradable from: 0.3.20]", "0.1.0"},
      {"other packages only", std::string(kHeader) + "curl/stable 7.88 amd64 [upgradable from: 7.87]\n", std::nullopt},
      {"a longer name does not match", "pexa-client-extras/stable 2.0 amd64\npexa-clientx/stable 3.0 all\n",
       std::nullopt},
      {"the first match counts", "pexa-client/a 1.0 amd64\npexa-client/b 2.0 amd64\n", "1.0"},
      {"a match with one field only", "pexa-client/stable\npexa-client/other 9.0 all\n", std::nullopt},
      {"apt's warning lines are ignored",
       "\nWARNING: apt does not have a stable CLI interface. Use with caution in scripts.\n\n"
       "Listing...\npexa-client/bookworm 0.4.0 arm64 [upgradable from: 0.3.20]\n",
       "0.4.0"},
      {"tabs separate fields too", "pexa-client/stable\t0.5\tamd64\n", "0.5"},
      {"not at the line start", " pexa-client/stable 0.6 amd64\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the table row in a failure message, since all rows share one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseAptUpgradable(c.output), c.want);
  }
}

// Follows one checker through a first listing, a failed one and an empty one. Only the answers of
// a working apt may reach the cache, and an empty answer is one of them.
TEST(AptUpdateCheckerTest, CheckCachesOnlyWhatAptAnswered) {
  FakeTools tools(/*only_fakes=*/true);
  tools.AddOutput("apt", std::string(kHeader) + "pexa-client/stable 0.3.21 amd64 [upgradable from: 0.3.20]\n");
  AptUpdateChecker checker("0.3.20");
  // Pending before any check runs the listing once and then answers from the cache.
  UpdateResult first = checker.GetCachedResult();
  EXPECT_TRUE(first.UpdateAvailable);
  EXPECT_EQ(first.CurrentVersion, "0.3.20");
  EXPECT_EQ(first.LatestVersion, "0.3.21");
  EXPECT_FALSE(first.Err);
  // From here apt would report no upgrade, so a second 0.3.21 can come only from the cache.
  tools.AddOutput("apt", kHeader);
  EXPECT_EQ(checker.GetCachedResult().LatestVersion, "0.3.21");
  auto calls = tools.Calls("apt");
  // Two requests for the cached result have led to one apt run. The assertion stops the test
  // before calls[0] is read from an empty list.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (Args{"list", "--upgradable"}));

  // A failed listing is reported and leaves the earlier result cached.
  tools.Add("apt", "echo 'E: broken' >&2; exit 100");
  UpdateResult failed = checker.CheckAptUpgradable();
  ASSERT_TRUE(failed.Err);
  // The message joins the command, the exit status and what the tool printed, whose final newline
  // is kept.
  EXPECT_EQ(failed.Err->message, "apt list --upgradable failed: exit status 100: E: broken\n");
  EXPECT_FALSE(failed.UpdateAvailable);
  EXPECT_EQ(checker.GetCachedResult().LatestVersion, "0.3.21");

  // A successful check replaces the cache, also with "no update".
  tools.AddOutput("apt", kHeader);
  EXPECT_FALSE(checker.CheckAptUpgradable().UpdateAvailable);
  EXPECT_FALSE(checker.GetCachedResult().UpdateAvailable);
  // The version is cleared as well, so the old 0.3.21 does not linger beside a negative answer.
  EXPECT_EQ(checker.GetCachedResult().LatestVersion, "");
}

// A failed index refresh does not end the check: apt is still asked, and the failure shows up only
// in the log, not in the result.
TEST(AptUpdateCheckerTest, RefreshFailureIsLoggedAndTheCheckGoesOn) {
  FakeTools tools(/*only_fakes=*/true);
  // This fake complains on standard output, while the others use standard error; the text has to
  // reach the message from either.
  tools.Add("systemctl", "echo 'Interactive authentication required.'; exit 1");
  tools.AddOutput("apt", "pexa-client/stable 1.0 amd64\n");
  AptUpdateChecker checker("0.3.20");
  ::testing::internal::CaptureStderr();
  UpdateResult result = checker.RefreshAndCheck();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(result.UpdateAvailable);
  EXPECT_EQ(result.LatestVersion, "1.0");
  // The index is refreshed by its root unit, which the service's user may start (polkit).
  ASSERT_EQ(tools.Calls("systemctl").size(), 1u);
  // With --no-ask-password systemctl fails instead of waiting for a password that nobody is there
  // to type.
  EXPECT_EQ(tools.Calls("systemctl")[0].args, (Args{"--no-ask-password", "start", "pexa-client-apt-refresh.service"}));
  const std::string logged =
      "apt-get update returned non-zero (continuing with cached index): failed to start "
      "pexa-client-apt-refresh.service: exit status 1: Interactive authentication required.\n";
  // The timestamp varies, so only the text after it is compared. The length check that follows
  // allows exactly the 20 characters of date, time and spaces in front, which rules out a second
  // log line.
  EXPECT_TRUE(err.ends_with(" " + logged)) << err;
  EXPECT_EQ(err.size(), std::string("YYYY/MM/DD HH:MM:SS ").size() + logged.size());

  // A refresh that succeeds must log nothing at all.
  tools.Add("systemctl", "exit 0");
  ::testing::internal::CaptureStderr();
  checker.RefreshAndCheck();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Applying works on a checker that has never looked for an update: it starts the unit directly and
// does not consult apt.
TEST(AptUpdateCheckerTest, ApplyStartsTheUnitWhateverIsKnown) {
  FakeTools tools(/*only_fakes=*/true);
  tools.Add("systemctl", "exit 0");
  AptUpdateChecker checker("0.3.20");
  ASSERT_TRUE(checker.ApplyUpdate());
  ASSERT_EQ(tools.Calls("systemctl").size(), 1u);
  EXPECT_EQ(tools.Calls("systemctl")[0].args, (Args{"--no-ask-password", "start", "pexa-client-update.service"}));
  EXPECT_TRUE(tools.Calls("apt").empty());

  tools.Add("systemctl", "echo 'Unit pexa-client-update.service not found.' >&2; exit 5");
  EXPECT_EQ(checker.ApplyUpdate().error().message,
            "failed to start pexa-client-update.service: exit status 5: Unit pexa-client-update.service not found.\n");
  // With only fakes visible, removing this one makes the program impossible to find. Nothing ran,
  // so the output part after the last colon is empty.
  tools.Remove("systemctl");
  EXPECT_EQ(checker.ApplyUpdate().error().message,
            "failed to start pexa-client-update.service: executable file not found: systemctl: ");
}

// A version the update unit rolled back is offered to the operator for a retry only while apt offers
// nothing newer; the retry goes through its own unit.
TEST(AptUpdateCheckerTest, TheMostRecentRolledBackVersionCanBeRetried) {
  TempWorkDir dir;
  // Versions come back in file order, from the "Pin: version" lines alone; the comment, the
  // priorities and the release pin add nothing. The epoch and the tilde in 1:1.3~rc1 must survive
  // unchanged.
  EXPECT_EQ(ParsePinnedVersions("# note\nPackage: pexa-client\nPin: version 1.2\nPin-Priority: -1\n\n"
                                "Package: pexa-client\nPin: version 1:1.3~rc1\nPin-Priority: -1\nPin: release a=x\n"),
            (std::vector<std::string>{"1.2", "1:1.3~rc1"}));
  FakeTools tools(/*only_fakes=*/true);
  tools.AddOutput("apt", "Listing...\n");
  tools.Add("systemctl", "exit 0");
  AptUpdateChecker checker("1.1", dir.Path() + "/failed");
  EXPECT_EQ(checker.CheckAptUpgradable().RetryVersion, "");  // no file
  // The file appears after the checker was built, so it has to be read at each check and not once
  // in the constructor.
  WriteTextFile(dir.Path() + "/failed", "Package: pexa-client\nPin: version 1.3\nPin-Priority: -1\n");
  EXPECT_EQ(checker.CheckAptUpgradable().RetryVersion, "1.3");
  EXPECT_EQ(checker.GetCachedResult().RetryVersion, "1.3");
  tools.AddOutput("apt", "Listing...\npexa-client/stable 1.4 amd64 [upgradable from: 1.1]\n");
  auto newer = checker.CheckAptUpgradable();
  EXPECT_EQ(newer.LatestVersion, "1.4");
  EXPECT_EQ(newer.RetryVersion, "");
  // The running version itself is nothing to retry.
  AptUpdateChecker running("1.3", dir.Path() + "/failed");
  // apt offers nothing and the file still pins 1.3, so the match with the running version is the
  // only reason for the empty retry version.
  tools.AddOutput("apt", "Listing...\n");
  EXPECT_EQ(running.CheckAptUpgradable().RetryVersion, "");

  ASSERT_TRUE(checker.ApplyUpdate(/*retry=*/true));
  EXPECT_EQ(tools.Calls("systemctl").back().args,
            (Args{"--no-ask-password", "start", "pexa-client-update-retry.service"}));
}

// The update unit's record of the last update, as the setup screen gets it: only a whole record.
TEST(AptUpdateCheckerTest, TheLastUpdateIsReadFromTheUnitsRecord) {
  const std::string whole =
      R"({"result":"rolled-back","from":"1.1","version":"1.2","reason":"it \"crashed\"","at":"2026-01-02T03:04:05Z"})";
  // The keys come out in alphabetical order, whatever their order in the record, and the escaped
  // quotes survive the round trip.
  EXPECT_EQ(
      DumpCompact(ParseLastUpdate(whole)),
      R"({"at":"2026-01-02T03:04:05Z","from":"1.1","reason":"it \"crashed\"","result":"rolled-back","version":"1.2"})");
  // Each of these must give null: no text, text that is not JSON, the wrong top-level type,
  // missing keys, and a number where a string belongs.
  for (const char* bad : {"", "not json", "[]", R"({"result":"installed"})",
                          R"({"result":1,"from":"1","version":"2","reason":"","at":""})"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(ParseLastUpdate(bad).is_null());
  }
  // Extra keys are left out.
  EXPECT_FALSE(
      ParseLastUpdate(R"({"result":"installed","from":"1","version":"2","reason":"","at":"","x":"y"})").contains("x"));

  TempWorkDir dir;
  FakeTools tools(/*only_fakes=*/true);
  tools.AddOutput("apt", "Listing...\n");
  AptUpdateChecker checker("1.1", dir.Path() + "/failed", dir.Path() + "/last-result.json");
  EXPECT_TRUE(checker.CheckAptUpgradable().LastUpdate.is_null());  // no file
  // The record is written after the first check and ends in a newline; the next check must pick it
  // up all the same.
  WriteTextFile(dir.Path() + "/last-result.json", whole + "\n");
  EXPECT_EQ(checker.CheckAptUpgradable().LastUpdate.value("reason", ""), "it \"crashed\"");
}

}  // namespace
}  // namespace pexa
