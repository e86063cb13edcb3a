#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
  // A smaller cap on the reply body than the client's (zero: the client's).
  std::size_t max_reply_bytes = 0;
};

struct HttpClientResponse {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names; the last value of a repeated name
  // Downloads (Fetch): bytes of the body written in this exchange, and whether they continued the
  // file (a 206 to a range request) rather than replaced it.
  std::int64_t received = 0;
  bool resumed = false;

  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// How a download is bounded and resumed (see HttpClient::Fetch).
struct DownloadOptions {
  HttpHeaders headers;  // for the first host only
  // Zero: the client's time-out bounds the whole exchange, as for any request. Otherwise the
  // transfer fails when nothing arrives for this long (whole seconds), and `ceiling` (zero: none)
  // bounds it as a whole instead of the client's time-out.
  std::chrono::milliseconds stall_limit{0};
  std::chrono::milliseconds ceiling{0};
  // The file may grow by at most this many bytes in this exchange (negative: no bound).
  std::int64_t max_bytes = -1;
  // Continues a file that holds `resume_from` bytes: asks for the rest with a range, sent with
  // If-Range `validator` when not empty. A full reply (200) replaces the file's content; a 206
  // must continue it exactly.
  std::int64_t resume_from = 0;
  std::string validator;
  // Called once the final reply's status and headers are known, before any of its body is
  // written; an error ends the transfer with nothing written.
  std::function<Status(const HttpClientResponse& head)> on_head;
  // Called as the body arrives, with the file's size so far.
  std::function<void(std::int64_t file_bytes)> on_progress;
};

// Why a download may not follow a redirect from `from` to `to` (a scheme other than http and
// https, or https to http); empty when it may.
std::string_view RedirectRefusal(std::string_view from, std::string_view to);

// An HTTP client on libcurl. The time-out bounds a whole exchange, reading the body included (a
// download may have a stall limit instead), and a reply body held in memory is capped (failing
// with "reply too large"); TLS
// certificates and host names are verified; only http and https URLs are used, so a URL from
// outside cannot read local files. Requests follow no redirect: a 3xx is a result like any other
// status, so a reply can neither send the caller's headers (its key) elsewhere nor point the
// request at this machine. Safe to share between threads: each exchange takes an idle connection
// handle of its own, so keep-alive connections are reused. Transport failures read like
// `Get "http://host/x": Timeout was reached`.
class HttpClient {
 public:
  static constexpr int kMaxDownloadRedirects = 5;
  // Bodies of the admin service's replies stay far below this; an endless one stops here.
  static constexpr std::size_t kDefaultReplyLimit = 4 << 20;

  explicit HttpClient(std::chrono::milliseconds timeout, std::size_t reply_limit = kDefaultReplyLimit);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  std::chrono::milliseconds Timeout() const { return timeout_; }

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
  Result<HttpClientResponse> Download(std::string url, HttpHeaders headers, const std::string& dest, mode_t mode = 0666,
                                      DownloadOptions options = {});

  // GETs `url` into the open file `fd` as `options` say, following redirects like Download. The
  // file keeps what arrived whatever the outcome (a cut transfer can be resumed); a reply other
  // than 200 (or 206 to a range request) writes nothing, and the result carries its status and
  // the start of its body.
  Result<HttpClientResponse> Fetch(std::string url, int fd, const DownloadOptions& options);

 private:
  struct Exchange;
  void* TakeHandle();
  void ReturnHandle(void* handle);
  Result<HttpClientResponse> Perform(const HttpClientRequest& request, Exchange& exchange);

  const std::chrono::milliseconds timeout_;
  const std::size_t reply_limit_;
  std::mutex mu_;  // guards idle_
  std::vector<void*> idle_;
};

}  // namespace pexa
