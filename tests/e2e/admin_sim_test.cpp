// The admin service simulator as other tests use it: the real program on a loopback port.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "admin_sim.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/process.h"

namespace pexa::testing {
namespace {

// Path part of an absolute http URL.
std::string UrlPath(const std::string& url) {
  // The search for the path starts behind the scheme separator, or it would stop at one of that
  // separator's own slashes. With "http" the separator is found at 4 and the search starts at 7. A
  // URL with no slash after the host gives "/".
  auto scheme = url.find("://");
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

// The first twelve digits are weighted 1, 3, 1, 3 and so on, and the last one must bring the sum
// up to a multiple of ten. For 1234567890128 the sum is 92, so the check digit is 10 - 2 = 8. The
// outer % 10 turns a 10 into 0 when the sum is already a multiple of ten. A last character that is
// no digit falls outside 0 to 9 and cannot match.
bool ValidEan13(const std::string& ean) {
  if (ean.size() != 13) return false;
  int sum = 0;
  for (size_t i = 0; i < 12; ++i) {
    if (ean[i] < '0' || ean[i] > '9') return false;
    sum += (ean[i] - '0') * (i % 2 == 0 ? 1 : 3);
  }
  return ean[12] - '0' == (10 - sum % 10) % 10;
}

// The raw bytes a server sends for one request until it closes the connection.
std::string RawExchange(int port, const std::string& request) {
  // A plain socket shows the exact bytes that arrived, including a body shorter than its
  // Content-Length, which an HTTP client may report only as an error.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // An empty result has no header end, so the caller's search for one fails the test.
    return "";
  }
  ::send(fd, request.data(), request.size(), 0);
  // Bounds each recv at 30 seconds, so a server that keeps the connection open ends the loop
  // instead of hanging the test.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is the peer's close and a negative value an error or the timeout. Either way the bytes
    // collected so far are returned.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// One simulator process serves the whole suite, and Reset before each test keeps one test's
// catalogue, faults and orders out of the next. A fatal failure in SetUp keeps the test body from
// running, so no test talks to a simulator that did not start.
class AdminSimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = new AdminSim(); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sim_->Ready());
    sim_->Reset();
  }
  static std::string VersionPath() { return "/api/kiosk/manifest/" + sim_->Site() + "/version"; }
  static std::string ManifestPath() { return "/api/kiosk/manifest/" + sim_->Site(); }
  static Json ManifestViaApi() {
    // The checks here are EXPECT because ASSERT can only be used in a function returning void.
    // After a failed parse the caller gets a null Json, so a test that relies on the content
    // should check its type first.
    auto reply = sim_->Api("GET", ManifestPath());
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto parsed = ParseJson(reply.body);
    EXPECT_TRUE(parsed) << reply.body;
    return parsed ? *parsed : Json();
  }
  static AdminSim* sim_;
};
AdminSim* AdminSimTest::sim_ = nullptr;

TEST_F(AdminSimTest, StartLineAndAccessLog) {
  std::string out = sim_->Process().Stdout();
  EXPECT_NE(out.find("pexa-admin-sim listening on " + sim_->BaseUrl() + " (site demo-site, API key sim-test-key"),
            std::string::npos)
      << out;
  sim_->Api("GET", VersionPath());
  // The log line comes from another process and may arrive after the reply, hence a wait of up to
  // five seconds rather than a single look at the output.
  EXPECT_TRUE(sim_->Process().WaitForOutput("\"" + VersionPath() + "\"", std::chrono::seconds(5)));
}

TEST_F(AdminSimTest, ApiKeyAndSiteAreChecked) {
  struct Case {
    const char* method;
    std::string path;
    std::map<std::string, std::string> headers;
    int status;
  };
  const std::string key = sim_->ApiKey();
  // A missing, an empty and a wrong key must all give 401. An unknown site gives 404 in the rows
  // that carry the valid key, so that answer is shown to come from the site check and not from the
  // key check.
  const Case cases[] = {
      {"GET", VersionPath(), {}, 401},
      {"GET", VersionPath(), {{"X-API-Key", ""}}, 401},
      {"GET", VersionPath(), {{"X-API-Key", "wrong"}}, 401},
      {"GET", VersionPath(), {{"X-API-Key", key}}, 200},
      {"GET", ManifestPath(), {{"X-API-Key", "wrong"}}, 401},
      {"GET", "/api/kiosk/manifest/other-site/version", {{"X-API-Key", key}}, 404},
      {"GET", "/api/kiosk/manifest/other-site", {{"X-API-Key", key}}, 404},
      {"POST", "/api/kiosk/heartbeat", {}, 401},
      {"POST", "/api/kiosk/orders", {{"X-API-Key", "wrong"}}, 401},
      {"GET", "/api/kiosk/orders/1/1", {}, 401},
      {"POST", "/api/kiosk/orders/print-status", {}, 401},
      {"POST", "/api/kiosk/deregister", {}, 401},
      // Enrolment and downloads carry no key.
      {"POST", "/api/kiosk/register", {}, 201},
      {"GET", "/files/images/receipt-logo.png", {}, 200},
  };
  for (const auto& c : cases) {
    // Call adds no key of its own, which the rows with empty headers rely on; Api would supply
    // one.
    auto reply = sim_->Call(c.method, c.path, "", c.headers);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << " " << reply.body;
  }
}

TEST_F(AdminSimTest, DemoCatalogueIsComplete) {
  Json m = ManifestViaApi();
  ASSERT_TRUE(m.is_object());
  auto version = ParseJson(sim_->Api("GET", VersionPath()).body);
  ASSERT_TRUE(version);
  // The short version reply must agree with the full manifest, both in the version and in the
  // number of assets.
  EXPECT_EQ((*version)["version"], m["version"]);
  EXPECT_EQ((*version)["assetCount"], m["assets"].size());

  EXPECT_FALSE(m.value("barcodeType", "").empty());
  EXPECT_FALSE(m.value("collectionMessage", "").empty());
  std::set<std::string> asset_paths;
  for (const auto& a : m["assets"]) asset_paths.insert(a["path"].get<std::string>());
  // The type check comes first because get<std::string> throws on a null or a number; this way a
  // wrong type is an ordinary test failure.
  auto is_asset = [&](const Json& v) { return v.is_string() && asset_paths.contains(v.get<std::string>()); };
  EXPECT_TRUE(is_asset(m["backgroundImage"]));
  EXPECT_TRUE(is_asset(m["receiptLogo"]));

  // One root, sub-categories under it, prices on some of them only.
  std::map<std::string, Json> categories;
  int roots = 0, priced = 0, unpriced_with_priced_parent = 0;
  // The map is filled in a pass of its own, so the parent checks below do not depend on parents
  // being listed before their children.
  for (const auto& c : m["categories"]) categories[c["id"]] = c;
  for (const auto& c : m["categories"]) {
    if (!c.contains("parentId")) {
      ++roots;
    } else {
      ASSERT_TRUE(categories.contains(c["parentId"])) << c.dump();
      // Counts only categories whose direct parent has a price; a price further up the tree is not
      // looked for.
      if (!c.contains("price") && categories[c["parentId"]].contains("price")) ++unpriced_with_priced_parent;
    }
    if (c.contains("price")) ++priced;
    EXPECT_TRUE(is_asset(c["thumbnailImage"])) << c.dump();
  }
  EXPECT_EQ(roots, 1);
  EXPECT_GT(priced, 0);
  EXPECT_GT(unpriced_with_priced_parent, 0);

  ASSERT_GE(m["products"].size(), 10u);
  std::set<std::string> skus;
  for (const auto& p : m["products"]) {
    EXPECT_TRUE(categories.contains(p["categoryId"])) << p.dump();
    EXPECT_TRUE(is_asset(p["productImage"])) << p.dump();
    EXPECT_TRUE(is_asset(p["thumbnailImage"])) << p.dump();
    EXPECT_TRUE(ValidEan13(p.value("ean", ""))) << p.dump();
    // The set drops repeats, so its size equals the product count below only if all SKUs differ. A
    // missing SKU counts as "", so two products without one also fail.
    skus.insert(p.value("sku", ""));
    const auto& r = p["configureRegion"];
    EXPECT_GT(r["width"].get<int>(), 0);
    EXPECT_GT(r["height"].get<int>(), 0);
    // Only the length is checked: seven characters, as in the form "#rrggbb".
    EXPECT_EQ(r["color"].get<std::string>().size(), 7u);
    // The region lies inside the product picture (240x360 in these tests).
    EXPECT_LE(r["x"].get<int>() + r["width"].get<int>(), 240);
    EXPECT_LE(r["y"].get<int>() + r["height"].get<int>(), 360);
  }
  EXPECT_EQ(skus.size(), m["products"].size());
  ASSERT_FALSE(m["orderKiosks"].empty());
  EXPECT_TRUE(m["orderKiosks"][0]["kioskNumber"].is_number_integer());
  EXPECT_TRUE(m["orderKiosks"][0]["address"].is_string());

  for (const char* dir : {"images/products/", "images/thumbnails/", "images/headers/", "images/backgrounds/"}) {
    // One asset under each prefix is enough; the directories are matched by the start of the
    // asset's path.
    EXPECT_TRUE(std::any_of(asset_paths.begin(), asset_paths.end(), [&](const std::string& p) {
      return p.starts_with(dir);
    })) << dir;
  }
}

TEST_F(AdminSimTest, AssetsDownloadWithTheirStatedHashAndSize) {
  Json m = ManifestViaApi();
  // Declared before the first write, because the files below have relative names and sha256sum has
  // to find them in the same working directory.
  TempWorkDir dir;
  std::string list;
  for (const auto& a : m["assets"]) {
    std::string url = a["downloadUrl"];
    ASSERT_TRUE(url.starts_with(sim_->BaseUrl() + "/files/")) << url;
    auto reply = sim_->Call("GET", UrlPath(url));
    ASSERT_EQ(reply.status, 200) << url;
    EXPECT_EQ(static_cast<std::int64_t>(reply.body.size()), a["size"].get<std::int64_t>()) << url;
    std::string path = a["path"];
    if (path.ends_with(".png")) {
      // These eight bytes are the PNG signature, so the content is checked and not just the file
      // name and the content type.
      EXPECT_EQ(reply.body.substr(0, 8), "\x89PNG\r\n\x1a\n") << path;
      EXPECT_EQ(reply.headers["content-type"], "image/png");
    } else if (path.ends_with(".jpg")) {
      // A JPEG stream starts with the marker ff d8, and the ff after it opens the next marker.
      EXPECT_EQ(reply.body.substr(0, 3), "\xff\xd8\xff") << path;
    }
    // The list grows with each asset, so its length gives a fresh file name each time. With
    // 64-digit hashes the first file is "0.bin", and its line of 64 + 2 + 5 + 1 characters makes
    // the second one "72.bin".
    std::string local = std::to_string(list.size()) + ".bin";
    WriteTextFile(local, reply.body);
    // This is the line format that sha256sum --check reads: the hash, two spaces, the file name.
    list += a["hash"].get<std::string>() + "  " + local + "\n";
  }
  // Checked by an independent implementation.
  WriteTextFile("SUMS", list);
  // With --quiet the files that match are not printed, so the output names just those that do not.
  auto check = RunProcess({"sha256sum", "--check", "--quiet", "SUMS"}, {.combine_output = true});
  EXPECT_TRUE(check) << (check ? check->output : check.error().message);

  // A product picture is a real picture of the configured size.
  for (const auto& a : m["assets"]) {
    if (!a["path"].get<std::string>().starts_with("images/products/")) continue;
    auto body = sim_->Call("GET", UrlPath(a["downloadUrl"])).body;
    // A PNG has its 8-byte signature, then the length and type of the header chunk with 4 bytes
    // each, then the width at offset 16 and the height at 20. Reading both needs 24 bytes.
    ASSERT_GT(body.size(), 24u);
    auto be32 = [&](size_t at) {
      // Each byte goes through uint8_t first, because char may be signed: the width 240 ends in
      // the byte f0, which would otherwise widen to fffffff0 and spoil the result. The height 360
      // is stored as 00 00 01 68.
      return (uint32_t(uint8_t(body[at])) << 24) | (uint32_t(uint8_t(body[at + 1])) << 16) |
             (uint32_t(uint8_t(body[at + 2])) << 8) | uint32_t(uint8_t(body[at + 3]));
    };
    EXPECT_EQ(be32(16), 240u);
    EXPECT_EQ(be32(20), 360u);
    // One picture is enough. Without any product picture this loop would check nothing;
    // DemoCatalogueIsComplete is the test that requires one to exist.
    break;
  }
  EXPECT_EQ(sim_->Call("GET", "/files/images/missing.png").status, 404);
  // A directory is no file: its path gets the same 404 as a missing picture, not a listing.
  EXPECT_EQ(sim_->Call("GET", "/files/images").status, 404);
}

TEST_F(AdminSimTest, CatalogueControl) {
  std::string v1 = sim_->Manifest()["version"];

  // A new asset: stated hash and size match its bytes, and the version moves on.
  auto entry = sim_->PutAsset("images/products/new.png", "new bytes");
  EXPECT_EQ(entry["size"], 9);
  auto digest = RunProcess({"sha256sum"}, {.input = "new bytes"});
  ASSERT_TRUE(digest);
  // Given no file name, sha256sum hashes its standard input and prints the 64 hex digits followed
  // by a name column, so only the first 64 characters are compared.
  EXPECT_EQ(entry["hash"], digest->output.substr(0, 64));
  EXPECT_EQ(sim_->Call("GET", UrlPath(entry["downloadUrl"])).body, "new bytes");
  Json m = ManifestViaApi();
  std::string v2 = m["version"];
  EXPECT_NE(v2, v1);
  EXPECT_EQ(m["assets"].back()["path"], "images/products/new.png");

  // Changing it in place keeps its position; removing it takes it out of the list.
  size_t count = m["assets"].size();
  // With bump off the bytes and the hash change while the version stays at v2, a state in which
  // the version alone does not reveal the change.
  auto changed = sim_->PutAsset("images/products/new.png", "other bytes", /*bump=*/false);
  EXPECT_NE(changed["hash"], entry["hash"]);
  m = ManifestViaApi();
  EXPECT_EQ(m["version"], v2);
  EXPECT_EQ(m["assets"].size(), count);
  EXPECT_EQ(m["assets"].back()["hash"], changed["hash"]);
  sim_->RemoveAsset("images/products/new.png");
  m = ManifestViaApi();
  EXPECT_EQ(m["assets"].size(), count - 1);
  EXPECT_NE(m["version"], v2);
  EXPECT_EQ(sim_->Call("GET", "/files/images/products/new.png").status, 404);

  // A large generated asset with an overridden hash.
  auto big = sim_->PutGeneratedAsset("videos/welcome.mp4", 3 * 1024 * 1024 + 5, 7, true, Json{{"hash", "h-1"}});
  EXPECT_EQ(big["hash"], "h-1");
  auto video = sim_->Call("GET", "/files/videos/welcome.mp4");
  EXPECT_EQ(video.body.size(), 3u * 1024 * 1024 + 5);
  EXPECT_EQ(video.headers["content-type"], "video/mp4");

  // The version reply can differ from the manifest's own version.
  sim_->SetVersionReply("from-reply");
  EXPECT_EQ(ParseJson(sim_->Api("GET", VersionPath()).body)->value("version", ""), "from-reply");
  EXPECT_NE(ManifestViaApi()["version"], "from-reply");
  sim_->SetVersion("7");
  // The reply shows 7 and no longer "from-reply", so setting the version also ends the separate
  // version reply set above.
  EXPECT_EQ(ParseJson(sim_->Api("GET", VersionPath()).body)->value("version", ""), "7");
  // A numeric version is bumped by counting up, here from 7 to 8.
  EXPECT_EQ(sim_->BumpVersion(), "8");

  // The order-kiosk list changes without a new version.
  sim_->SetOrderKiosks(Json::array({{{"kioskNumber", 3}, {"address", "http://192.0.2.3:8080"}}}));
  m = ManifestViaApi();
  EXPECT_EQ(m["version"], "8");
  EXPECT_EQ(m["orderKiosks"], (Json::array({{{"kioskNumber", 3}, {"address", "http://192.0.2.3:8080"}}})));

  // A whole manifest is served as given, key order included.
  OrderedJson custom = OrderedJson::parse(
      R"({"version":"x1","id":"not-a-uuid","name":"N","categories":null,"products":[],"assets":[{"path":"../up.png","hash":"h","size":1,"downloadUrl":"http://192.0.2.9/up.png"}]})");
  sim_->SetManifest(custom);
  // The comparison is on bytes, so it needs OrderedJson, which keeps the keys as written. The null
  // categories, the odd id and the path with ".." must come through unchanged: the simulator does
  // not validate a manifest given this way.
  EXPECT_EQ(sim_->Api("GET", ManifestPath()).body, custom.dump());
  EXPECT_EQ(ParseJson(sim_->Api("GET", VersionPath()).body)->value("version", ""), "x1");

  // Reset brings the demo catalogue back.
  sim_->Reset();
  // The demo version is the same after a reset as at the start, so tests may compare against it.
  EXPECT_EQ(ManifestViaApi()["version"], v1);
}

TEST_F(AdminSimTest, GeneratedAssetHashMatchesSha256sum) {
  TempWorkDir dir;
  // Sizes around the hash's 64-byte blocks and its padding, and one of many blocks.
  for (std::int64_t size : {0, 1, 55, 56, 63, 64, 65, 1000003}) {
    std::string path = "images/backgrounds/gen-" + std::to_string(size) + ".jpg";
    auto entry = sim_->PutGeneratedAsset(path, size, 42);
    auto reply = sim_->Call("GET", "/files/" + path);
    ASSERT_EQ(reply.status, 200) << size;
    EXPECT_EQ(static_cast<std::int64_t>(reply.body.size()), size);
    // The same file is overwritten in each round, so it has to be hashed before the next size is
    // fetched.
    WriteTextFile("gen.bin", reply.body);
    auto sum = RunProcess({"sha256sum", "gen.bin"});
    ASSERT_TRUE(sum);
    EXPECT_EQ(sum->output.substr(0, 64), entry["hash"].get<std::string>()) << size;
    EXPECT_EQ(entry["size"], size);
  }
}

TEST_F(AdminSimTest, OrdersAreCountedOncePerKioskAndOrderId) {
  // The second kiosk must exist before its key is used below, or its upload would be refused with
  // 401.
  sim_->AddKiosk("key-kiosk-2", 2, "order");
  auto item = [](int id, bool with_name) {
    Json o{{"kioskOrderId", id},
           {"productId", "p-" + std::to_string(id)},
           {"customizedText", {"Line"}},
           {"createdAt", "2025-06-01T12:03:27Z"}};
    // Without a name the key is left out altogether rather than sent as null; the record of order
    // 2 below shows that it is then reported as null.
    if (with_name) o["customerName"] = "Ann";
    return o;
  };
  // The key decides which kiosk the orders belong to, as the orders themselves carry no kiosk
  // number. A failed parse gives a null Json, which then differs from the expected counts.
  auto upload = [](const std::string& key, const Json& orders) {
    auto reply = sim_->Call("POST", "/api/kiosk/orders", Json{{"orders", orders}}.dump(), {{"X-API-Key", key}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return ParseJson(reply.body).value_or(Json());
  };
  const std::string key1 = sim_->ApiKey();

  EXPECT_EQ(upload(key1, Json::array({item(1, true), item(2, false), item(3, true)})),
            (Json{{"received", 3}, {"duplicates", 0}}));
  // Re-sent orders count as duplicates; a repeat inside one batch too.
  EXPECT_EQ(upload(key1, Json::array({item(2, false), item(3, true), item(4, true), item(4, true)})),
            (Json{{"received", 1}, {"duplicates", 3}}));
  // The same order IDs from another kiosk are other orders.
  EXPECT_EQ(upload("key-kiosk-2", Json::array({item(1, true)})), (Json{{"received", 1}, {"duplicates", 0}}));
  // An empty batch is valid and gets 200, unlike the bodies below whose "orders" is missing or no
  // array.
  EXPECT_EQ(upload(key1, Json::array()), (Json{{"received", 0}, {"duplicates", 0}}));

  // Malformed batches store nothing.
  for (const std::string& body :
       {std::string("not json"), std::string(R"({"orders": {}})"), std::string(R"({})"),
        Json{{"orders", Json::array({item(9, true), Json{{"kioskOrderId", "9"}}})}}.dump(),
        Json{{"orders", Json::array({Json{
                            {"kioskOrderId", 9}, {"productId", "p"}, {"customizedText", "x"}, {"createdAt", "t"}}})}}
            .dump()}) {
    // The fourth body puts a valid order 9 beside one with a string as its ID. The whole batch
    // must be refused, and the total of five below shows that the valid order was not stored
    // either.
    EXPECT_EQ(sim_->Call("POST", "/api/kiosk/orders", body, {{"X-API-Key", key1}}).status, 400) << body;
  }

  auto orders = sim_->Orders();
  // Orders 1 to 4 from the first kiosk and order 1 from the second make five; the three duplicates
  // all come from the second upload.
  EXPECT_EQ(orders["orders"].size(), 5u);
  EXPECT_EQ(orders["duplicates"], 3);

  // The admin order record, fields in order; a missing name is null, null lines stay null.
  auto two = sim_->Api("GET", "/api/kiosk/orders/1/2");
  // The path names the kiosk number first and the order ID second, so this is order 2 of kiosk 1.
  ASSERT_EQ(two.status, 200);
  EXPECT_EQ(
      two.body,
      R"({"kioskOrderId":2,"productId":"p-2","customizedText":["Line"],"customerName":null,"createdAt":"2025-06-01T12:03:27Z"})");
  upload(key1, Json::array({Json{{"kioskOrderId", 5},
                                 {"productId", "p"},
                                 {"customizedText", nullptr},
                                 {"createdAt", "2025-06-01T12:03:27Z"}}}));
  // at() throws on a missing key, so this tells a stored null from a field that was dropped.
  EXPECT_EQ(ParseJson(sim_->Api("GET", "/api/kiosk/orders/1/5").body)->at("customizedText"), Json());
  EXPECT_EQ(ParseJson(sim_->Api("GET", "/api/kiosk/orders/2/1").body)->at("customerName"), "Ann");

  EXPECT_EQ(sim_->Api("GET", "/api/kiosk/orders/2/2").status, 404);
  // Order 2 of kiosk 2 and anything of the unknown kiosk 3 are merely not found, whereas "x" is no
  // number and makes the request itself invalid.
  EXPECT_EQ(sim_->Api("GET", "/api/kiosk/orders/3/1").status, 404);
  EXPECT_EQ(sim_->Api("GET", "/api/kiosk/orders/x/1").status, 400);
}

TEST_F(AdminSimTest, PrintStatusesHeartbeatsAndDeregistration) {
  sim_->AddKiosk("print-key", 5, "print");
  Json report{{"kioskNumber", 1}, {"kioskOrderId", 42}, {"printedAt", "2025-06-01T12:03:27Z"}};
  auto reply = sim_->Call("POST", "/api/kiosk/orders/print-status", report.dump(), {{"X-API-Key", "print-key"}});
  EXPECT_EQ(reply.status, 200);
  // An array is valid JSON but no report. It must leave nothing behind, as the count of one below
  // confirms.
  EXPECT_EQ(sim_->Call("POST", "/api/kiosk/orders/print-status", "[]", {{"X-API-Key", "print-key"}}).status, 400);
  auto statuses = sim_->PrintStatuses();
  ASSERT_EQ(statuses.size(), 1u);
  // The reporter is the kiosk that owns the key, number 5, and not the kiosk number 1 in the
  // report, which says where the order was placed.
  EXPECT_EQ(statuses[0]["reportedBy"], 5);
  EXPECT_EQ(statuses[0]["kioskOrderId"], 42);
  EXPECT_EQ(statuses[0]["printedAt"], "2025-06-01T12:03:27Z");

  reply = sim_->Call(
      "POST", "/api/kiosk/heartbeat", "",
      {{"X-API-Key", "print-key"}, {"X-Kiosk-Version", "0.3.20"}, {"X-Kiosk-Address", "http://192.0.2.5:8080"}});
  EXPECT_EQ(reply.status, 200);
  auto beats = sim_->Requests("heartbeat");
  // The list is filtered by route, so the print-status calls made before do not count.
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0]["headers"]["X-Kiosk-Version"], "0.3.20");
  EXPECT_EQ(beats[0]["headers"]["X-Kiosk-Address"], "http://192.0.2.5:8080");
  EXPECT_EQ(beats[0]["status"], 200);
  for (const auto& k : sim_->Kiosks()) {
    if (k["apiKey"] == "print-key") {
      EXPECT_EQ(k["heartbeats"], 1);
    }
  }

  EXPECT_EQ(sim_->Call("POST", "/api/kiosk/deregister", "", {{"X-API-Key", "print-key"}}).status, 200);
  // Deregistering ends the key at once: the same heartbeat that got 200 above now gets 401.
  EXPECT_EQ(sim_->Call("POST", "/api/kiosk/heartbeat", "", {{"X-API-Key", "print-key"}}).status, 401);
}

TEST_F(AdminSimTest, EnrolmentIsApprovedAfterPollsOrByControl) {
  auto start = sim_->Call("POST", "/api/kiosk/register", "", {{"Content-Type", "application/json"}});
  ASSERT_EQ(start.status, 201);
  auto reg = ParseJson(start.body).value_or(Json());
  std::string auth = reg.value("authKey", "");
  ASSERT_FALSE(auth.empty());
  EXPECT_FALSE(reg.value("friendlyName", "").empty());
  EXPECT_FALSE(reg.value("expiresAt", "").empty());

  auto poll = [&](const std::string& key) {
    // The poll carries no API key, since a kiosk that is enrolling has none yet; the authKey in
    // the path identifies it.
    auto r = sim_->Call("GET", "/api/kiosk/register/" + key + "/status");
    EXPECT_EQ(r.status, 200) << r.body;
    return ParseJson(r.body).value_or(Json());
  };
  EXPECT_EQ(poll(auth)["status"], "pending");
  Json approved = poll(auth);  // the second poll approves (approve_after 2)
  ASSERT_EQ(approved["status"], "approved") << approved.dump();
  EXPECT_EQ(approved["siteId"], sim_->Site());
  EXPECT_EQ(approved["kioskType"], "order");
  // The simulator's own kiosk has number 1, so the newly approved one gets 2.
  EXPECT_EQ(approved["kioskNumber"], 2);
  std::string key = approved["apiKey"];
  // The key handed out must work straight away, with no further step.
  EXPECT_EQ(sim_->Call("POST", "/api/kiosk/heartbeat", "", {{"X-API-Key", key}}).status, 200);

  // Without automatic approval the operator decides through the control interface.
  sim_->SetApproveAfter(0);
  auto second = ParseJson(sim_->Call("POST", "/api/kiosk/register").body).value_or(Json());
  auto third = ParseJson(sim_->Call("POST", "/api/kiosk/register").body).value_or(Json());
  // Three polls are more than the two that approved the first kiosk, so staying pending shows that
  // automatic approval is off.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(poll(second["authKey"])["status"], "pending");
  // Both registrations are open at this point, so the two different decisions also show that each
  // one reaches only the kiosk it names.
  sim_->SetRegistration(second["authKey"], "approved", "print", 7);
  Json printed = poll(second["authKey"]);
  EXPECT_EQ(printed["kioskType"], "print");
  EXPECT_EQ(printed["kioskNumber"], 7);
  sim_->SetRegistration(third["authKey"], "rejected");
  Json rejected = poll(third["authKey"]);
  EXPECT_EQ(rejected["status"], "rejected");
  // A rejected kiosk must not receive a key.
  EXPECT_FALSE(rejected.contains("apiKey"));
  // Decided registrations stay in the list: one approved by polling, one approved by control and
  // one rejected.
  EXPECT_EQ(sim_->Registrations().size(), 3u);

  EXPECT_EQ(sim_->Call("GET", "/api/kiosk/register/unknown/status").status, 404);
}

TEST_F(AdminSimTest, StatusFaultsApplyToTheirRouteAndWearOff) {
  sim_->AddFault({.route = "version", .status = 503, .times = 2});
  sim_->AddFault({.route = "orders", .status = 500, .body = "{\"error\":\"down\"}"});
  EXPECT_EQ(sim_->Api("GET", VersionPath()).status, 503);
  EXPECT_EQ(sim_->Api("GET", ManifestPath()).status, 200);  // other routes answer normally
  EXPECT_EQ(sim_->Api("GET", VersionPath()).status, 503);
  EXPECT_EQ(sim_->Api("GET", VersionPath()).status, 200);  // used up
  auto down = sim_->Api("POST", "/api/kiosk/orders", R"({"orders":[]})");
  EXPECT_EQ(down.status, 500);
  EXPECT_EQ(down.body, "{\"error\":\"down\"}");
  // The faulted upload would have been a valid batch, so a count of zero shows that the fault
  // answers before the order handling runs.
  EXPECT_EQ(sim_->Orders()["batches"], 0);  // a faulted request does nothing

  // A fault on one file leaves the others alone.
  Json m = ManifestViaApi();
  std::string first = UrlPath(m["assets"][0]["downloadUrl"]), second = UrlPath(m["assets"][1]["downloadUrl"]);
  // The path narrows the fault to one file; the route alone would cover the second file too.
  sim_->AddFault({.route = "files", .path = first, .status = 404});
  EXPECT_EQ(sim_->Call("GET", first).status, 404);
  EXPECT_EQ(sim_->Call("GET", second).status, 200);

  sim_->ResetFaults();
  EXPECT_EQ(sim_->Api("POST", "/api/kiosk/orders", R"({"orders":[]})").status, 200);
  EXPECT_EQ(sim_->Call("GET", first).status, 200);
  // Requests under faults are still listed, with the status they got.
  auto versions = sim_->Requests("version");
  // The two faulted requests and the normal one; the manifest request between them belongs to
  // another route, and ResetFaults did not clear the list.
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_EQ(versions[0]["status"], 503);
  EXPECT_EQ(versions[2]["status"], 200);
  EXPECT_EQ(versions[0]["headers"]["X-API-Key"], sim_->ApiKey());
}

TEST_F(AdminSimTest, DelayHoldsTheAnswerBack) {
  sim_->AddFault({.route = "heartbeat", .delay_ms = 400, .times = 1});
  // The steady clock does not jump when the system time is set, so the lower bound below holds.
  auto start = std::chrono::steady_clock::now();
  auto reply = sim_->Api("POST", "/api/kiosk/heartbeat");
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reply.status, 200);
  EXPECT_GE(elapsed, std::chrono::milliseconds(400));  // a lower bound only: never flaky
}

TEST_F(AdminSimTest, CutBodySendsHeadersAndPartOfTheBody) {
  Json m = ManifestViaApi();
  // Fetched before any fault is set, since its length is the full size that the cut replies must
  // still announce.
  std::string manifest_body = sim_->Api("GET", ManifestPath()).body;
  std::string file_path;
  std::int64_t file_size = 0;
  for (const auto& a : m["assets"]) {
    // The file must be longer than the 4096-byte cut in the table, so that this cut falls inside
    // the body.
    if (a["size"].get<std::int64_t>() > 5000) {
      file_path = UrlPath(a["downloadUrl"]);
      file_size = a["size"];
      break;
    }
  }
  ASSERT_FALSE(file_path.empty());

  struct Case {
    std::string route, path;
    std::int64_t cut;
    std::size_t full;
  };
  const Case cases[] = {
      {"manifest", ManifestPath(), 100, manifest_body.size()},
      {"files", file_path, 4096, static_cast<std::size_t>(file_size)},
      {"files", file_path, 0, static_cast<std::size_t>(file_size)},
      // Past the end: still one byte short, so the body is always broken.
      {"files", file_path, file_size + 10, static_cast<std::size_t>(file_size)},
  };
  for (const auto& c : cases) {
    // Each fault serves one request, so a row does not affect the next one.
    sim_->AddFault({.route = c.route, .cut_after = c.cut, .times = 1});
    std::string raw = RawExchange(
        sim_->Port(), "GET " + c.path + " HTTP/1.1\r\nHost: x\r\nX-API-Key: " + sim_->ApiKey() + "\r\n\r\n");
    auto end = raw.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << c.route << " " << raw;
    std::string head = raw.substr(0, end);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    // The header still announces the full length, and this is what lets a client notice that the
    // body is short.
    EXPECT_NE(head.find("Content-Length: " + std::to_string(c.full)), std::string::npos) << head;
    // For a 6000-byte file, a cut at 6010 gives min(6010, 5999) = 5999 body bytes, and a cut at 0
    // gives none.
    std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(c.cut), c.full - 1);
    // The 4 is the length of the blank-line separator, which belongs to neither the head nor the
    // body.
    EXPECT_EQ(raw.size() - end - 4, want) << c.route << " cut " << c.cut;
  }
  // A client sees a broken exchange, and the next request is whole again.
  sim_->AddFault({.route = "files", .cut_after = 10, .times = 1});
  auto broken = sim_->Call("GET", file_path);
  // Either sign will do: the client may report an error or hand over the short body.
  EXPECT_TRUE(!broken.error.empty() || broken.body.size() != static_cast<std::size_t>(file_size));
  EXPECT_EQ(sim_->Call("GET", file_path).body.size(), static_cast<std::size_t>(file_size));
}

TEST_F(AdminSimTest, RequestsAreListedWithHeadersOfInterestAndBody) {
  // Starts from an empty list, so that the indexes 0 and 1 below are this test's own two requests.
  sim_->ClearRequests();
  std::string body =
      R"({"orders":[{"kioskOrderId":1,"productId":"p","customizedText":null,"createdAt":"2025-06-01T12:03:27Z"}]})";
  sim_->Call("POST", "/api/kiosk/orders", body, {{"X-API-Key", sim_->ApiKey()}, {"Content-Type", "application/json"}});
  sim_->Call("GET", VersionPath(), "", {{"X-API-Key", sim_->ApiKey()}, {"X-Kiosk-Address", "http://192.0.2.7:8080"}});
  sim_->Call("GET", "/control/health");  // control requests are not listed
  auto all = sim_->Requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["route"], "orders");
  EXPECT_EQ(all[0]["method"], "POST");
  EXPECT_EQ(all[0]["path"], "/api/kiosk/orders");
  // The body is recorded as the exact text sent, not parsed and written out again.
  EXPECT_EQ(all[0]["body"], body);
  EXPECT_EQ(all[0]["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(all[1]["headers"]["X-Kiosk-Address"], "http://192.0.2.7:8080");
  // A header that was not sent is absent from the record, not listed as an empty string.
  EXPECT_FALSE(all[1]["headers"].contains("X-Kiosk-Version"));
}

}  // namespace
}  // namespace pexa::testing
