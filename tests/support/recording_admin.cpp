/*
 * Records each GET and POST it receives and answers with a reply chosen by the test. The handler
 * stores the request and picks the reply under the lock that also guards the test's calls, then
 * responds from its own copy.
 */
#include "recording_admin.h"

#include <strings.h>

#include <thread>

namespace pexa::testing {

bool RecordingAdmin::Request::Has(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    // HTTP header names ignore case, so "x-api-key" finds "X-API-Key".
    if (::strcasecmp(k.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

std::string RecordingAdmin::Request::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (::strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

RecordingAdmin::RecordingAdmin() {
  auto handle = [this](const HttpRequest& req, HttpResponse& res) {
    Reply reply;
    {
      std::lock_guard lock(mu_);
      Request r{req.method(), req.path(), req.raw.target, req.body(), {}};
      for (const auto& [k, v] : req.raw.headers) r.headers[k] = v;
      requests_.push_back(std::move(r));
      // The key is method, space, path, such as "GET /api/x", just as Answer builds it; without an
      // entry the default applies.
      auto it = replies_.find(req.method() + " " + req.path());
      reply = it == replies_.end() ? default_ : it->second;
    }
    // Sleeps after the lock is released, so a slow reply does not hold up other requests or the
    // test.
    if (reply.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  };
  for (const char* method : {"GET", "POST"}) server_.server().Handle(method, "/*path", handle);
  server_.Start();
}

void RecordingAdmin::Answer(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  replies_[method + " " + path] = std::move(reply);
}

void RecordingAdmin::AnswerAll(Reply reply) {
  std::lock_guard lock(mu_);
  // Replies set for a single route still win over this one.
  default_ = std::move(reply);
}

std::vector<RecordingAdmin::Request> RecordingAdmin::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void RecordingAdmin::Clear() {
  std::lock_guard lock(mu_);
  // Only the record is emptied; the configured replies stay.
  requests_.clear();
}

}  // namespace pexa::testing
