/*
 * Runs the HTTP client against real servers in the same process and checks replies, error texts
 * and codes, and what a download leaves on disk. The fixture registers a set of canned routes,
 * starts its server and works in a temporary directory; tests that need other routes or addresses
 * build servers of their own. Routes are registered before a server starts, and handlers run on
 * other threads than the calls they answer, so what they record is kept in atomics or under a
 * mutex. Sleeps in handlers are matched to the clients' time-outs, so the two have to be changed
 * together.
 */
#include "platform/http_client.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "local_server.h"
#include "netns.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#include "test_support.h"

namespace pexa {
namespace {

using namespace std::chrono_literals;

// umask() cannot just be read: it sets a new mask and returns the old one, so the mask is zeroed
// and put back at once. It belongs to the whole process, so a file another thread created between
// the two calls would get unmasked permissions.
mode_t CurrentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = fake_.Server();
    for (const char* m : {"GET", "POST", "DELETE"}) {
      s.Handle(m, "/echo", [](const HttpRequest& req, HttpResponse& res) {
        Json headers = Json::object();
        // Assignment overwrites, so a header sent twice would show just its last value.
        for (const auto& [k, v] : req.raw.headers) headers[k] = v;
        res.SetHeader("X-Reply", "yes");
        ReplyJson(res, 201, Json{{"method", req.Method()}, {"body", req.Body()}, {"headers", headers}});
      });
    }
    s.Get("/file",
          [](const HttpRequest&, HttpResponse& res) { res.SetContent(std::string(300000, 'x'), "video/mp4"); });
    s.Get("/missing", [](const HttpRequest&, HttpResponse& res) {
      res.status = 404;
      res.SetContent("no such asset", "text/plain");
    });
    s.Get("/slow", [](const HttpRequest&, HttpResponse& res) {
      // Three times the 500 ms of the tests' quick client, yet well inside the 5 s of the
      // fixture's own.
      std::this_thread::sleep_for(1500ms);
      res.SetContent("late", "text/plain");
    });
    // Announces 1 MB, sends half of it, then drops the connection.
    s.Get("/cut", [](const HttpRequest&, HttpResponse& res) {
      res.SetContentProvider(1000000, "application/octet-stream", [](size_t offset, size_t, DataSink& sink) {
        // The offset is what has been sent so far: chunks go out at 0, 100000, up to 400000, and
        // the sixth call, at 500000, gives up.
        if (offset >= 500000) return false;
        std::string chunk(100000, 'c');
        sink.Write(chunk.data(), chunk.size());
        return true;
      });
    });
    // Sends part of the body, then stalls past the client's time-out.
    s.Get("/stall", [](const HttpRequest&, HttpResponse& res) {
      res.SetContentProvider(200000, "application/octet-stream", [](size_t offset, size_t, DataSink& sink) {
        // The first call sends 100000 of the announced 200000 bytes; the second, at offset 100000,
        // sleeps. The client thus has a good head and half a body when its time runs out.
        if (offset > 0) {
          std::this_thread::sleep_for(1500ms);
          return false;
        }
        std::string chunk(100000, 's');
        sink.Write(chunk.data(), chunk.size());
        return true;
      });
    });
    s.Get("/redirect", [](const HttpRequest&, HttpResponse& res) { res.SetRedirect("/file"); });
    fake_.Start();
  }

  // Directory iteration has no fixed order, so the names are sorted to compare with a literal
  // list. A leftover temporary file would show up here too.
  std::vector<std::string> DirEntries() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Tests download to relative names and look for them under this path, so it must be the current
  // directory. Declared first, it is destroyed last, after the client and the server.
  testing::TempWorkDir dir_;
  testing::LocalServer fake_;
  HttpClient client_{5s};
};

TEST_F(HttpClientTest, RequestsCarryHeadersAndBodyAndRepliesComeBackWhole) {
  auto get =
      client_.Get(fake_.BaseURL() + "/echo", {{"X-API-Key", "k1"}, {"X-Kiosk-Address", "http://192.0.2.9:8080"}});
  ASSERT_TRUE(get) << get.error().message;
  EXPECT_EQ(get->status, 201);
  // Asked for in lower case although the server set X-Reply: the lookup must not depend on case.
  EXPECT_EQ(get->Header("x-reply"), "yes");
  auto body = ParseJson(get->body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["method"], "GET");
  EXPECT_EQ((*body)["headers"]["X-API-Key"], "k1");
  EXPECT_EQ((*body)["headers"]["X-Kiosk-Address"], "http://192.0.2.9:8080");

  // An empty POST carries no form type and no Expect.
  auto empty = client_.Post(fake_.BaseURL() + "/echo", {{"X-API-Key", "k"}});
  ASSERT_TRUE(empty);
  body = ParseJson(empty->body);
  EXPECT_EQ((*body)["method"], "POST");
  EXPECT_FALSE((*body)["headers"].contains("Content-Type"));
  EXPECT_FALSE((*body)["headers"].contains("Expect"));
  EXPECT_EQ((*body)["headers"]["Content-Length"], "0");

  // A large JSON body goes out at once (no 100-continue wait) with the caller's type.
  std::string big = "{\"orders\":\"" + std::string(200000, 'o') + "\"}";
  auto post = client_.Post(fake_.BaseURL() + "/echo", {{"Content-Type", "application/json"}}, big);
  ASSERT_TRUE(post);
  body = ParseJson(post->body);
  EXPECT_EQ((*body)["body"], big);
  EXPECT_EQ((*body)["headers"]["Content-Type"], "application/json");
  EXPECT_FALSE((*body)["headers"].contains("Expect"));

  auto del = client_.Do({"DELETE", fake_.BaseURL() + "/echo", {}, ""});
  ASSERT_TRUE(del);
  EXPECT_EQ((*ParseJson(del->body))["method"], "DELETE");

  // A redirect is a reply like any other: not followed.
  auto redirected = client_.Get(fake_.BaseURL() + "/redirect", {{"X-API-Key", "k"}});
  ASSERT_TRUE(redirected);
  EXPECT_EQ(redirected->status, 302);
  // The target comes back as the server sent it, not resolved against the request's URL.
  EXPECT_EQ(redirected->Header("location"), "/file");
}

TEST_F(HttpClientTest, TransportFailuresAreErrorsNamingMethodAndURL) {
  HttpClient quick{500ms};
  auto slow = quick.Get(fake_.BaseURL() + "/slow");
  ASSERT_FALSE(slow);
  // The prefix is pinned, with the method written as Get rather than GET; the cause after the
  // colon is left open and printed on failure.
  EXPECT_TRUE(slow.error().message.starts_with("Get \"" + fake_.BaseURL() + "/slow\": ")) << slow.error().message;

  // The time-out also bounds reading the body.
  auto stall = quick.Get(fake_.BaseURL() + "/stall");
  EXPECT_FALSE(stall);

  // Nothing should listen on this port, so the connection is refused without any time-out being
  // involved.
  int closed = testing::FreePort();
  auto refused = client_.Post("http://127.0.0.1:" + std::to_string(closed) + "/x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("Post \"http://127.0.0.1:")) << refused.error().message;

  // Only http and https: a URL from outside never reads a local file.
  testing::WriteTextFile("secret", "s3cret");
  auto local = client_.Get("file://" + dir_.Path() + "/secret");
  ASSERT_FALSE(local);
  // The refusal must not carry the file's content in its message either.
  EXPECT_EQ(local.error().message.find("s3cret"), std::string::npos);
}

TEST_F(HttpClientTest, DownloadPublishesOnlyCompleteReplies) {
  auto ok = client_.Download(fake_.BaseURL() + "/file", {}, "asset.mp4");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(testing::ReadTextFile("asset.mp4"), std::string(300000, 'x'));
  // The published file gets ordinary permissions: with a umask of 022, 0666 becomes 0644. A
  // private temporary file moved into place with mode 0600 would fail here.
  EXPECT_EQ(testing::FileMode("asset.mp4"), 0666u & ~CurrentUmask());

  // A failed status, a cut body and a stalled body leave the earlier file as it was and nothing else.
  HttpClient quick{500ms};
  auto missing = client_.Download(fake_.BaseURL() + "/missing", {}, "asset.mp4");
  // An error status is still a reply, so the call succeeds and hands back the body in memory
  // instead of writing it over the file.
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "no such asset");
  EXPECT_FALSE(client_.Download(fake_.BaseURL() + "/cut", {}, "asset.mp4"));
  EXPECT_FALSE(quick.Download(fake_.BaseURL() + "/stall", {}, "asset.mp4"));
  // Here no earlier file exists, so the failed transfer must not create one; the listing below
  // proves it.
  EXPECT_FALSE(client_.Download(fake_.BaseURL() + "/cut", {}, "other.bin"));
  EXPECT_EQ(testing::ReadTextFile("asset.mp4"), std::string(300000, 'x'));
  EXPECT_EQ(DirEntries(), (std::vector<std::string>{"asset.mp4"}));

  // A destination directory that does not exist is an error, not a crash.
  EXPECT_FALSE(client_.Download(fake_.BaseURL() + "/file", {}, "no/such/dir/f"));
}

// A reply's redirect can send a request neither its headers (the API key) nor into this machine:
// requests follow none, downloads follow one to another host only, without the caller's headers.
TEST(HttpClientRedirects, OnlyDownloadsFollowAndNeverWithTheKeyOrIntoThisMachine) {
  testing::RunInPrivateNetwork([] {
    // Two hosts that are not loopback, and a server on loopback and on a link-local address.
    for (const char* ip : {"192.0.2.10/32", "192.0.2.11/32", "169.254.7.7/32"}) {
      // These addresses all sit on the loopback device, so a refusal has to come from the kind of
      // address, not from the device it is reached through.
      testing::RunIp({"addr", "add", ip, "dev", "lo"});
    }
    std::atomic<int> local_hits{0};
    std::mutex mu;
    std::vector<std::string> target_keys;  // the X-API-Key each request to the other host carried
    testing::LocalServer origin, target, loopback, link_local;
    origin.Server().Get("/to",
                        [](const HttpRequest& req, HttpResponse& res) { res.SetRedirect(req.Query("url"), 307); });
    // 307 keeps the method when followed, so a client that followed it would reach /api/reset as a
    // POST and be counted.
    origin.Server().Post("/to",
                         [](const HttpRequest& req, HttpResponse& res) { res.SetRedirect(req.Query("url"), 307); });
    origin.Server().Get("/loop", [](const HttpRequest&, HttpResponse& res) { res.SetRedirect("/loop"); });
    target.Server().Get("/file", [&](const HttpRequest& req, HttpResponse& res) {
      std::lock_guard lock(mu);
      target_keys.push_back(req.Header("X-API-Key"));
      res.SetContent("moved file", "application/octet-stream");
    });
    // A second hop from the other host back into this machine.
    target.Server().Get("/back",
                        [&](const HttpRequest& req, HttpResponse& res) { res.SetRedirect(req.Query("url"), 302); });
    // Both local servers add to one counter, so a single zero at the end covers the two.
    for (auto* local : {&loopback, &link_local}) {
      local->Server().Get("/file", [&](const HttpRequest&, HttpResponse& res) {
        ++local_hits;
        res.SetContent("local file", "application/octet-stream");
      });
      local->Server().Post("/api/reset", [&](const HttpRequest&, HttpResponse& res) {
        ++local_hits;
        res.SetContent("reset", "text/plain");
      });
    }
    // Started before the URLs below are built, since those contain the servers' addresses and
    // ports.
    origin.Start("192.0.2.10");
    target.Start("192.0.2.11");
    loopback.Start("127.0.0.1");
    link_local.Start("169.254.7.7");
    auto via = [&](const std::string& url) {
      std::string escaped;
      for (char c : url)
        escaped +=
            (c == ':' || c == '/' || c == '?' || c == '=' || c == '&') ? fmt::format("%{:02X}", c) : std::string(1, c);
      return origin.BaseURL() + "/to?url=" + escaped;
    };
    const std::string loopback_file = loopback.BaseURL() + "/file";
    const std::string elsewhere = target.BaseURL() + "/file";
    const std::string local_port = std::to_string(loopback.Port());

    testing::TempWorkDir dir;
    HttpClient client{5s};
    const HttpHeaders key{{"X-API-Key", "secret-key"}};

    // Admin calls: the 307 is the answer, and nobody else hears of the request.
    auto get = client.Get(via(elsewhere), key);
    ASSERT_TRUE(get) << get.error().message;
    EXPECT_EQ(get->status, 307);
    auto reset = client.Post(via(loopback.BaseURL() + "/api/reset"), key);
    ASSERT_TRUE(reset) << reset.error().message;
    EXPECT_EQ(reset->status, 307);
    EXPECT_TRUE(target_keys.empty());
    EXPECT_EQ(local_hits, 0);

    struct Case {
      std::string name;
      std::string url;
      std::string error;  // empty: the moved file arrives
    };
    const std::string refused = "redirect to a loopback or link-local address refused";
    // When an address is refused, the message names the target of that hop, so the second-hop case
    // names the loopback file and not the /back URL that led there. For an unsupported scheme it
    // names the URL that sent the redirect.
    const Case cases[] = {
        {"another host", via(elsewhere), ""},
        {"loopback", via(loopback_file), "Get \"" + loopback_file + "\": " + refused},
        {"loopback by name", via("http://localhost:" + local_port + "/file"),
         "Get \"http://localhost:" + local_port + "/file\": " + refused},
        {"IPv6 loopback", via("http://[::1]:" + local_port + "/file"),
         "Get \"http://[::1]:" + local_port + "/file\": " + refused},
        {"unspecified", via("http://0.0.0.0:" + local_port + "/file"),
         "Get \"http://0.0.0.0:" + local_port + "/file\": " + refused},
        {"link-local", via(link_local.BaseURL() + "/file"), "Get \"" + link_local.BaseURL() + "/file\": " + refused},
        {"back in on the second hop", via(target.BaseURL() + "/back?url=" + loopback_file),
         "Get \"" + loopback_file + "\": " + refused},
        {"a file URL", via("file:///etc/passwd"),
         "Get \"" + via("file:///etc/passwd") + "\": redirect to an unsupported scheme refused"},
        {"a loop", origin.BaseURL() + "/loop", "Get \"" + origin.BaseURL() + "/loop\": more than 5 redirects"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Cleared so that the comparison below counts the requests of this case alone.
      target_keys.clear();
      auto r = client.Download(c.url, key, "asset.bin");
      if (c.error.empty()) {
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(testing::ReadTextFile("asset.bin"), "moved file");
        // Exactly one request arrived, and its key was empty: the caller's headers did not travel
        // with the redirect.
        EXPECT_EQ(target_keys, std::vector<std::string>{""});
        // The refused cases that follow expect an empty directory, so the file that did arrive has
        // to go.
        std::filesystem::remove("asset.bin");
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
        EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
      }
    }
    EXPECT_EQ(local_hits, 0);
  });
}

// Tests the decision alone, without a server. Schemes compare without regard to case, going up
// from http to https is fine, and going down is refused. "//b/y" has no scheme and counts as
// unsupported, so a relative target must be made absolute before it is judged.
TEST(HttpClientRedirects, SchemesADownloadMayFollow) {
  const struct {
    const char* from;
    const char* to;
    // Empty when the redirect may be followed.
    std::string_view refusal;
  } cases[] = {
      {"http://a/x", "http://b/y", ""},
      {"http://a/x", "https://b/y", ""},
      {"https://a/x", "HTTPS://b/y", ""},
      {"https://a/x", "http://b/y", "redirect from https to http refused"},
      {"HTTPS://a/x", "Http://b/y", "redirect from https to http refused"},
      {"http://a/x", "file:///etc/passwd", "redirect to an unsupported scheme refused"},
      {"https://a/x", "ftp://b/y", "redirect to an unsupported scheme refused"},
      {"https://a/x", "//b/y", "redirect to an unsupported scheme refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedirectRefusal(c.from, c.to), c.refusal) << c.from << " -> " << c.to;
}

// ru_maxrss is the highest resident size the process has reached, in kilobytes on Linux, and it
// does not fall when memory is freed. A difference of 0 between two readings therefore means that
// the earlier peak was not passed, not that nothing was allocated.
long PeakRssKb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(HttpClientErrorReplies, OnlyAPrefixIsEverHeld) {
  // A 404 whose body is 300 MB, streamed so the server itself holds none of it.
  constexpr size_t kHuge = 300u * 1024 * 1024;
  // Both routes add to this. The bound checked at the end, 128 MB, is for the two transfers
  // together, out of 600 MB on offer, and leaves room for data already in socket buffers.
  std::atomic<size_t> served{0};
  testing::LocalServer server;
  for (const char* path : {"/gone", "/broken"}) {
    // path is captured by value because the loop variable is gone by the time a request comes in.
    server.Server().Get(path, [&, path](const HttpRequest&, HttpResponse& res) {
      res.status = std::string_view(path) == "/gone" ? 404 : 500;
      res.SetContentProvider(kHuge, "text/plain", [&](size_t, size_t, DataSink& sink) {
        std::string chunk(64 * 1024, 'e');
        // Counted before the write, so a chunk that fails to go out is included and the figure
        // errs on the high side.
        served += chunk.size();
        return sink.Write(chunk.data(), chunk.size());
      });
    });
  }
  server.Start();
  testing::TempWorkDir dir;
  // Long enough that the limit on the kept prefix ends the transfers, not the clock.
  HttpClient client{60s};
  long before = PeakRssKb();

  auto get = client.Get(server.BaseURL() + "/gone");
  ASSERT_TRUE(get) << get.error().message;
  EXPECT_EQ(get->status, 404);
  // The first 4096 bytes are kept, and cutting the rest off does not turn the reply into an error.
  EXPECT_EQ(get->body, std::string(4096, 'e'));

  auto download = client.Download(server.BaseURL() + "/broken", {}, "asset.bin");
  ASSERT_TRUE(download) << download.error().message;
  EXPECT_EQ(download->status, 500);
  EXPECT_EQ(download->body.size(), 4096u);
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));

  // The transfers stopped early, and the process never grew by anything like the body.
  EXPECT_LT(served.load(), 2 * 64u * 1024 * 1024);
  // The readings are in kilobytes, so this allows 64 MB of growth against bodies of 300 MB.
  EXPECT_LT(PeakRssKb() - before, 64 * 1024);
}

// Eight threads share one client and make ten requests each, hence 80. The size is checked along
// with the status, so a body cut short or mixed with another thread's would lower the count.
TEST_F(HttpClientTest, SharedBetweenThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        auto r = client_.Get(fake_.BaseURL() + "/file");
        if (r && r->status == 200 && r->body.size() == 300000) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 80);
}

// A reply's limit can come from the client's default, from the client's constructor or from the
// request itself. Past it the call fails, unlike an error reply, which is cut to a prefix and
// returned.
TEST(HttpClientReplyCaps, ABodyPastTheCapFailsAsTooLargeAndIsNeverHeld) {
  constexpr size_t kHuge = 300u * 1024 * 1024;
  std::atomic<size_t> served{0};
  testing::LocalServer server;
  // Has the shape the chunked provider wants, offset and sink. A provider with a declared size is
  // also passed a length, which is why /announced wraps this one.
  auto endless = [&](size_t, DataSink& sink) {
    std::string chunk(64 * 1024, 'e');
    served += chunk.size();
    return sink.Write(chunk.data(), chunk.size());
  };
  // One announces its size, one streams without end, one fits.
  server.Server().Get("/announced", [&](const HttpRequest&, HttpResponse& res) {
    res.SetContentProvider(kHuge, "application/json",
                           [&](size_t offset, size_t, DataSink& sink) { return endless(offset, sink); });
  });
  server.Server().Get("/endless", [&](const HttpRequest&, HttpResponse& res) {
    res.SetChunkedContentProvider("application/json", endless);
  });
  // 60000 bytes fit the peer's 65536 but not the cap of 1000 that one request below sets for
  // itself.
  server.Server().Get(
      "/small", [](const HttpRequest&, HttpResponse& res) { res.SetContent(std::string(60000, 's'), "text/plain"); });
  server.Start();
  long before = PeakRssKb();

  HttpClient admin{60s};  // the admin service's replies: a few MB
  HttpClient peer{60s, 64 * 1024};
  struct Case {
    HttpClient* client;
    const char* path;
    // 0 leaves the client's own limit in force.
    std::size_t request_cap;
  };
  for (const Case& c : {Case{&admin, "/announced", 0}, Case{&admin, "/endless", 0}, Case{&peer, "/endless", 0},
                        Case{&admin, "/small", 1000}}) {
    auto r = c.client->Do({"GET", server.BaseURL() + c.path, {}, "", {}, c.request_cap});
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message, "Get \"" + server.BaseURL() + c.path + "\": reply too large");
    // The code lets a caller tell an oversized reply from a failed transfer without reading the
    // message.
    EXPECT_EQ(r.error().code, kErrTooLarge);
  }
  auto small = peer.Get(server.BaseURL() + "/small");
  ASSERT_TRUE(small) << small.error().message;
  EXPECT_EQ(small->body.size(), 60000u);
  // The announced body was refused by its head; the endless ones stopped near their caps.
  EXPECT_LT(served.load(), 3 * (HttpClient::kDefaultReplyLimit + 4 * 1024 * 1024));
  EXPECT_LT(PeakRssKb() - before, 64 * 1024);
}

// A file that is continued must be the same file: a range reply that does not start where the kept
// part ends is refused, a full reply replaces the kept part, and both ask with Range and If-Range.
TEST_F(HttpClientTest, FetchContinuesAFileWithARangeOrStartsItOver) {
  // The pattern repeats every 23 bytes, so a piece put in the wrong place shows unless it is off
  // by a multiple of 23. The byte at 100000, for example, is 't', as 100000 % 23 is 19.
  const std::string whole = [] {
    std::string s;
    for (int i = 0; i < 300000; ++i) s += static_cast<char>('a' + i % 23);
    return s;
  }();
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> asked;  // Range, If-Range
  // Declared after the text, the mutex and the list its handlers use by reference, so it is
  // destroyed before them.
  testing::LocalServer files;
  // Builds a handler that honours or ignores Range and can start its reply shift bytes too late.
  // Both settings are captured by value, as the handler outlives this call.
  auto serve = [&](int shift, bool honour) {
    return [&, shift, honour](const HttpRequest& req, HttpResponse& res) {
      {
        std::lock_guard lock(mu);
        asked.emplace_back(req.Header("Range"), req.Header("If-Range"));
      }
      res.SetHeader("ETag", "\"v1\"");
      std::string range = req.Header("Range");
      // A provider's reply is sent as given: the server applies no range to it.
      auto serve_from = [&](size_t from) {
        // The provider's offset counts from the start of this reply, so from is added to find the
        // place in the whole text. It is captured by value because the provider runs after
        // serve_from has returned.
        res.SetContentProvider(whole.size() - from, "video/mp4", [&, from](size_t offset, size_t, DataSink& sink) {
          return sink.Write(whole.data() + from + offset, whole.size() - from - offset);
        });
      };
      if (!honour || !range.starts_with("bytes=")) return serve_from(0);
      // For "bytes=100000-" the number starts at index 6 and stoul stops at the dash, giving
      // 100000; with a shift of 10 the reply starts at 100010.
      size_t from = std::stoul(range.substr(6)) + shift;
      res.status = 206;
      res.SetHeader("Content-Range", fmt::format("bytes {}-{}/{}", from, whole.size() - 1, whole.size()));
      serve_from(from);
    };
  };
  files.Server().Get("/ranged", serve(0, true));
  files.Server().Get("/ignored", serve(0, false));
  files.Server().Get("/shifted", serve(10, true));
  files.Start();

  // Puts the first 100000 bytes in place anew, then fetches the rest onto them. progress_floor is
  // the lowest count progress may report: 100000 when the kept part counts, 0 when the file may
  // start over.
  auto fetch = [&](const std::string& path, std::int64_t progress_floor) {
    testing::WriteTextFile("part", whole.substr(0, 100000));
    // Appending makes the file's length the place of the next write, so a full reply comes out
    // right only if the kept part is cut off first.
    UniqueFd fd(::open("part", O_WRONLY | O_APPEND));
    DownloadOptions o;
    o.stall_limit = 5s;
    // Must equal the length of the part written above, since the range asked for starts here.
    o.resume_from = 100000;
    o.validator = "\"v1\"";
    std::int64_t last = -1;
    bool monotonic = true;
    o.on_progress = [&](std::int64_t bytes) {
      monotonic = monotonic && bytes >= last && bytes >= progress_floor;
      last = bytes;
    };
    auto r = client_.Fetch(files.BaseURL() + path, fd.Get(), o);
    EXPECT_TRUE(monotonic) << path;
    return r;
  };

  auto resumed = fetch("/ranged", 100000);
  ASSERT_TRUE(resumed) << resumed.error().message;
  EXPECT_EQ(resumed->status, 206);
  EXPECT_TRUE(resumed->resumed);
  // Counts what this transfer brought, 300000 - 100000, not the size of the file.
  EXPECT_EQ(resumed->received, 200000);
  // Compared inside EXPECT_TRUE so that a failure does not print 300000 characters twice.
  EXPECT_TRUE(testing::ReadTextFile("part") == whole);

  auto full = fetch("/ignored", 0);
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->status, 200);
  EXPECT_FALSE(full->resumed);
  EXPECT_EQ(full->received, 300000);
  EXPECT_TRUE(testing::ReadTextFile("part") == whole);

  // Joining this reply to the kept part would lose the ten bytes from 100000 to 100009.
  auto shifted = fetch("/shifted", 100000);
  ASSERT_FALSE(shifted);
  EXPECT_EQ(shifted.error().code, kErrMismatch);
  EXPECT_TRUE(testing::ReadTextFile("part") == whole.substr(0, 100000));  // nothing written

  for (const auto& [range, if_range] : asked) {
    EXPECT_EQ(range, "bytes=100000-");
    EXPECT_EQ(if_range, "\"v1\"");
  }
  // Three fetches made three requests, so the refused one was not tried again.
  EXPECT_EQ(asked.size(), 3u);

  // The head check sees the final reply before any body byte and can refuse it.
  testing::WriteTextFile("part", "");
  UniqueFd fd(::open("part", O_WRONLY | O_APPEND));
  DownloadOptions o;
  o.on_head = [](const HttpClientResponse& head) -> Status {
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("etag"), "\"v1\"");
    return Fail("not wanted", kErrMismatch);
  };
  auto refused = client_.Fetch(files.BaseURL() + "/ranged", fd.Get(), o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Get \"" + files.BaseURL() + "/ranged\": not wanted");
  EXPECT_EQ(testing::ReadTextFile("part"), "");

  // A download may grow the file by so much and no more.
  o = DownloadOptions{};
  // The fresh options have no head check, so this cap alone stands against the body of 300000
  // bytes.
  o.max_bytes = 1000;
  auto capped = client_.Fetch(files.BaseURL() + "/ranged", fd.Get(), o);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().code, kErrTooLarge);
}

// A download on a slow link is bounded by a stall limit, not by the client's whole-exchange time-out.
TEST_F(HttpClientTest, ADownloadWithAStallLimitOutlastsTheTimeOutUntilTheLinkStops) {
  testing::LocalServer slow;
  // 12 chunks of 1000 bytes, 150 ms apart: about 1.8 s in all, never quiet for long.
  slow.Server().Get("/trickle", [](const HttpRequest&, HttpResponse& res) {
    res.SetContentProvider(12000, "video/mp4", [](size_t, size_t, DataSink& sink) {
      std::this_thread::sleep_for(150ms);
      std::string chunk(1000, 't');
      return sink.Write(chunk.data(), chunk.size());
    });
  });
  // Its head, then nothing until the test ends.
  std::atomic<bool> done{false};
  slow.Server().Get("/hang", [&](const HttpRequest&, HttpResponse& res) {
    res.SetContentProvider(1000, "video/mp4", [&](size_t, size_t, DataSink&) {
      // Waits at most 100 times 50 ms, 5 s in all, and looks at done between naps so that the
      // server can stop soon after the test has its answer.
      for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(50ms);
      return false;
    });
  });
  slow.Start();
  HttpClient quick{500ms};
  DownloadOptions stall;
  stall.stall_limit = 1s;

  EXPECT_FALSE(quick.Download(slow.BaseURL() + "/trickle", {}, "a.bin"));  // whole exchange: 500 ms
  auto arrived = quick.Download(slow.BaseURL() + "/trickle", {}, "a.bin", 0666, stall);
  ASSERT_TRUE(arrived) << arrived.error().message;
  EXPECT_EQ(testing::ReadTextFile("a.bin"), std::string(12000, 't'));

  // A link that stops for longer than the limit fails; so does a ceiling below the whole transfer.
  auto t0 = std::chrono::steady_clock::now();
  auto stalled = quick.Download(slow.BaseURL() + "/hang", {}, "b.bin", 0666, stall);
  auto took = std::chrono::steady_clock::now() - t0;
  // Set before the assertions, since a failing ASSERT leaves the test at once and the handler
  // would sleep on.
  done = true;
  ASSERT_FALSE(stalled);
  // This wording tells an end by the stall limit from an end by a time-out.
  EXPECT_NE(stalled.error().message.find("Operation too slow"), std::string::npos) << stalled.error().message;
  // A little under the 1 s limit to allow for coarse timing, but clearly above the client's 500
  // ms, which must not apply here.
  EXPECT_GE(took, 900ms);
  // The trickle never goes quiet for a second, so with 1.8 s to run it is the ceiling that ends
  // it.
  stall.ceiling = 700ms;
  EXPECT_FALSE(quick.Download(slow.BaseURL() + "/trickle", {}, "c.bin", 0666, stall));
  EXPECT_EQ(DirEntries(), (std::vector<std::string>{"a.bin"}));
}

}  // namespace
}  // namespace pexa
