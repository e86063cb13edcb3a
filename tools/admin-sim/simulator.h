#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "catalogue.h"
#include "platform/http_server.h"
#include "platform/json.h"

namespace adminsim {

struct SimOptions {
  std::string listen = "127.0.0.1:9090";
  std::string data_dir = "admin-sim-data";
  std::string site = "demo-site";
  std::string api_key = "sim-demo-key";
  std::string public_url;  // base of the download URLs; empty: taken from the bound address
  int approve_after = 2;   // status polls before a pairing request is approved; 0: only by control
  std::string approve_type = "order";
  int expire_after_s = 900;  // a pending pairing request lapses after this many seconds
  DemoOptions demo;
  bool demo_catalogue = true;  // false: start with an empty catalogue, for tests that publish their own
  std::vector<std::pair<int, std::string>> order_kiosks = {{1, "http://127.0.0.1:8080"}};
};

// Stands in for the remote admin service: the kiosk-facing API under /api/kiosk and the catalogue
// files under /files (kiosk_api.cpp), a control interface for tests under /control (control.cpp) and
// the operator's pairing page under /admin (operator_page.cpp). simulator.cpp holds the shared
// state's helpers and the route table.
class Simulator {
 public:
  explicit Simulator(SimOptions options);

  // Draws the demo catalogue into the data directory; base_url is where this server is reached.
  pexa::Status Init(const std::string& base_url);
  void RegisterRoutes(pexa::HttpServer& server);

  // In-process hosts only: asked before the faults for every request to `route` (a fault route
  // name, or "*"), with the request body. A status answers it with that status; none answers as
  // usual. The hook may block, holding the answer back.
  using AnswerHook = std::function<std::optional<int>(const std::string& body)>;
  void SetAnswerHook(std::string route, AnswerHook hook);

 private:
  struct Kiosk {
    int number = 0;
    std::string type;
    int heartbeats = 0;
    std::string last_heartbeat, last_version, last_address;
  };
  struct Registration {
    std::string friendly_name, expires_at, status = "pending";
    int polls = 0;
    std::string api_key, kiosk_type;
    int kiosk_number = 0;
    std::chrono::system_clock::time_point expires;
  };
  struct Fault {
    std::string route, path;
    int status = 0;
    int delay_ms = 0;
    std::int64_t cut_after = -1;
    bool ignore_range = false;  // the file route answers 200 with the whole file to a range request
    std::string body, content_type;
    int times = 0;  // 0: until reset
  };
  struct Call {
    const pexa::HttpRequest& req;
    pexa::HttpResponse& res;
    std::optional<Kiosk> kiosk;
    std::int64_t cut_after = -1;  // honoured by handlers that stream their own body
    bool cut_done = false;
    std::uint64_t seq = 0;      // of the recorded request
    bool ignore_range = false;  // the file route
  };
  using Handler = void (Simulator::*)(Call&);
  std::optional<int> AskHook(const std::string& route, const std::string& body);
  std::mutex hook_mu_;
  std::string hook_route_;
  AnswerHook hook_;

  void Api(pexa::HttpServer& server, const char* method, const char* pattern, const char* route, bool needs_key,
           Handler handler);
  void Control(pexa::HttpServer& server, const char* method, const char* pattern,
               void (Simulator::*handler)(const pexa::HttpRequest&, pexa::HttpResponse&));

  // Kiosk-facing routes (kiosk_api.cpp).
  void Version(Call& c);
  void Manifest(Call& c);
  void File(Call& c);
  void Register(Call& c);
  void RegisterStatus(Call& c);
  void Heartbeat(Call& c);
  void Deregister(Call& c);
  void Orders(Call& c);
  void Order(Call& c);
  void PrintStatus(Call& c);

  // Control routes (control.cpp).
  void CtlHealth(const pexa::HttpRequest&, pexa::HttpResponse&);
  void CtlGetManifest(const pexa::HttpRequest&, pexa::HttpResponse&);
  void CtlSetManifest(const pexa::HttpRequest&, pexa::HttpResponse&);
  void CtlVersion(const pexa::HttpRequest&, pexa::HttpResponse&);
  void CtlPutAsset(const pexa::HttpRequest&, pexa::HttpResponse&);
  void CtlRemoveAsset(const pexa::HttpRequest&, pexa::HttpResponse&);
  void CtlOrderKiosks(const pexa::HttpRequest&, pexa::HttpResponse&);
  void CtlGetFaults(const pexa::HttpRequest&, pexa::HttpResponse&);
  void CtlAddFault(const pexa::HttpRequest&, pexa::HttpResponse&);
  void CtlResetFaults(const pexa::HttpRequest&, pexa::HttpResponse&);
  void CtlRequests(const pexa::HttpRequest&, pexa::HttpResponse&);
  void CtlClearRequests(const pexa::HttpRequest&, pexa::HttpResponse&);
  void CtlOrders(const pexa::HttpRequest&, pexa::HttpResponse&);
  void CtlPrintStatuses(const pexa::HttpRequest&, pexa::HttpResponse&);
  void CtlKiosks(const pexa::HttpRequest&, pexa::HttpResponse&);
  void CtlAddKiosk(const pexa::HttpRequest&, pexa::HttpResponse&);
  void CtlRegistrations(const pexa::HttpRequest&, pexa::HttpResponse&);
  void CtlSetRegistration(const pexa::HttpRequest&, pexa::HttpResponse&);
  void CtlSettings(const pexa::HttpRequest&, pexa::HttpResponse&);
  void CtlReset(const pexa::HttpRequest&, pexa::HttpResponse&);

  // The operator's pairing page (operator_page.cpp).
  void AdminPage(const pexa::HttpRequest&, pexa::HttpResponse&);
  void AdminDecide(const pexa::HttpRequest&, pexa::HttpResponse&);
  // Fleet control: pairing requests made by tests, and what kiosks reported (control.cpp).
  void CtlAddRegistration(const pexa::HttpRequest&, pexa::HttpResponse&);
  void CtlHeartbeats(const pexa::HttpRequest&, pexa::HttpResponse&);
  void CtlDeregistrations(const pexa::HttpRequest&, pexa::HttpResponse&);
  void ExpireLocked(Registration& reg);
  std::string AddRegistrationLocked(std::string auth_key);

  // Helpers (simulator.cpp; recording and faults in control.cpp); the ones named ...Locked expect
  // mu_ held.
  pexa::Status GenerateCatalogueLocked();
  std::string DownloadUrl(const std::string& path) const;
  void SaveManifestLocked();
  void BumpVersionLocked();
  std::string VersionReplyLocked() const;
  void ApproveLocked(Registration& reg, std::string kiosk_type, int kiosk_number);
  std::uint64_t Record(const std::string& route, const pexa::HttpRequest& req);
  void FinishRecord(std::uint64_t seq, int status);
  // The body bytes a streamed reply really sent ("bytesSent" of the recorded request).
  void SetRecordBytes(std::uint64_t seq, std::int64_t bytes);
  std::optional<Fault> TakeFault(const std::string& route, const std::string& path);
  std::string FilesDir() const;

  SimOptions options_;
  std::string base_url_;
  // The demo catalogue as drawn once at start; a reset writes it out again.
  std::optional<DemoCatalogue> demo_;
  std::vector<std::string> demo_hashes_;

  std::mutex mu_;  // guards everything below
  pexa::OrderedJson manifest_;
  std::optional<std::string> version_reply_;
  std::int64_t version_counter_ = 1;
  std::map<std::string, Kiosk> kiosks_;                // by API key
  std::map<std::string, Registration> registrations_;  // by auth key
  std::vector<std::string> registration_order_;
  // (site, kiosk number, order ID) -> admin order record
  std::map<std::tuple<std::string, int, std::int64_t>, pexa::OrderedJson> orders_;
  std::vector<pexa::OrderedJson> order_log_;  // every stored order in arrival order
  int order_batches_ = 0, order_duplicates_ = 0;
  std::vector<pexa::OrderedJson> print_statuses_;
  std::deque<pexa::OrderedJson> requests_;
  std::uint64_t next_seq_ = 1;
  std::vector<Fault> faults_;
  int approve_after_;
  std::string approve_type_;
  std::vector<pexa::OrderedJson> heartbeat_log_;    // every accepted beat, oldest first (capped)
  std::vector<pexa::OrderedJson> deregistrations_;  // every accepted deregistration
};

}  // namespace adminsim
