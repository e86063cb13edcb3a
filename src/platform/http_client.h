#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "platform/error.h"

namespace pexa {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpClientRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // A shorter bound for this exchange than the client's (zero: the client's).
  std::chrono::milliseconds timeout{0};
};

struct HttpClientResponse {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names; the last value of a repeated name

  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Why a download may not follow a redirect from `from` to `to` (a scheme other than http and
// https, or https to http); empty when it may.
std::string_view RedirectRefusal(std::string_view from, std::string_view to);

// An HTTP client on libcurl. The time-out bounds a whole exchange, reading the body included; TLS
// certificates and host names are verified; only http and https URLs are used, so a URL from
// outside cannot read local files. Requests follow no redirect: a 3xx is a result like any other
// status, so a reply can neither send the caller's headers (its key) elsewhere nor point the
// request at this machine. Safe to share between threads: each exchange takes an idle connection
// handle of its own, so keep-alive connections are reused. Transport failures read like
// `Get "http://host/x": Timeout was reached`.
class HttpClient {
 public:
  static constexpr int kMaxDownloadRedirects = 5;

  explicit HttpClient(std::chrono::milliseconds timeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  std::chrono::milliseconds timeout() const { return timeout_; }

  // Any status is a result; only a failed exchange is an error. A request without a body sends none
  // and no form Content-Type; a body's type is the caller's "Content-Type" header.
  Result<HttpClientResponse> Do(const HttpClientRequest& request);
  Result<HttpClientResponse> Get(std::string url, HttpHeaders headers = {});
  Result<HttpClientResponse> Post(std::string url, HttpHeaders headers = {}, std::string body = {});

  // GETs `url` and streams the body into a temporary file beside `dest` (created with `mode`
  // before the umask). Only a complete reply with status 200 is renamed over `dest`; any other
  // outcome removes the temporary file and leaves `dest` as it was. The result's body is empty
  // unless the status was not 200 (then it holds the start of the reply body).
  // Redirects are followed (at most kMaxDownloadRedirects) without the caller's headers, never from
  // https to http, and never to a loopback, link-local or unspecified address: a file host may
  // move a file, but not reach into this machine or its link.
  Result<HttpClientResponse> Download(std::string url, HttpHeaders headers, const std::string& dest,
                                      mode_t mode = 0666);

 private:
  struct Exchange;
  void* TakeHandle();
  void ReturnHandle(void* handle);
  Result<HttpClientResponse> Perform(const HttpClientRequest& request, Exchange& exchange);

  const std::chrono::milliseconds timeout_;
  std::mutex mu_;  // guards idle_
  std::vector<void*> idle_;
};

}  // namespace pexa
