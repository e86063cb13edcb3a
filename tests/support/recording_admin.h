#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "local_server.h"

namespace pexa::testing {

// An in-process admin service that answers every request from a table of canned replies (by
// method and decoded path, else a default) and records what it got: method, the request target as
// sent on the wire, headers and body. For the request details the simulator does not expose.
class RecordingAdmin {
 public:
  struct Request {
    std::string method, path, target, body;
    std::map<std::string, std::string> headers;  // as sent; lookups with Header()
    bool Has(const std::string& name) const;
    std::string Header(const std::string& name) const;
  };
  struct Reply {
    int status = 200;
    std::string body = "{}";
    int delay_ms = 0;
  };

  RecordingAdmin();
  std::string BaseURL() const { return server_.BaseURL(); }
  void Answer(const std::string& method, const std::string& path, Reply reply);
  void AnswerAll(Reply reply);
  std::vector<Request> Requests();
  void Clear();

 private:
  LocalServer server_;
  std::mutex mu_;  // guards everything below
  std::map<std::string, Reply> replies_;
  Reply default_;
  std::vector<Request> requests_;
};

}  // namespace pexa::testing
