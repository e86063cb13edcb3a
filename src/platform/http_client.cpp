#include "platform/http_client.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <curl/curl.h>
#include <fcntl.h>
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

bool HasHeader(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
    return h.first.size() == name.size() &&
           std::equal(h.first.begin(), h.first.end(), name.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); });
  });
}

}  // namespace

// Where the reply goes while one exchange runs.
struct HttpClient::Exchange {
  HttpClientResponse response;
  int fd = -1;              // download target, or -1 to collect the body in memory
  bool write_failed = false;
  int write_errno = 0;
  int status = 0;              // of the reply being received
  bool error_body_cut = false;  // the transfer was stopped once an error reply's prefix was kept

  // A download expects 200, a request any 2xx; anything else is an error reply, of which only the
  // start is worth keeping, whatever its size.
  bool ErrorReply() const { return fd >= 0 ? status != 200 : (status < 200 || status > 299); }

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
      self->response.body.append(data, n);
      return n;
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
    }
    return n;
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
    if (colon == std::string_view::npos) return n;
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    self->response.headers[name] = std::string(Trim(line.substr(colon + 1)));
    return n;
  }
};

HttpClient::HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) { GlobalInit(); }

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
  if (curl == nullptr) return Failf("{} \"{}\": cannot create a connection handle", MethodTitle(request.method), request.url);
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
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
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  ReturnHandle(curl);

  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && exchange.error_body_cut)) {
    std::string cause = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (exchange.write_failed) cause = "write: " + ErrnoText(exchange.write_errno);
    return Failf("{} \"{}\": {}", MethodTitle(method), request.url, cause);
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

Result<HttpClientResponse> HttpClient::Download(std::string url, HttpHeaders headers, const std::string& dest,
                                                mode_t mode) {
  // A time-out or a cut connection leaves part of the body behind: it only ever lands in this
  // temporary file, never under the destination's name.
  auto tmp = PEXA_TRY(TempFile::Create(dest, ".part", mode));
  Exchange exchange;
  exchange.fd = tmp.fd();

  auto result = Perform(HttpClientRequest{"GET", std::move(url), std::move(headers), {}}, exchange);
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
