/*
 * Checks how the kiosk configuration is written, read back and turned into the URL, key and site
 * that each user of the admin server works with. Each test runs in a temporary working directory
 * with the three environment variables cleared, then adds the file and the variables its case
 * needs. The central table sets file states against environment values, because the resolvers
 * differ in which source wins. The remaining tests cover settings that ignore the environment and
 * settings built from a configuration passed in directly.
 */
#include "services/config.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "test_support.h"

namespace pexa {
namespace {

using testing::ScopedEnv;
using testing::TempWorkDir;
using testing::WriteTextFile;

class ConfigTest : public ::testing::Test {
 protected:
  TempWorkDir dir_;
  // A null value leaves the variable unset, so whatever the machine running the tests has set
  // cannot leak into the results. Tests that need a value put their own ScopedEnv on top.
  ScopedEnv url_{"PEXA_ADMIN_URL", nullptr};
  ScopedEnv key_{"PEXA_API_KEY", nullptr};
  ScopedEnv site_{"PEXA_SITE_ID", nullptr};
};

TEST_F(ConfigTest, SaveWritesFieldOrderOmissionsAndMode0600WhetherCreatedOrReplaced) {
  // The empty base URL and type and the number 0 are left out of the file, not written as empty
  // values. The comparison is exact, indentation and missing final newline included.
  ASSERT_TRUE(SaveConfig(KioskConfig{"key", "site", "", "", 0}));
  EXPECT_EQ(testing::ReadTextFile(kConfigPath), "{\n  \"apiKey\": \"key\",\n  \"siteId\": \"site\"\n}");
  EXPECT_EQ(testing::FileMode(kConfigPath), 0600u);
  EXPECT_EQ(testing::FileMode(kResourcesDir), 0755u);

  ::chmod(kConfigPath, 0644);
  // The file was just widened to 0644, so this save shows that replacing it restores 0600 and does
  // not keep the old mode.
  ASSERT_TRUE(SaveConfig(KioskConfig{"k2", "s2", "https://admin.test", "print", 7}));
  EXPECT_EQ(testing::ReadTextFile(kConfigPath),
            "{\n  \"apiKey\": \"k2\",\n  \"siteId\": \"s2\",\n  \"baseUrl\": \"https://admin.test\",\n"
            "  \"kioskType\": \"print\",\n  \"kioskNumber\": 7\n}");
  EXPECT_EQ(testing::FileMode(kConfigPath), 0600u);
  auto back = LoadConfig();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->KioskNumber, 7);
  EXPECT_EQ(back->KioskType, "print");
}

TEST_F(ConfigTest, LoadFailuresAndTheThreeAnswers) {
  auto missing = LoadConfig();
  ASSERT_FALSE(missing);
  // A missing file is recognisable by its error code.
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_FALSE(IsConfigured());
  EXPECT_TRUE(NeedsRegistration());

  // In turn: broken syntax, an array in place of the object, text where the number belongs, and a
  // number where the key belongs. All of them count as not configured.
  for (const char* damaged : {"{not json", "[1,2]", R"({"kioskNumber":"seven"})", R"({"apiKey":1})"}) {
    WriteTextFile(kConfigPath, damaged);
    EXPECT_FALSE(LoadConfig()) << damaged;
    EXPECT_FALSE(IsConfigured()) << damaged;
  }

  // Unknown keys do not stop the file from loading. Loading and being configured are separate
  // questions: the empty site fails only the second.
  WriteTextFile(kConfigPath, R"({"apiKey":"k","siteId":"","extra":true})");
  EXPECT_TRUE(LoadConfig());
  EXPECT_FALSE(IsConfigured());  // site empty

  WriteTextFile(kConfigPath, R"({"apiKey":"k","siteId":"s"})");
  EXPECT_TRUE(IsConfigured());
  EXPECT_FALSE(HasManifest());
  EXPECT_TRUE(NeedsRegistration());  // configured, but no manifest yet
  // The content is not JSON, which shows that only the file's presence counts here.
  WriteTextFile(kManifestPath, "not even read");
  EXPECT_TRUE(HasManifest());
  EXPECT_FALSE(NeedsRegistration());
}

// One row per user of the admin settings, for the file states that tell them apart.
TEST_F(ConfigTest, EachUserOfTheAdminSettingsResolvesThemByItsOwnRule) {
  const std::string def = kDefaultAdminURL;
  struct Row {
    const char* file;  // nullptr: no file
    const char* env_url;
    const char* env_key;
    const char* env_site;
    // Expected results as URL, key and site. Sync takes key and site together from one source:
    // with file key "fk", an empty file site and "ek"/"es" in the environment it uses "ek" and
    // "es", never a mix. Heartbeat needs just the key, so it takes "fk" and leaves the site empty.
    // Registration uses neither key nor site, and its URL ignores the one in the file.
    SyncConfig sync, heartbeat, registration;
  };
  const Row rows[] = {
      // No file: everything from the environment, default URL when unset.
      {nullptr, nullptr, "ek", "es", {def, "ek", "es"}, {def, "ek", ""}, {def, "", ""}},
      {nullptr, "http://env", nullptr, nullptr, {"http://env", "", ""}, {"http://env", "", ""}, {"http://env", "", ""}},
      // Key set, site empty: sync falls back to the environment, the key-only users take the file.
      {R"({"apiKey":"fk","siteId":""})",
       "http://env",
       "ek",
       "es",
       {"http://env", "ek", "es"},
       {"http://env", "fk", ""},
       {"http://env", "", ""}},
      // Fully configured without a base URL: the environment's URL, else the default.
      {R"({"apiKey":"fk","siteId":"fs"})",
       "http://env",
       "ek",
       "es",
       {"http://env", "fk", "fs"},
       {"http://env", "fk", ""},
       {"http://env", "", ""}},
      {R"({"apiKey":"fk","siteId":"fs"})",
       nullptr,
       nullptr,
       nullptr,
       {def, "fk", "fs"},
       {def, "fk", ""},
       {def, "", ""}},
      // The file's base URL wins over the environment.
      {R"({"apiKey":"fk","siteId":"fs","baseUrl":"http://file"})",
       "http://env",
       "ek",
       "es",
       {"http://file", "fk", "fs"},
       {"http://file", "fk", ""},
       {"http://env", "", ""}},
      // Empty environment values count as unset.
      {nullptr, "", "", "", {def, "", ""}, {def, "", ""}, {def, "", ""}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file ? row.file : "(no file)");
    // Removes the file of the previous row, so that a row without one really starts without it.
    std::filesystem::remove(kConfigPath);
    if (row.file) WriteTextFile(kConfigPath, row.file);
    // Declared inside the loop, so each row's values end with the row.
    ScopedEnv url("PEXA_ADMIN_URL", row.env_url), key("PEXA_API_KEY", row.env_key), site("PEXA_SITE_ID", row.env_site);
    EXPECT_EQ(ResolveSyncSettings(), row.sync);
    EXPECT_EQ(ResolveHeartbeatSettings(), row.heartbeat);
    // Order upload and print status follow the same rule as the heartbeat and share its expected
    // value.
    EXPECT_EQ(ResolveOrderUploadSettings(), row.heartbeat);
    EXPECT_EQ(ResolvePrintStatusSettings(), row.heartbeat);
    EXPECT_EQ(ResolveRegistrationSettings(), row.registration);
  }
}

TEST_F(ConfigTest, PerCallUsersIgnoreTheEnvironment) {
  ScopedEnv url("PEXA_ADMIN_URL", "http://env");
  ScopedEnv key("PEXA_API_KEY", "ek");
  EXPECT_FALSE(ResolvePerCallSettings());  // no file: no request
  WriteTextFile(kConfigPath, R"({"apiKey":"","siteId":"s"})");
  EXPECT_FALSE(ResolvePerCallSettings());
  // A key alone is enough here. The URL falls back to the default even though the environment
  // names another one.
  WriteTextFile(kConfigPath, R"({"apiKey":"fk"})");
  EXPECT_EQ(*ResolvePerCallSettings(), (SyncConfig{kDefaultAdminURL, "fk", ""}));
  WriteTextFile(kConfigPath, R"({"apiKey":"fk","baseUrl":"http://file"})");
  EXPECT_EQ(*ResolvePerCallSettings(), (SyncConfig{"http://file", "fk", ""}));
}

TEST_F(ConfigTest, RebuiltAfterEnrolmentFromTheSavedConfiguration) {
  ScopedEnv url("PEXA_ADMIN_URL", "http://env");
  // No file is written in this test, so key and site can only come from the object passed in. Its
  // base URL is empty, which lets the environment's URL through until one is set below.
  KioskConfig saved{"nk", "ns", "", "order", 3};
  EXPECT_EQ(ResolveSyncSettingsFrom(saved), (SyncConfig{"http://env", "nk", "ns"}));
  EXPECT_EQ(ResolveHeartbeatSettingsFrom(saved), (SyncConfig{"http://env", "nk", ""}));
  saved.BaseURL = "http://saved";
  EXPECT_EQ(ResolveSyncSettingsFrom(saved).BaseURL, "http://saved");
}

TEST(DefaultAdminURL, IsHttpsWithoutTrailingSlash) {
  std::string url = kDefaultAdminURL;
  EXPECT_TRUE(url.starts_with("https://"));
  // Without a trailing slash, a path that begins with one can be appended without doubling it.
  EXPECT_NE(url.back(), '/');
}

}  // namespace
}  // namespace pexa
