// Content sync against its references, measured side by side in one run on loopback:
//   - a version change that touches 1 of 300 files (about 500 MB in all) against `cp -a` of the tree;
//   - a first sync of the 300 files against one curl process fetching the same files one after
//     another (alone, and followed by `sync -f` since the sync makes its files durable before
//     publishing them).
// The admin service is an in-process server on 127.0.0.1 serving files from disk.
#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/http_server.h"
#include "platform/process.h"
#include "platform/static_file.h"
#include "services/sync.h"

namespace pexa {
namespace {

namespace fs = std::filesystem;

// 300 files of 1,740,800 bytes come to 522,240,000 bytes for each full copy of the tree.
constexpr int kFiles = 300;
constexpr size_t kFileSize = 1700 * 1024;  // 300 x 1.7 MB = about 500 MB

// One origin tree and server, built on the first Get() and shared by the benchmarks after it, so
// the files are written once per process. The origin and each benchmark's directory are siblings
// under root; the destructor removes them together at exit.
class Bench {
 public:
  static Bench& Get() {
    static Bench bench;
    return bench;
  }

  std::string root;
  std::string base;
  // Atomic because the benchmark raises it while the server's handlers read it.
  std::atomic<int> version{1};

  std::string AssetPath(int i) const { return fmt::format("images/products/p{:03}.jpg", i); }

  SyncService Service() {
    return SyncService(SyncConfig{base, "key", "site"}, std::make_shared<HttpClient>(std::chrono::seconds(30)),
                       SyncService::Hooks{[] { return std::string(); }, nullptr});
  }

 private:
  Bench() {
    char tmpl[] = "/tmp/pexa-sync-bench-XXXXXX";
    // mkdtemp fills in the X's in place, hence a writable array rather than a literal.
    root = ::mkdtemp(tmpl);
    std::string block(kFileSize, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (int i = 0; i < kFiles; ++i) {
      std::string path = JoinPath(root, "origin", AssetPath(i));
      (void)MakeDirs(path.substr(0, path.rfind('/')));
      // Only the first byte differs between files, and it wraps at 256: file 256 has the same
      // bytes as file 0.
      block[0] = static_cast<char>(i);
      FILE* f = std::fopen(path.c_str(), "wb");
      std::fwrite(block.data(), 1, block.size(), f);
      std::fclose(f);
    }
    // Both manifest routes format the same counter, so at 2 each reports "v2" and the first file's
    // hash becomes "h0-2". The hashes are labels, not computed from the bytes, which stay the same
    // on disk.
    server_.Get("/api/kiosk/manifest/site/version", [this](const HttpRequest&, HttpResponse& res) {
      ReplyJson(res, 200, Json{{"version", fmt::format("v{}", version.load())}, {"assetCount", kFiles}});
    });
    server_.Get("/api/kiosk/manifest/site", [this](const HttpRequest&, HttpResponse& res) {
      Json assets = Json::array();
      for (int i = 0; i < kFiles; ++i) {
        // The version changes the hash of the first file only.
        std::string hash = i == 0 ? fmt::format("h0-{}", version.load()) : fmt::format("h{}", i);
        assets.push_back(Json{{"path", AssetPath(i)},
                              {"hash", hash},
                              {"size", kFileSize},
                              {"downloadUrl", base + "/files/" + AssetPath(i)}});
      }
      ReplyJson(res, 200, Json{{"version", fmt::format("v{}", version.load())}, {"name", "bench"}, {"assets", assets}});
    });
    // The wildcard takes the rest of the URL, slashes included: /files/images/products/p007.jpg is
    // read from origin/images/products/p007.jpg under root.
    server_.Get("/files/*path", [this](const HttpRequest& req, HttpResponse& res) {
      ServeFile(req.raw, res, JoinPath(root, "origin", req.Param("path")));
    });
    (void)server_.Bind("127.0.0.1:0");
    // Port 0 lets the system choose, so the address is known only after Bind. The handlers capture
    // this and read base per request, which is why they can be registered earlier.
    base = fmt::format("http://127.0.0.1:{}", server_.Port());
    thread_ = std::thread([this] { (void)server_.Serve(); });
    while (!server_.IsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Bench() {
    // Stop comes first so that Serve can return and the join can end; the tree goes once the
    // server thread is done.
    server_.Stop();
    thread_.join();
    fs::remove_all(root);
  }

  HttpServer server_{HttpServer::Options{.access_log = false}};
  std::thread thread_;
};

// Runs in `dir` as the kiosk's working directory.
struct WorkDir {
  // The working directory belongs to the whole process, server thread included; the server is
  // unaffected because its file paths start at the absolute root.
  explicit WorkDir(const std::string& dir) {
    fs::create_directories(dir);
    previous = fs::current_path();
    fs::current_path(dir);
  }
  ~WorkDir() { fs::current_path(previous); }
  fs::path previous;
};

void BM_VersionChangeSync_1of300(benchmark::State& state) {
  auto& b = Bench::Get();
  WorkDir wd(JoinPath(b.root, "kiosk"));
  auto service = b.Service();
  // Untimed, as the clock starts with the loop: it fills the kiosk tree so that each version step
  // leaves one changed file.
  if (!service.Sync().Success) state.SkipWithError("first sync failed");
  for (auto _ : state) {
    ++b.version;
    auto r = service.Sync();
    if (!r.Success || r.AssetsUpdated != 1) state.SkipWithError("sync failed");
  }
}

void BM_CopyTree_cp_a(benchmark::State& state) {
  auto& b = Bench::Get();
  std::string live = JoinPath(b.root, "kiosk/resources/images");
  std::string copy = JoinPath(b.root, "copy");
  if (!fs::exists(live)) state.SkipWithError("run the sync benchmark first");
  for (auto _ : state) {
    if (!RunProcess({"cp", "-a", live, copy})) state.SkipWithError("cp failed");
    state.PauseTiming();
    // With copy still there, cp would put the tree inside it as copy/images instead of creating it
    // afresh.
    fs::remove_all(copy);
    state.ResumeTiming();
  }
}

void BM_FirstSync_300(benchmark::State& state) {
  auto& b = Bench::Get();
  std::string dir = JoinPath(b.root, "fresh");
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    // Recreates the directory just removed. Leaving the loop body restores the old working
    // directory before the next pass deletes this one.
    WorkDir wd(dir);
    auto service = b.Service();
    state.ResumeTiming();
    auto r = service.Sync();
    if (!r.Success || r.AssetsUpdated != kFiles) state.SkipWithError("sync failed");
  }
}

void CurlAll(benchmark::State& state, bool then_sync) {
  auto& b = Bench::Get();
  std::string dir = JoinPath(b.root, "curl");
  // Each pass starts without the target directory, so curl has to create it. Every URL is followed
  // by its own -o, all in one command line.
  std::vector<std::string> argv = {"curl", "-s", "-f", "--create-dirs"};
  for (int i = 0; i < kFiles; ++i) {
    argv.push_back(b.base + "/files/" + b.AssetPath(i));
    argv.push_back("-o");
    argv.push_back(JoinPath(dir, b.AssetPath(i)));
  }
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
    if (!RunProcess(argv)) state.SkipWithError("curl failed");
    // Flushes the file system holding dir inside the timed part, so the two curl figures differ by
    // the cost of durability.
    if (then_sync && !RunProcess({"sync", "-f", dir})) state.SkipWithError("sync failed");
  }
}

void BM_FirstFetch_curl_sequential(benchmark::State& state) { CurlAll(state, false); }
void BM_FirstFetch_curl_sequential_then_sync(benchmark::State& state) { CurlAll(state, true); }

// Benchmarks run in the order registered, and the cp one needs the kiosk tree this one leaves.
// Real time is used because much of the work happens in child processes and the server thread,
// which the benchmark thread's CPU time would miss.
BENCHMARK(BM_VersionChangeSync_1of300)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyTree_cp_a)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstSync_300)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstFetch_curl_sequential)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstFetch_curl_sequential_then_sync)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace pexa

BENCHMARK_MAIN();
