#include "platform/http_client.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/text.h"

namespace pexa {
namespace {

// How much of an error reply is kept for its message; the rest is never read.
constexpr size_t kErrorBodyLimit = 4096;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "Get", "Post": the method as the error texts show it.
std::string MethodTitle(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    out += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(c))
                                    : std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Addresses that lead back into this machine or onto its link rather than to a file host.
bool IsLocalOnlyAddress(const sockaddr* addr) {
  if (addr->sa_family == AF_INET) {
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr);
    return (a >> 24) == 127 || (a >> 24) == 0 || (a >> 16) == 0xA9FE;  // 127/8, 0/8, 169.254/16
  }
  if (addr->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LINKLOCAL(&a)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      return a.s6_addr[12] == 127 || a.s6_addr[12] == 0 || (a.s6_addr[12] == 169 && a.s6_addr[13] == 254);
    }
    return false;
  }
  return true;  // no other family is ever wanted
}

bool HasHeader(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
    return h.first.size() == name.size() &&
           std::equal(h.first.begin(), h.first.end(), name.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  });
}

}  // namespace

// Where the reply goes while one exchange runs.
struct HttpClient::Exchange {
  HttpClientResponse response;
  int fd = -1;  // download target, or -1 to collect the body in memory
  bool write_failed = false;
  int write_errno = 0;
  int status = 0;               // of the reply being received
  bool error_body_cut = false;  // the transfer was stopped once an error reply's prefix was kept
  bool refuse_local = false;    // a redirected request: no connection to a local-only address
  bool refused_local = false;   // and one was refused
  std::string redirect_url;     // where a 3xx reply points, made absolute
  std::size_t reply_limit = 0;  // a body held in memory stops here
  bool too_large = false;
  const DownloadOptions* download = nullptr;  // a download's bounds, resumption and callbacks
  bool head_done = false;                     // the final reply's head was checked
  std::optional<Error> head_error;            // and refused

  // A download expects 200 (or 206 to a range), a request any 2xx; anything else is an error
  // reply, of which only the start is worth keeping, whatever its size.
  bool ErrorReply() const {
    if (fd < 0) return status < 200 || status > 299;
    return status != 200 && !(status == 206 && download != nullptr && download->resume_from > 0);
  }

  // Before the first body byte of a download's reply: a 206 must continue the file exactly; a 200
  // replaces what the file held.
  bool StartBody() {
    head_done = true;
    if (status == 206) {
      // "bytes START-END/TOTAL"
      std::string range = response.Header("content-range");
      std::int64_t start = -1;
      if (range.starts_with("bytes ")) {
        start = 0;
        size_t i = 6;
        for (; i < range.size() && range[i] >= '0' && range[i] <= '9'; ++i) start = start * 10 + (range[i] - '0');
        if (i == 6 || i >= range.size() || range[i] != '-') start = -1;
      }
      if (start != download->resume_from) {
        head_error = Error{fmt::format("range reply does not continue the file at byte {}", download->resume_from),
                           kErrMismatch};
        return false;
      }
      response.resumed = true;
    } else if (download != nullptr && download->resume_from > 0) {
      if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        write_failed = true;
        write_errno = errno;
        return false;
      }
    }
    if (download != nullptr && download->on_head) {
      response.status = status;
      if (auto st = download->on_head(response); !st) {
        head_error = st.error();
        return false;
      }
    }
    return true;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    size_t n = size * count;
    if (self->ErrorReply()) {
      std::string& body = self->response.body;
      body.append(data, std::min(n, kErrorBodyLimit - std::min(body.size(), kErrorBodyLimit)));
      if (body.size() < kErrorBodyLimit) return n;
      self->error_body_cut = true;
      return 0;  // stops the transfer
    }
    if (self->fd < 0) {
      if (self->response.body.size() + n > self->reply_limit) {
        self->too_large = true;
        return 0;
      }
      self->response.body.append(data, n);
      return n;
    }
    if (!self->head_done && !self->StartBody()) return 0;
    const DownloadOptions* o = self->download;
    if (o != nullptr && o->max_bytes >= 0 && self->response.received + static_cast<std::int64_t>(n) > o->max_bytes) {
      self->too_large = true;
      return 0;
    }
    size_t done = 0;
    while (done < n) {
      ssize_t w = ::write(self->fd, data + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        self->write_failed = true;
        self->write_errno = errno;
        return 0;  // makes libcurl abort the transfer
      }
      done += static_cast<size_t>(w);
      self->response.received += w;
    }
    if (o != nullptr && o->on_progress) {
      std::int64_t base = self->response.resumed ? o->resume_from : 0;
      o->on_progress(base + self->response.received);
    }
    return n;
  }

  static curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<Exchange*>(user);
    if (self->refuse_local && IsLocalOnlyAddress(&address->addr)) {
      self->refused_local = true;
      return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // A new reply (after a redirect or an interim 100): forget the previous one's headers.
      self->response.headers.clear();
      auto space = line.find(' ');
      self->status = 0;
      if (space != std::string_view::npos) {
        for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
          self->status = self->status * 10 + (line[i] - '0');
        }
      }
      return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      // The blank line that ends a head: a body announced larger than the cap is not waited for.
      if (self->fd < 0 && !self->ErrorReply()) {
        std::string length = self->response.Header("content-length");
        if (!length.empty() && length.size() < 20 &&
            std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
            std::stoull(length) > self->reply_limit) {
          self->too_large = true;
          return 0;
        }
      }
      return n;
    }
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    self->response.headers[name] = std::string(Trim(line.substr(colon + 1)));
    return n;
  }
};

HttpClient::HttpClient(std::chrono::milliseconds timeout, std::size_t reply_limit)
    : timeout_(timeout), reply_limit_(reply_limit) {
  GlobalInit();
}

HttpClient::~HttpClient() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* HttpClient::TakeHandle() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      curl_easy_reset(static_cast<CURL*>(h));
      return h;
    }
  }
  return curl_easy_init();
}

void HttpClient::ReturnHandle(void* handle) {
  std::lock_guard lock(mu_);
  idle_.push_back(handle);
}

Result<HttpClientResponse> HttpClient::Perform(const HttpClientRequest& request, Exchange& exchange) {
  CURL* curl = static_cast<CURL*>(TakeHandle());
  if (curl == nullptr)
    return Failf("{} \"{}\": cannot create a connection handle", MethodTitle(request.method), request.url);
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  auto timeout = request.timeout.count() > 0 ? std::min(request.timeout, timeout_) : timeout_;
  exchange.reply_limit = request.max_reply_bytes > 0 ? std::min(request.max_reply_bytes, reply_limit_) : reply_limit_;
  const DownloadOptions* download = exchange.download;
  if (download != nullptr && download->stall_limit.count() > 0) {
    // A slow link may take long for a large file; only a link that stops is given up.
    auto stall = std::chrono::duration_cast<std::chrono::seconds>(download->stall_limit);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::int64_t>(stall.count(), 1)));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(download->ceiling.count()));
  } else {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(timeout.count(), 1)));
  }
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(timeout.count(), 1)));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are the caller's to follow (see Download), each as a request of its own.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &Exchange::OnOpenSocket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &exchange);
  // A kept-alive connection would skip the address check of the socket callback.
  if (exchange.refuse_local) curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Exchange::OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);

  const std::string& method = request.method;
  if (method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    if (method == "POST" || !request.body.empty()) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  // No "Expect: 100-continue" round trip, and no form type on a body the caller did not type.
  headers = curl_slist_append(headers, "Expect:");
  if (!HasHeader(request.headers, "Content-Type")) headers = curl_slist_append(headers, "Content-Type:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(curl);
  // A download whose reply had no body still has its head checked.
  if (rc == CURLE_OK && exchange.fd >= 0 && !exchange.head_done && !exchange.ErrorReply() &&
      !IsRedirect(exchange.status) && !exchange.StartBody()) {
    rc = CURLE_WRITE_ERROR;
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  char* location = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    exchange.redirect_url = location;
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  ReturnHandle(curl);

  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && exchange.error_body_cut)) {
    std::string cause = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    int code = 0;
    if (exchange.write_failed) {
      cause = "write: " + ErrnoText(exchange.write_errno);
      code = exchange.write_errno;
    }
    if (exchange.refused_local) cause = "redirect to a loopback or link-local address refused";
    if (exchange.too_large) {
      cause = "reply too large";
      code = kErrTooLarge;
    }
    if (exchange.head_error) {
      cause = exchange.head_error->message;
      code = exchange.head_error->code;
    }
    return Fail(fmt::format("{} \"{}\": {}", MethodTitle(method), request.url, cause), code);
  }
  exchange.response.status = static_cast<int>(status);
  return std::move(exchange.response);
}

Result<HttpClientResponse> HttpClient::Do(const HttpClientRequest& request) {
  Exchange exchange;
  return Perform(request, exchange);
}

Result<HttpClientResponse> HttpClient::Get(std::string url, HttpHeaders headers) {
  return Do(HttpClientRequest{"GET", std::move(url), std::move(headers), {}});
}

Result<HttpClientResponse> HttpClient::Post(std::string url, HttpHeaders headers, std::string body) {
  return Do(HttpClientRequest{"POST", std::move(url), std::move(headers), std::move(body)});
}

std::string_view RedirectRefusal(std::string_view from, std::string_view to) {
  bool to_http = StartsWithNoCase(to, "http://"), to_https = StartsWithNoCase(to, "https://");
  if (!to_http && !to_https) return "redirect to an unsupported scheme refused";
  if (StartsWithNoCase(from, "https://") && to_http) return "redirect from https to http refused";
  return {};
}

Result<HttpClientResponse> HttpClient::Fetch(std::string url, int fd, const DownloadOptions& options) {
  HttpHeaders range;
  if (options.resume_from > 0) {
    range.emplace_back("Range", fmt::format("bytes={}-", options.resume_from));
    if (!options.validator.empty()) range.emplace_back("If-Range", options.validator);
  }
  HttpHeaders first = options.headers;
  first.insert(first.end(), range.begin(), range.end());
  HttpClientRequest request{"GET", std::move(url), std::move(first), {}};
  for (int hop = 0;; ++hop) {
    Exchange exchange;
    exchange.fd = fd;
    exchange.download = &options;
    exchange.refuse_local = hop > 0;
    auto result = Perform(request, exchange);
    if (!result || !IsRedirect(result->status) || exchange.redirect_url.empty()) return result;
    const std::string& next = exchange.redirect_url;
    if (hop == kMaxDownloadRedirects)
      return Failf("Get \"{}\": more than {} redirects", request.url, kMaxDownloadRedirects);
    if (auto refusal = RedirectRefusal(request.url, next); !refusal.empty()) {
      return Failf("Get \"{}\": {}", request.url, refusal);
    }
    // The next hop is a request of its own, without what the caller meant for the first host;
    // the range belongs to the file, not to the host.
    request = HttpClientRequest{"GET", next, range, {}};
  }
}

Result<HttpClientResponse> HttpClient::Download(std::string url, HttpHeaders headers, const std::string& dest,
                                                mode_t mode, DownloadOptions options) {
  // A time-out or a cut connection leaves part of the body behind: it only ever lands in this
  // temporary file, never under the destination's name.
  auto tmp = PEXA_TRY(TempFile::Create(dest, ".part", mode));
  options.headers = std::move(headers);
  options.resume_from = 0;
  Result<HttpClientResponse> result = Fetch(std::move(url), tmp.Fd(), options);
  Status closed = tmp.Close();
  if (!result || result->status != 200) {
    // An error reply's start is in the result's body; nothing of it reached the file, and the
    // uncommitted temporary file removes itself.
    return result;
  }
  PEXA_TRY(closed);
  PEXA_TRY(tmp.Commit(TempFile::SyncDir::kNo));
  return result;
}

}  // namespace pexa
