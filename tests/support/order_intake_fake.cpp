/*
 * Answers order uploads over HTTP and remembers what came in. Receive checks the key and the body,
 * records the request and updates the held orders under one lock, then builds its reply from local
 * counts. The test reads the same records through accessors that take the lock and return copies.
 */
#include "order_intake_fake.h"


namespace pexa::testing {

OrderIntakeFake::OrderIntakeFake(const std::string& host) {
  // The route is registered before the server starts serving.
  local_.server().Post("/api/kiosk/orders", [this](const HttpRequest& req, HttpResponse& res) { Receive(req, res); });
  local_.Start(host);
}

OrderIntakeFake::~OrderIntakeFake() = default;

std::string OrderIntakeFake::url() const { return local_.BaseURL(); }

void OrderIntakeFake::SetRawBody(std::string body) {
  std::lock_guard lock(mu_);
  raw_body_ = std::move(body);
}

std::vector<std::int64_t> OrderIntakeFake::Request::ids() const {
  std::vector<std::int64_t> out;
  for (const auto& o : orders) out.push_back(o.value("kioskOrderId", std::int64_t{0}));
  return out;
}

std::vector<OrderIntakeFake::Request> OrderIntakeFake::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

std::set<std::int64_t> OrderIntakeFake::held(int kiosk) {
  std::lock_guard lock(mu_);
  std::set<std::int64_t> out;
  for (const auto& [key, order] : held_) {
    if (key.first == kiosk) out.insert(key.second);
  }
  return out;
}

int OrderIntakeFake::duplicates() {
  std::lock_guard lock(mu_);
  return duplicates_;
}

void OrderIntakeFake::Receive(const HttpRequest& req, HttpResponse& res) {
  static const std::map<std::string, int> kKiosks = {{"key-1", 1}, {"key-2", 2}};
  auto kiosk = kKiosks.find(req.Header("X-API-Key"));
  if (kiosk == kKiosks.end()) return ReplyError(res, 401, "unknown kiosk");
  auto body = ParseJson(req.body());
  if (!body || !body->is_object() || !body->contains("orders") || !(*body)["orders"].is_array()) {
    return ReplyError(res, 400, "bad body");
  }
  // These count this request alone, while duplicates_ runs over all requests. Orders 5, 5 and 6
  // sent to an empty store give received 2 and duplicates 1.
  int received = 0, duplicates = 0;
  std::string raw;
  {
    std::lock_guard lock(mu_);
    raw = raw_body_;
    Request seen{req.Header("X-API-Key"), req.Header("Content-Type"), {}};
    for (const auto& order : (*body)["orders"]) {
      seen.orders.push_back(order);
      // With a fault status the orders still show up in requests(), but none is held, so sending
      // them again later counts as new.
      if (status != 200) continue;
      // An order without an ID is keyed as 0, so a kiosk's second such order is a duplicate.
      auto key = std::make_pair(kiosk->second, order.value("kioskOrderId", std::int64_t{0}));
      if (held_.contains(key)) {
        ++duplicates;
      } else {
        held_[key] = order;
        ++received;
      }
    }
    duplicates_ += duplicates;
    requests_.push_back(std::move(seen));
  }
  if (status != 200) return ReplyError(res, status, "refused");
  // A raw body replaces only the reply: the orders above are already held.
  if (!raw.empty()) return res.set_content(raw, "application/json");
  if (report_nothing) received = 0;
  ReplyJson(res, 200, Json{{"received", received}, {"duplicates", duplicates}});
}

}  // namespace pexa::testing
