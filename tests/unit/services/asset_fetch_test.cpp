#include "services/asset_fetch.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "admin_sim.h"
#include "platform/files.h"
#include "services/sync.h"
#include "test_support.h"
#include "tree_snapshot.h"

namespace pexa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AdminSim;

constexpr std::int64_t kVideoSize = 1000000;
const std::string kVideo = "videos/welcome.mp4";

// Catalogue downloads against the simulator over real HTTP into a real working directory, with
// the back-off delays recorded instead of slept.
class AssetFetchTest : public ::testing::Test {
 protected:
  SyncService MakeService(std::vector<std::chrono::milliseconds> delays = {1s, 5s, 30s}, std::int64_t reserve = 0) {
    SyncService::Hooks hooks;
    if (disk_) hooks.fetch.disk_space = [this](const std::string&) -> Result<DiskSpace> { return *disk_; };
    hooks.local_address = [] { return std::string(); };
    hooks.fetch.retry_delays = std::move(delays);
    hooks.fetch.disk_reserve = reserve;
    hooks.fetch.stall_limit = 2s;
    hooks.fetch.sleep = [this](std::chrono::milliseconds d) { slept_.push_back(d); };
    return SyncService(SyncConfig{admin_.BaseUrl(), "key-1", admin_.Site()},
                       std::make_shared<HttpClient>(std::chrono::seconds(10)), std::move(hooks));
  }
  // The video's bytes as the simulator generated them.
  std::string Served(const std::string& path = kVideo) {
    return testing::ReadTextFile(admin_.DataDir() + "/files/" + path);
  }
  std::vector<Json> FileRequests() {
    std::vector<Json> out;
    for (const auto& r : admin_.Requests("files")) out.push_back(r);
    return out;
  }
  // Bytes the simulator sent for files; the count lands once each reply has ended.
  std::int64_t BytesSent(std::int64_t at_least) {
    std::int64_t n = 0;
    testing::Eventually([&] { return (n = admin_.FileBytesSent()) >= at_least; }, 2s);
    return n;
  }
  std::vector<std::string> PartialFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(kPartialDir, ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TempWorkDir dir_;
  AdminSim admin_{AdminSim::InProcess()};
  std::vector<std::chrono::milliseconds> slept_;
  std::optional<DiskSpace> disk_;  // what the file system reports, when not the real one
};

TEST_F(AssetFetchTest, ADownloadCutHalfwayResumesWithinTheSyncAndCostsLittleMore) {
  admin_.PutGeneratedAsset(kVideo, kVideoSize);
  admin_.AddFault({.route = "files", .cut_after = kVideoSize / 2, .times = 1});

  auto r = MakeService().Sync();
  ASSERT_TRUE(r.Success) << (r.Err ? r.Err->message : "");
  EXPECT_TRUE(r.AssetsFailed.empty());
  EXPECT_TRUE(testing::ReadTextFile("resources/" + kVideo) == Served());
  EXPECT_EQ(slept_, (std::vector<std::chrono::milliseconds>{1s}));

  auto requests = FileRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0]["headers"].contains("Range"));
  EXPECT_EQ(requests[1]["headers"].value("Range", ""), "bytes=" + std::to_string(kVideoSize / 2) + "-");
  EXPECT_FALSE(requests[1]["headers"].value("If-Range", "").empty());
  EXPECT_EQ(requests[1]["status"], 206);
  EXPECT_LT(BytesSent(kVideoSize), kVideoSize * 11 / 10);

  // Nothing of the attempt stays behind, and the progress ends at the file's size.
  EXPECT_TRUE(PartialFiles().empty());
  auto p = GetSyncProgress();
  EXPECT_EQ(p.BytesDone, kVideoSize);
  EXPECT_EQ(p.BytesTotal, kVideoSize);
  EXPECT_EQ(p.CurrentAsset, "");
}

// A sync that gives a file up keeps its part beside the catalogue; the next one continues it, and
// the progress counts the kept bytes from the start.
TEST_F(AssetFetchTest, APartKeptBetweenSyncsIsContinuedAndCountedAsDone) {
  admin_.PutGeneratedAsset(kVideo, kVideoSize);
  admin_.PutAsset("images/products/mug.png", "mug", /*bump=*/true);
  admin_.AddFault({.route = "files", .path = "/files/" + kVideo, .cut_after = kVideoSize / 2, .times = 1});
  auto first = MakeService({}).Sync();
  ASSERT_TRUE(first.Success);
  EXPECT_EQ(first.AssetsFailed, (std::vector<std::string>{kVideo}));
  EXPECT_EQ(MakeService().LoadSyncState()->FailedAssets, (std::vector<std::string>{kVideo}));
  // The part is beside the catalogue, never in it.
  EXPECT_FALSE(fs::exists("resources/" + kVideo));
  EXPECT_EQ(PartialFiles(), (std::vector<std::string>{"videos%2Fwelcome.mp4.json", "videos%2Fwelcome.mp4.part"}));
  EXPECT_EQ(fs::file_size(std::string(kPartialDir) + "/videos%2Fwelcome.mp4.part"), kVideoSize / 2);

  // Hold the continuation back to look at the progress while it waits.
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, release = false;
  admin_.SetAnswerHook("files", [&](const std::string&) -> std::optional<int> {
    std::unique_lock lock(mu);
    asked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return std::nullopt;
  });
  SyncResult second;
  std::thread sync([&] { second = MakeService().Sync(); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return asked; }));
  }
  auto p = GetSyncProgress();
  EXPECT_TRUE(p.Running);
  EXPECT_EQ(p.CurrentAsset, kVideo);
  EXPECT_EQ(p.BytesDone, kVideoSize / 2);
  EXPECT_EQ(p.BytesTotal, kVideoSize);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  sync.join();
  admin_.SetAnswerHook("files", {});

  ASSERT_TRUE(second.Success);
  EXPECT_TRUE(second.AssetsFailed.empty());
  EXPECT_TRUE(testing::ReadTextFile("resources/" + kVideo) == Served());
  EXPECT_EQ(testing::ReadTextFile("resources/images/products/mug.png"), "mug");
  EXPECT_LT(BytesSent(kVideoSize + 3), kVideoSize * 11 / 10);
  EXPECT_TRUE(PartialFiles().empty());
  EXPECT_TRUE(MakeService().LoadSyncState()->FailedAssets.empty());
}

// What the server answers the continuation decides whether the kept part is used: every case ends
// with the right file published or with none.
TEST_F(AssetFetchTest, AServerThatIgnoresRangesOrAChangedFileStartsOver) {
  struct Case {
    const char* name;
    std::function<void()> between;  // after the cut, before the next sync
    bool published;
    bool range_asked;  // the next sync's request carried a range
  };
  const Case cases[] = {
      {"range ignored", [&] { admin_.AddFault({.route = "files", .ignore_range = true}); }, true, true},
      // The file host has another file under the same manifest entry: the If-Range fails, the whole
      // new file comes, and it does not match the manifest's hash.
      {"file changed under the same hash",
       [&] {
         std::string hash = admin_.Manifest()["assets"][0]["hash"].get<std::string>();
         admin_.PutGeneratedAsset(kVideo, kVideoSize, 2, /*bump=*/false, Json{{"hash", hash}});
       },
       false, true},
      // A new catalogue version with a new file: the kept part is not asked for at all.
      {"new version of the file", [&] { admin_.PutGeneratedAsset(kVideo, kVideoSize, 3); }, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("resources");
    admin_.ResetFaults();
    admin_.PutGeneratedAsset(kVideo, kVideoSize, 1);
    admin_.AddFault({.route = "files", .cut_after = kVideoSize / 2, .times = 1});
    ASSERT_TRUE(MakeService({}).Sync().Success);
    ASSERT_FALSE(PartialFiles().empty());
    c.between();
    admin_.ClearRequests();

    auto r = MakeService({}).Sync();
    ASSERT_TRUE(r.Success);
    auto requests = FileRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["headers"].contains("Range"), c.range_asked);
    if (c.range_asked) EXPECT_EQ(requests[0]["status"], 200);
    EXPECT_EQ(r.AssetsFailed.empty(), c.published);
    if (c.published) {
      EXPECT_TRUE(testing::ReadTextFile("resources/" + kVideo) == Served());
    } else {
      EXPECT_FALSE(fs::exists("resources/" + kVideo));
      EXPECT_TRUE(PartialFiles().empty());
    }
  }
}

// A kept part damaged on the disk makes a file that fails its hash: it is thrown away and the file
// fetched whole, within the same sync.
TEST_F(AssetFetchTest, AResumedFileThatFailsItsHashIsNotPublished) {
  admin_.PutGeneratedAsset(kVideo, kVideoSize);
  admin_.AddFault({.route = "files", .cut_after = kVideoSize / 2, .times = 1});
  ASSERT_TRUE(MakeService({}).Sync().Success);
  std::string part = std::string(kPartialDir) + "/videos%2Fwelcome.mp4.part";
  std::string kept = testing::ReadTextFile(part);
  kept[1000] ^= 0x55;
  testing::WriteTextFile(part, kept);
  admin_.ClearRequests();

  // With no retry left, the damaged file is only discarded.
  auto r = MakeService({}).Sync();
  EXPECT_EQ(r.AssetsFailed, (std::vector<std::string>{kVideo}));
  EXPECT_FALSE(fs::exists("resources/" + kVideo));
  EXPECT_TRUE(PartialFiles().empty());

  // With retries, the next attempt fetches it whole.
  admin_.AddFault({.route = "files", .cut_after = kVideoSize / 2, .times = 1});
  ASSERT_TRUE(MakeService({}).Sync().Success);
  testing::WriteTextFile(part, kept);
  admin_.ClearRequests();
  r = MakeService().Sync();
  EXPECT_TRUE(r.AssetsFailed.empty());
  EXPECT_TRUE(testing::ReadTextFile("resources/" + kVideo) == Served());
  auto requests = FileRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0]["headers"].contains("Range"));
  EXPECT_FALSE(requests[1]["headers"].contains("Range"));
}

TEST_F(AssetFetchTest, RetriesBackOffAndEndForTheSyncOnceTheHostSeemsDown) {
  admin_.PutAsset("images/a.png", "a");
  admin_.PutAsset("images/b.png", "b");
  admin_.PutAsset("images/c.png", "c");
  // a: two refusals, then it comes. b: never. c: after b, one attempt only.
  admin_.AddFault({.route = "files", .path = "/files/images/a.png", .status = 503, .times = 2});
  admin_.AddFault({.route = "files", .path = "/files/images/b.png", .status = 503});
  admin_.AddFault({.route = "files", .path = "/files/images/c.png", .status = 503});
  auto r = MakeService().Sync();
  ASSERT_TRUE(r.Success);
  EXPECT_EQ(r.AssetsFailed, (std::vector<std::string>{"images/b.png", "images/c.png"}));
  EXPECT_EQ(testing::ReadTextFile("resources/images/a.png"), "a");
  EXPECT_EQ(slept_, (std::vector<std::chrono::milliseconds>{1s, 5s, 1s, 5s, 30s}));
  EXPECT_EQ(admin_.CountRequests("/files/images/a.png"), 3);
  EXPECT_EQ(admin_.CountRequests("/files/images/b.png"), 4);
  EXPECT_EQ(admin_.CountRequests("/files/images/c.png"), 1);

  // A refusal that another try cannot mend is not retried, and the next sync retries again.
  admin_.ResetFaults();
  admin_.AddFault({.route = "files", .path = "/files/images/b.png", .status = 404});
  admin_.ClearRequests();
  slept_.clear();
  r = MakeService().Sync();
  EXPECT_EQ(r.AssetsFailed, (std::vector<std::string>{"images/b.png"}));
  EXPECT_EQ(admin_.CountRequests("/files/images/b.png"), 1);
  EXPECT_EQ(testing::ReadTextFile("resources/images/c.png"), "c");
  EXPECT_TRUE(slept_.empty());
}

TEST_F(AssetFetchTest, AFileThatWouldEatIntoTheReserveIsSkippedWithAClearLine) {
  admin_.PutGeneratedAsset(kVideo, kVideoSize);
  admin_.PutAsset("images/products/mug.png", "mug");
  // A reserve that leaves room for the small file only.
  disk_ = DiskSpace{.available = 20'500'000, .total = 400'000'000};
  ::testing::internal::CaptureStdout();
  auto r = MakeService({}, 20'000'000).Sync();
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.Success);
  EXPECT_EQ(r.AssetsFailed, (std::vector<std::string>{kVideo}));
  EXPECT_EQ(MakeService().LoadSyncState()->FailedAssets, (std::vector<std::string>{kVideo}));
  EXPECT_EQ(admin_.CountRequests("/files/" + kVideo), 0);
  EXPECT_EQ(testing::ReadTextFile("resources/images/products/mug.png"), "mug");
  EXPECT_NE(out.find("Warning: catalogue file videos/welcome.mp4 skipped: it needs 1.0 MB more and 20.5 MB are free, "
                     "of which 20.0 MB are kept for orders\n"),
            std::string::npos)
      << out;
  // Without a reserve setting, 5 % of this disk: the video fits.
  disk_->available = 21'500'000;
  EXPECT_TRUE(MakeService({}, -1).Sync().AssetsFailed.empty());
  EXPECT_TRUE(testing::ReadTextFile("resources/" + kVideo) == Served());

  // The reserve is 200 MB or 5 % of the disk, whichever is smaller.
  EXPECT_EQ(DefaultDiskReserve({.available = 0, .total = 100'000'000}), 5'000'000);
  EXPECT_EQ(DefaultDiskReserve({.available = 0, .total = 64'000'000'000}), 200'000'000);
  testing::ScopedEnv env("PEXA_DISK_RESERVE_MB", "50");
  EXPECT_EQ(DiskReserveFromEnv(), 50'000'000);
}

}  // namespace
}  // namespace pexa
