#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "local_server.h"
#include "platform/http_server.h"
#include "platform/json.h"

namespace pexa::testing {

// Stands in for the admin service's order intake (POST /api/kiosk/orders) on a loopback port: keeps
// each kiosk's orders once by (kiosk number, order ID) and counts re-sent ones as duplicates, as the
// admin service does. Kiosks are told apart by their API keys: "key-1" is kiosk 1, "key-2" kiosk 2;
// any other key is refused with 401.
class OrderIntakeFake {
 public:
  explicit OrderIntakeFake(const std::string& host = "127.0.0.1");
  ~OrderIntakeFake();
  std::string url() const;

  // Fault switches: answer this status instead (nothing is kept), or 200 with this raw body.
  std::atomic<int> status{200};
  void SetRawBody(std::string body);
  // Report "received": 0 whatever arrived.
  std::atomic<bool> report_nothing{false};

  struct Request {
    std::string api_key;
    std::string content_type;
    std::vector<Json> orders;
    std::vector<std::int64_t> ids() const;
  };
  std::vector<Request> requests();
  // The order IDs held for one kiosk.
  std::set<std::int64_t> held(int kiosk);
  int duplicates();

 private:
  void Receive(const HttpRequest& req, HttpResponse& res);

  std::mutex mu_;
  std::string raw_body_;
  std::vector<Request> requests_;
  std::map<std::pair<int, std::int64_t>, Json> held_;
  int duplicates_ = 0;
  // Last, so it stops serving before the records above go.
  LocalServer local_;
};

}  // namespace pexa::testing
