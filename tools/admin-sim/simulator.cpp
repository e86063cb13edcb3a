/*
 * Sets up and maintains the state that the simulator's handlers share: the manifest, the known
 * kiosks and the pairing requests. Init fixes the public base URL, seeds the configured kiosk and
 * has the catalogue written to disk and described in the manifest; RegisterRoutes binds paths to
 * handlers. A pairing request enters through AddRegistrationLocked, may lapse through
 * ExpireLocked, and becomes an entry of kiosks_ with a new API key through ApproveLocked.
 * std::mutex is not recursive, so the methods named ...Locked need mu_ held by the caller and must
 * not lock it themselves.
 */
#include "simulator.h"

#include <chrono>
#include <filesystem>

#include "helpers.h"
#include "platform/files.h"
#include "platform/time.h"
#include "sha256.h"

namespace adminsim {

using pexa::OrderedJson;

// The approval settings are read from options_, not from the parameter, which has been moved from
// by then. This relies on options_ being declared before them in the class, as members are
// initialised in declaration order.
Simulator::Simulator(SimOptions options)
    : options_(std::move(options)), approve_after_(options_.approve_after), approve_type_(options_.approve_type) {
  // The catalogue generator has its own site field; the simulator's site overrides whatever was
  // set there.
  options_.demo.site = options_.site;
}

std::string Simulator::FilesDir() const { return pexa::JoinPath(options_.data_dir, "files"); }

std::string Simulator::DownloadUrl(const std::string& path) const { return base_url_ + "/files/" + EncodePath(path); }

// base_url_ is written before the lock is taken and is not guarded by mu_, so this has to finish
// before requests are served.
pexa::Status Simulator::Init(const std::string& base_url) {
  // A configured public URL wins over the bound address. Trailing slashes are stripped next
  // because DownloadUrl adds its own "/files/".
  base_url_ = options_.public_url.empty() ? base_url : options_.public_url;
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  std::lock_guard lock(mu_);
  // Starts the table afresh, so only the configured key is known until further kiosks are added or
  // approved.
  kiosks_.clear();
  kiosks_[options_.api_key] = Kiosk{1, "order"};
  return GenerateCatalogueLocked();
}

// Draws the catalogue on the first call only. Later calls reuse demo_ and its hashes, and merely
// rewrite the files and rebuild the manifest from them.
pexa::Status Simulator::GenerateCatalogueLocked() {
  // With the demo switched off, a bare version and no files take its place; having demo_ set also
  // skips the generator below.
  if (!demo_ && !options_.demo_catalogue) demo_ = DemoCatalogue{OrderedJson{{"version", "1"}}, {}};
  if (!demo_) {
    auto demo = GenerateDemoCatalogue(options_.demo);
    if (!demo) return pexa::Wrap("failed to generate the demo catalogue", demo.error());
    demo_ = std::move(*demo);
    demo_hashes_.clear();
    // Kept parallel to demo_->files: the loop below pairs hash and file by index.
    for (const auto& f : demo_->files) demo_hashes_.push_back(Sha256Hex(f.data));
  }
  std::error_code ec;
  // Clears out files that are not part of the demo. Only the "files" folder goes; manifest.json
  // sits beside it in the data directory. The error_code overload reports failure through ec
  // instead of throwing.
  std::filesystem::remove_all(FilesDir(), ec);
  OrderedJson assets = OrderedJson::array();
  for (size_t i = 0; i < demo_->files.size(); ++i) {
    const auto& f = demo_->files[i];
    // Resolves the path inside the files folder; a path it refuses ends the whole generation with
    // its error.
    auto target = pexa::JoinWithin(FilesDir(), f.path);
    if (!target) return std::unexpected(target.error());
    if (auto st = WriteFileQuick(*target, f.data); !st) return st;
    assets.push_back(OrderedJson{{"path", f.path},
                                 {"hash", demo_hashes_[i]},
                                 {"size", static_cast<std::int64_t>(f.data.size())},
                                 {"downloadUrl", DownloadUrl(f.path)}});
  }
  // A copy, so later edits of manifest_ leave demo_ as drawn. It replaces the whole document,
  // which is why assets and orderKiosks are set after it, and it happens only once the files are
  // written.
  manifest_ = demo_->manifest;
  manifest_["assets"] = std::move(assets);
  OrderedJson kiosks = OrderedJson::array();
  for (const auto& [number, address] : options_.order_kiosks) {
    kiosks.push_back(OrderedJson{{"kioskNumber", number}, {"address", address}});
  }
  manifest_["orderKiosks"] = std::move(kiosks);
  // Restarts the counter and drops any version override, so nothing from before a regeneration
  // shows up in later versions.
  version_counter_ = 1;
  version_reply_.reset();
  SaveManifestLocked();
  return pexa::Ok();
}

void Simulator::SaveManifestLocked() {
  // A copy for people looking at the data directory; the served manifest lives in memory.
  (void)WriteFileQuick(pexa::JoinPath(options_.data_dir, "manifest.json"), pexa::DumpPretty(manifest_));
}

void Simulator::BumpVersionLocked() {
  // The next integer after the current version when it is one, else after the last bump.
  auto it = manifest_.find("version");
  // The counter only moves forward. With counter 1, version "7" lifts it to 7 and the result is
  // "8"; with counter 8, version "3" is ignored and the result is "9". A version that is not a
  // number leaves the counter alone, so 1 gives "2".
  if (it != manifest_.end() && it->is_string()) {
    if (auto n = pexa::ParseDecimal(it->get<std::string>()); n && *n >= version_counter_) version_counter_ = *n;
  }
  ++version_counter_;
  manifest_["version"] = std::to_string(version_counter_);
  // An override would otherwise keep hiding the new version from VersionReplyLocked. Only the
  // manifest in memory has changed so far; SaveManifestLocked refreshes the copy on disk.
  version_reply_.reset();
}

std::string Simulator::VersionReplyLocked() const {
  // An override is answered in place of the manifest's own version, so the two can differ on
  // purpose. Without one, a missing or non-string version gives an empty string.
  if (version_reply_) return *version_reply_;
  auto it = manifest_.find("version");
  return it != manifest_.end() && it->is_string() ? it->get<std::string>() : "";
}

void Simulator::RegisterRoutes(pexa::HttpServer& server) {
  // The name after the pattern identifies the route to the fault and hook lookups, and the flag
  // says whether an API key is required. Registration and its status poll go without one, since a
  // kiosk gets its key only on approval.
  Api(server, "GET", "/api/kiosk/manifest/:site/version", "version", true, &Simulator::Version);
  Api(server, "GET", "/api/kiosk/manifest/:site", "manifest", true, &Simulator::Manifest);
  Api(server, "GET", "/files/*path", "files", false, &Simulator::File);
  Api(server, "POST", "/api/kiosk/register", "register", false, &Simulator::Register);
  Api(server, "GET", "/api/kiosk/register/:authKey/status", "register-status", false, &Simulator::RegisterStatus);
  Api(server, "POST", "/api/kiosk/heartbeat", "heartbeat", true, &Simulator::Heartbeat);
  Api(server, "POST", "/api/kiosk/deregister", "deregister", true, &Simulator::Deregister);
  Api(server, "POST", "/api/kiosk/orders", "orders", true, &Simulator::Orders);
  Api(server, "GET", "/api/kiosk/orders/:kiosk/:order", "order", true, &Simulator::Order);
  Api(server, "POST", "/api/kiosk/orders/print-status", "print-status", true, &Simulator::PrintStatus);

  Control(server, "GET", "/control/health", &Simulator::CtlHealth);
  Control(server, "GET", "/control/manifest", &Simulator::CtlGetManifest);
  Control(server, "POST", "/control/manifest", &Simulator::CtlSetManifest);
  Control(server, "POST", "/control/version", &Simulator::CtlVersion);
  Control(server, "POST", "/control/assets", &Simulator::CtlPutAsset);
  Control(server, "POST", "/control/assets/remove", &Simulator::CtlRemoveAsset);
  Control(server, "POST", "/control/order-kiosks", &Simulator::CtlOrderKiosks);
  Control(server, "GET", "/control/faults", &Simulator::CtlGetFaults);
  Control(server, "POST", "/control/faults", &Simulator::CtlAddFault);
  Control(server, "POST", "/control/faults/reset", &Simulator::CtlResetFaults);
  Control(server, "GET", "/control/requests", &Simulator::CtlRequests);
  Control(server, "POST", "/control/requests/clear", &Simulator::CtlClearRequests);
  Control(server, "GET", "/control/orders", &Simulator::CtlOrders);
  Control(server, "GET", "/control/print-statuses", &Simulator::CtlPrintStatuses);
  Control(server, "GET", "/control/kiosks", &Simulator::CtlKiosks);
  Control(server, "POST", "/control/kiosks", &Simulator::CtlAddKiosk);
  Control(server, "GET", "/control/registrations", &Simulator::CtlRegistrations);
  Control(server, "POST", "/control/registrations/:authKey", &Simulator::CtlSetRegistration);
  Control(server, "POST", "/control/settings", &Simulator::CtlSettings);
  Control(server, "POST", "/control/reset", &Simulator::CtlReset);
  // Fleet: a key with an encoded "/" decodes into more segments; the handler reads the raw target.
  Api(server, "GET", "/api/kiosk/register/*rest", "register-status", false, &Simulator::RegisterStatus);
  Control(server, "POST", "/control/registrations", &Simulator::CtlAddRegistration);
  Control(server, "GET", "/control/heartbeats", &Simulator::CtlHeartbeats);
  Control(server, "GET", "/control/deregistrations", &Simulator::CtlDeregistrations);
  Control(server, "GET", "/admin", &Simulator::AdminPage);
  Control(server, "POST", "/admin/registrations/:authKey/:decision", &Simulator::AdminDecide);
}

// ---- pairing requests, shared by the kiosk API, the control interface and the operator page ----

std::string Simulator::AddRegistrationLocked(std::string auth_key) {
  // Starts as pending with no polls and no API key, from the initialisers in the struct.
  Registration reg;
  std::string tag = RandomHex(2);
  for (auto& ch : tag) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  reg.friendly_name = "Demo Kiosk " + tag;
  reg.expires = std::chrono::system_clock::now() + std::chrono::seconds(options_.expire_after_s);
  reg.expires_at = pexa::FormatUTCSeconds(pexa::InUTC(reg.expires));
  // A repeated auth key keeps its place in the order list and is not listed twice, while the
  // assignment below replaces its old registration with the new one.
  if (!registrations_.contains(auth_key)) registration_order_.push_back(auth_key);
  registrations_[auth_key] = reg;
  return auth_key;
}

void Simulator::ExpireLocked(Registration& reg) {
  // Nothing here runs on a timer: a request lapses when somebody looks, so call this before
  // relying on the status. Decided requests never expire, and the exact moment of expiry already
  // counts as lapsed.
  if (reg.status == "pending" && std::chrono::system_clock::now() >= reg.expires) reg.status = "expired";
}

// Does not look at the current status, so the caller must make sure the request is still pending,
// as AdminDecide does.
void Simulator::ApproveLocked(Registration& reg, std::string kiosk_type, int kiosk_number) {
  if (kiosk_number <= 0) {
    kiosk_number = 1;
    // Picks one more than the highest number in use: kiosks 1 and 4 give 5, and an empty table
    // gives 1. Gaps are not filled.
    for (const auto& [key, kiosk] : kiosks_) kiosk_number = std::max(kiosk_number, kiosk.number + 1);
  }
  reg.status = "approved";
  reg.api_key = "sim-" + RandomHex(12);
  reg.kiosk_type = kiosk_type.empty() ? approve_type_ : std::move(kiosk_type);
  reg.kiosk_number = kiosk_number;
  // Makes the new key known as a kiosk's. It reads the registration's type and number, so it has
  // to follow their assignment.
  kiosks_[reg.api_key] = Kiosk{reg.kiosk_number, reg.kiosk_type};
}

}  // namespace adminsim
