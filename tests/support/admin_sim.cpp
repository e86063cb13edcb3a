/*
 * Runs the admin simulator for tests and drives it over HTTP. The constructor either serves it
 * from a thread of this process or starts it as a child program, and sets ready_ once it runs; a
 * bind, an Init or a child start that fails is reported as a test failure. Setters and queries
 * mostly go through Control, which posts to or reads from "/control/" routes and turns a bad
 * answer into a test failure. SetCatalogue also writes into the simulator's data directory, and
 * SetAnswerHook calls the in-process simulator directly.
 */
#include "admin_sim.h"

#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/http_server.h"
#include "platform/json.h"
#include "sha256.h"
#include "simulator.h"
#include "test_support.h"

namespace pexa::testing {

namespace fs = std::filesystem;

AdminSim::AdminSim() : AdminSim(Options{}) {}

AdminSim::Options AdminSim::InProcess(std::string site, std::string api_key) {
  Options options;
  options.site = std::move(site);
  options.api_key = std::move(api_key);
  options.in_process = true;
  options.demo_catalogue = false;
  return options;
}

// Every address the kiosk sees comes from BaseUrl(), which reads port_, so both branches settle
// port_ before anything needs the address.
AdminSim::AdminSim(Options options) : options_(std::move(options)) {
  data_dir_ = options_.data_dir;
  // Only a directory made here belongs to this object; one named in the options is used as it is
  // and not removed by the destructor.
  if (data_dir_.empty()) {
    own_data_dir_ = std::make_unique<TempDir>("pexa-admin-sim");
    data_dir_ = own_data_dir_->Path();
  }
  if (options_.in_process) {
    adminsim::SimOptions sim;
    // Port 0 lets the kernel pick a free port, so parallel tests do not collide; the real number
    // is read back after the bind.
    sim.listen = options_.host + ":0";
    sim.data_dir = data_dir_;
    sim.site = options_.site;
    sim.api_key = options_.api_key;
    sim.approve_after = options_.approve_after;
    sim.demo_catalogue = options_.demo_catalogue;
    // "640x480" splits at the x into width 640 and height 480. Text without an x leaves the
    // simulator's own defaults, and std::stoi throws when a part does not start with a number.
    if (auto x = options_.product_size.find('x'); x != std::string::npos) {
      sim.demo.product_width = std::stoi(options_.product_size.substr(0, x));
      sim.demo.product_height = std::stoi(options_.product_size.substr(x + 1));
    }
    server_ = std::make_unique<HttpServer>(HttpServer::Options{.access_log = false});
    if (auto st = server_->Bind(sim.listen); !st) {
      ADD_FAILURE() << "admin simulator: " << st.error().message;
      return;
    }
    // Has to precede Init, which is handed BaseUrl() and with it this port.
    port_ = server_->Port();
    sim_ = std::make_unique<adminsim::Simulator>(sim);
    if (auto st = sim_->Init(BaseUrl()); !st) {
      ADD_FAILURE() << "admin simulator: " << st.error().message;
      return;
    }
    // The routes are in place before the serving thread starts, so the first request already finds
    // them.
    sim_->RegisterRoutes(*server_);
    thread_ = std::thread([this] { (void)server_->Serve(); });
    ready_ = Eventually([&] { return server_->IsRunning(); }, std::chrono::seconds(60), std::chrono::milliseconds(2));
    return;
  }
  // A port taken between FreePort and the bind makes the start fail: try a few.
  for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
    port_ = FreePort();
    ChildProcess::Options child;
    // The wrapper's words come first, so a wrapper program gets the simulator's command line as
    // its arguments; with no wrapper the simulator itself is argv[0].
    child.argv = options_.wrapper;
    for (std::string arg :
         {ProgramPath("pexa-admin-sim"), std::string("--listen"), options_.host + ":" + std::to_string(port_),
          std::string("--data"), data_dir_, std::string("--site"), options_.site, std::string("--api-key"),
          options_.api_key, std::string("--approve-after"), std::to_string(options_.approve_after),
          std::string("--product-size"), options_.product_size}) {
      child.argv.push_back(arg);
    }
    // Extra arguments come after the standard ones.
    for (const auto& a : options_.extra_args) child.argv.push_back(a);
    child_ = std::make_unique<ChildProcess>(child);
    // Two steps: the printed line shows that the program got its port, then the health request
    // shows that it answers. If either times out, the next round takes another port and replaces
    // child_.
    if (!child_->WaitForOutput("pexa-admin-sim listening on", std::chrono::seconds(60))) continue;
    ready_ = Eventually([&] { return Call("GET", "/control/health").status == 200; }, std::chrono::seconds(10),
                        std::chrono::milliseconds(20));
  }
  if (!ready_) {
    ADD_FAILURE() << "pexa-admin-sim did not start:\n" << child_->Stdout() << child_->Stderr();
  }
}

// The order matters. Stop makes Serve return, without which the join would wait forever; the
// server then goes before the simulator whose routes it holds, and the data directory goes last,
// when neither thread nor child uses it any more.
AdminSim::~AdminSim() {
  if (server_) server_->Stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
  sim_.reset();
  child_.reset();
  own_data_dir_.reset();
}

std::string AdminSim::BaseUrl() const { return "http://" + options_.host + ":" + std::to_string(port_); }

std::map<std::string, std::string> AdminSim::KioskEnv() const {
  return {{"PEXA_ADMIN_URL", BaseUrl()}, {"PEXA_API_KEY", options_.api_key}, {"PEXA_SITE_ID", options_.site}};
}

// Lays out `dir` as the home of a kiosk that is already enrolled as order kiosk 1, with the
// simulator's own key and site, so a test can skip registration. The returned environment points
// the device root into the same `dir` and asks for a sync at startup.
std::map<std::string, std::string> AdminSim::EnrolledOrderKiosk(const std::string& dir) const {
  WriteTextFile(dir + "/work/resources/config.json",
                DumpPretty(OrderedJson{{"apiKey", options_.api_key},
                                       {"siteId", options_.site},
                                       {"baseUrl", BaseUrl()},
                                       {"kioskType", "order"},
                                       {"kioskNumber", 1}}),
                0600);
  std::filesystem::create_directories(dir + "/devroot/dev/usb");
  auto env = KioskEnv();
  env["PEXA_SYNC_ON_STARTUP"] = "true";
  env["PEXA_DEVICE_ROOT"] = dir + "/devroot";
  return env;
}

HttpReply AdminSim::Call(const std::string& method, const std::string& path, const std::string& body,
                         const std::map<std::string, std::string>& headers) {
  return HttpCall(options_.host, port_, method, path, body, headers);
}

// Call adds no key of its own; this is the variant for the routes a kiosk would use with its key.
HttpReply AdminSim::Api(const std::string& method, const std::string& path, const std::string& body) {
  return Call(method, path, body, {{"X-API-Key", options_.api_key}});
}

// Anything but status 200 with a JSON body fails the test without stopping it, and the caller gets
// a null value back.
Json AdminSim::Control(const std::string& method, const std::string& path, const std::string& body) {
  auto reply = Call(method, path, body);
  if (reply.status != 200) {
    ADD_FAILURE() << method << " " << path << " answered " << reply.status << " " << reply.error << ": " << reply.body;
    return Json();
  }
  auto parsed = ParseJson(reply.body);
  if (!parsed) {
    ADD_FAILURE() << method << " " << path << ": " << parsed.error().message;
    return Json();
  }
  return *parsed;
}

// Parses the body directly instead of going through Control, so the fields keep the order in which
// they were sent rather than passing through a Json.
OrderedJson AdminSim::Manifest() {
  auto reply = Call("GET", "/control/manifest");
  EXPECT_EQ(reply.status, 200);
  try {
    return OrderedJson::parse(reply.body);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "manifest: " << e.what();
    return OrderedJson();
  }
}

void AdminSim::SetManifest(const OrderedJson& manifest) { Control("POST", "/control/manifest", manifest.dump()); }

// The empty object names no version, unlike SetVersion; the version in the answer is returned, or
// "" when it holds none.
std::string AdminSim::BumpVersion() { return Control("POST", "/control/version", "{}").value("version", ""); }

void AdminSim::SetVersion(const std::string& version) {
  Control("POST", "/control/version", Json{{"version", version}}.dump());
}

void AdminSim::SetVersionReply(const std::string& reply) {
  Control("POST", "/control/version", Json{{"reply", reply}}.dump());
}

OrderedJson AdminSim::PutAsset(const std::string& path, const std::string& content, bool bump, const Json& extra) {
  Json body{{"path", path}, {"content", content}, {"bump", bump}};
  // Written last, so an entry of `extra` replaces a standard field of the same name, for instance
  // "path" or "bump".
  for (const auto& [k, v] : extra.items()) body[k] = v;
  return OrderedJson(Control("POST", "/control/assets", body.dump()).value("asset", Json()));
}

// Sends a size and a seed in place of the content, so the request stays small however large the
// asset is.
OrderedJson AdminSim::PutGeneratedAsset(const std::string& path, std::int64_t size, std::uint64_t seed, bool bump,
                                        const Json& extra) {
  Json body{{"path", path}, {"size", size}, {"seed", seed}, {"bump", bump}};
  for (const auto& [k, v] : extra.items()) body[k] = v;
  return OrderedJson(Control("POST", "/control/assets", body.dump()).value("asset", Json()));
}

void AdminSim::RemoveAsset(const std::string& path, bool bump) {
  Control("POST", "/control/assets/remove", Json{{"path", path}, {"bump", bump}}.dump());
}

void AdminSim::SetCatalogue(const std::string& version, const std::vector<Asset>& assets, const Json& fields) {
  // The files go straight into the simulator's data directory (through a temporary name, so a
  // download never sees half of one) and the manifest in one control call: a call per asset would
  // make large catalogues slow.
  OrderedJson list = OrderedJson::array();
  for (const auto& a : assets) {
    if (auto target = JoinWithin(JoinPath(data_dir_, "files"), a.path)) {
      WriteTextFile(*target + ".tmp", a.content);
      std::error_code ec;
      fs::rename(*target + ".tmp", *target, ec);
      if (ec) ADD_FAILURE() << "rename " << *target << ": " << ec.message();
    }  // else a path that climbs out: published but never served
    std::string url = BaseUrl() + "/files/";
    // Percent-encodes byte by byte and keeps "/" as the separator: "a b.png" becomes "a%20b.png",
    // and a two-byte UTF-8 letter becomes two escapes. The unsigned char keeps bytes above 127
    // from turning negative, which std::isalnum does not allow.
    for (unsigned char c : a.path) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
        url.push_back(static_cast<char>(c));
      } else {
        url += fmt::format("%{:02X}", c);
      }
    }
    // A hash given by the test is published unchanged, even if it does not match the content; only
    // an empty one is computed.
    list.push_back(OrderedJson{{"path", a.path},
                               {"hash", a.hash.empty() ? adminsim::Sha256Hex(a.content) : a.hash},
                               {"size", a.content.size()},
                               {"downloadUrl", url}});
  }
  // `fields` is the base and the next two assignments come after it, so a "version" or "assets"
  // entry in it is overwritten.
  OrderedJson manifest(fields);
  manifest["version"] = version;
  manifest["assets"] = std::move(list);
  SetManifest(manifest);
}

void AdminSim::SetOrderKiosks(const Json& list) { Control("POST", "/control/order-kiosks", list.dump()); }

void AdminSim::AddFault(const Fault& f) {
  Json body{{"route", f.route},
            {"path", f.path},
            {"status", f.status},
            {"delayMs", f.delay_ms},
            {"cutAfter", f.cut_after},
            {"body", f.body},
            {"times", f.times},
            {"contentType", f.content_type},
            {"ignoreRange", f.ignore_range}};
  Control("POST", "/control/faults", body.dump());
}

void AdminSim::ResetFaults() { Control("POST", "/control/faults/reset"); }

// A hook is a function in this process, which a child program could not call, so in child mode the
// test fails and the hook is dropped.
void AdminSim::SetAnswerHook(const std::string& route,
                             std::function<std::optional<int>(const std::string& body)> hook) {
  if (!sim_) {
    ADD_FAILURE() << "admin simulator: answer hooks need an in-process simulator";
    return;
  }
  sim_->SetAnswerHook(route, std::move(hook));
}

// An empty route asks for the whole log. The route is put into the query without escaping, so it
// must be plain text.
Json AdminSim::Requests(const std::string& route) {
  return Control("GET", "/control/requests" + (route.empty() ? "" : "?route=" + route))
      .value("requests", Json::array());
}

// A plain text prefix: "/files/a" counts both "/files/a.png" and "/files/abc/d.png", and an empty
// prefix counts every logged request.
int AdminSim::CountRequests(const std::string& prefix) {
  int n = 0;
  for (const auto& r : Requests()) n += r.value("path", "").starts_with(prefix) ? 1 : 0;
  return n;
}

// Sums what the log says was sent, not the asset sizes, so repeated downloads add up; an entry
// without "bytesSent" adds 0.
std::int64_t AdminSim::FileBytesSent(const std::string& prefix) {
  std::int64_t n = 0;
  for (const auto& r : Requests("files")) {
    if (r.value("path", "").starts_with(prefix)) n += r.value("bytesSent", std::int64_t{0});
  }
  return n;
}

void AdminSim::ClearRequests() { Control("POST", "/control/requests/clear"); }

std::vector<Json> AdminSim::OrderBatches() {
  std::vector<Json> out;
  for (const auto& r : Requests("orders")) {
    auto body = ParseJson(r.value("body", ""));
    // A body that is not a JSON object, or has no "orders", still adds an empty array, so the
    // result has one entry for each logged request, in the log's order.
    out.push_back(body && body->is_object() ? body->value("orders", Json::array()) : Json::array());
  }
  return out;
}

// Being a set, the result hides an order held twice; compare with OrderBatches when repeats
// matter. An order without an id counts as id 0.
std::set<std::int64_t> AdminSim::HeldOrderIds(int kiosk_number) {
  std::set<std::int64_t> out;
  for (const auto& o : Orders().value("orders", Json::array())) {
    if (o.value("kioskNumber", 0) == kiosk_number) out.insert(o.value("kioskOrderId", std::int64_t{0}));
  }
  return out;
}

Json AdminSim::Orders() { return Control("GET", "/control/orders"); }

Json AdminSim::PrintStatuses() {
  return Control("GET", "/control/print-statuses").value("printStatuses", Json::array());
}

Json AdminSim::Kiosks() { return Control("GET", "/control/kiosks").value("kiosks", Json::array()); }

void AdminSim::AddKiosk(const std::string& api_key, int kiosk_number, const std::string& kiosk_type) {
  Control("POST", "/control/kiosks",
          Json{{"apiKey", api_key}, {"kioskNumber", kiosk_number}, {"kioskType", kiosk_type}}.dump());
}

Json AdminSim::Registrations() {
  return Control("GET", "/control/registrations").value("registrations", Json::array());
}

// The key becomes part of the request path unescaped, so it must not hold characters that are
// special in a URL.
void AdminSim::SetRegistration(const std::string& auth_key, const std::string& status, const std::string& kiosk_type,
                               int kiosk_number) {
  Control("POST", "/control/registrations/" + auth_key,
          Json{{"status", status}, {"kioskType", kiosk_type}, {"kioskNumber", kiosk_number}}.dump());
}

void AdminSim::AddRegistration(const std::string& auth_key) {
  Control("POST", "/control/registrations", Json{{"authKey", auth_key}}.dump());
}

Json AdminSim::Heartbeats() { return Control("GET", "/control/heartbeats").value("heartbeats", Json::array()); }

Json AdminSim::Deregistrations() {
  return Control("GET", "/control/deregistrations").value("deregistrations", Json::array());
}

void AdminSim::SetApproveAfter(int polls) {
  Control("POST", "/control/settings", Json{{"approveAfter", polls}}.dump());
}

void AdminSim::Reset() { Control("POST", "/control/reset"); }

}  // namespace pexa::testing
