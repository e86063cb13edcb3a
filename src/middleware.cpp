/*
 * Decides which requests may reach the API and answers the other paths from the embedded
 * interface. Both middlewares share one contract: true means the response is written and handling
 * ends, false passes the request on with the response untouched. The guard looks at the peer's
 * address and then at the Host header, with one set of names for loopback callers and a wider one
 * for the routes open to other hosts.
 */
#include "middleware.h"

#include <algorithm>
#include <cctype>

#include "platform/embedded.h"
#include "platform/net.h"

namespace pexa {

// The match is case-sensitive: "logo.PNG" gets "text/plain".
std::string_view InterfaceContentType(std::string_view name) {
  struct Suffix {
    std::string_view suffix, type;
  };
  static constexpr Suffix kTypes[] = {
      {".html", "text/html"}, {".css", "text/css"},      {".js", "application/javascript"},
      {".png", "image/png"},  {".jpg", "image/jpeg"},    {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},  {".svg", "image/svg+xml"}, {".webp", "image/webp"},
  };
  for (const auto& t : kTypes) {
    if (name.ends_with(t.suffix)) return t.type;
  }
  return "text/plain";
}

namespace {

bool HasPrefix(std::string_view path, std::string_view prefix) { return path.starts_with(prefix); }

// A name the embedded tree can hold: relative, no empty, "." or ".." elements.
bool ValidFileName(std::string_view name) {
  if (name.empty()) return false;
  size_t pos = 0;
  // The bound includes name.size() so that a trailing slash yields one last, empty element: "css/"
  // gives "css", then "" at position 4, and is refused.
  while (pos <= name.size()) {
    size_t next = name.find('/', pos);
    if (next == std::string_view::npos) next = name.size();
    auto elem = name.substr(pos, next - pos);
    if (elem.empty() || elem == "." || elem == "..") return false;
    pos = next + 1;
  }
  return true;
}

}  // namespace

bool StaticFileMiddleware(const RawRequest& req, HttpResponse& res) {
  const std::string& path = req.path;
  if (HasPrefix(path, "/api") || HasPrefix(path, "/resources") || HasPrefix(path, "/images")) return false;
  std::string_view name = path;
  if (name.starts_with('/')) name.remove_prefix(1);
  // A refused name is no error: "/" leaves an empty name and falls through to the page below, as
  // does a name with no embedded file.
  if (ValidFileName(name)) {
    if (auto file = EmbeddedFile("build/client/" + std::string(name))) {
      res.status = 200;
      res.SetContent(file->data(), file->size(), std::string(InterfaceContentType(name)));
      return true;
    }
  }
  if (auto page = EmbeddedFile("build/client/index.html")) {
    res.status = 200;
    res.SetContent(page->data(), page->size(), "text/html");
    return true;
  }
  res.status = 500;
  res.SetContent(R"({"error":"Failed to read index.html file"})", "application/json; charset=utf-8");
  return true;
}

// Takes "/api/orders/17", but neither "/api/orders/17/items" nor "/api/orders/status". The method
// must match exactly, in capitals.
bool IsOpenToPeers(std::string_view method, std::string_view path) {
  if (method != "GET" && method != "HEAD") return false;
  if (path == "/api/health") return true;
  constexpr std::string_view kOrder = "/api/orders/";
  if (!path.starts_with(kOrder)) return false;
  std::string_view id = path.substr(kOrder.size());
  // One segment, and not one of the literal routes that share the prefix.
  return !id.empty() && id.find('/') == std::string_view::npos && id != "status";
}

// Host names compare without regard to case, port or one trailing dot: "LOCALHOST.:8080" becomes
// "LOCALHOST.", then "LOCALHOST", then "localhost".
bool IsLoopbackHost(std::string_view host) {
  if (host.empty()) return true;
  // Drop the port: after "]" for a bracketed IPv6 address, else after the only colon.
  if (host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    // In "[::1]:8080" the bracket closes at 4, so the three characters from 1 are the address
    // "::1".
    return IsLoopbackAddress(host.substr(1, close - 1));
  }
  if (auto colon = host.find(':'); colon != std::string_view::npos) {
    // A second colon without brackets leaves no way to tell address from port, so the host is
    // refused.
    if (host.find(':', colon + 1) != std::string_view::npos) return false;
    host = host.substr(0, colon);
  }
  if (host.ends_with('.')) host.remove_suffix(1);
  std::string name(host);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  // The dot in ".localhost" matters: "mylocalhost" does not match.
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  return IsLoopbackAddress(name);
}

bool IsPeerHost(std::string_view host, std::string_view own_name) {
  // An empty host returns here, which keeps host.front() below defined.
  if (IsLoopbackHost(host)) return true;
  if (host.find('%') != std::string_view::npos) return false;
  if (host.front() == '[') {
    auto close = host.find(']');
    std::string_view rest = close == std::string_view::npos ? std::string_view() : host.substr(close + 1);
    return close != std::string_view::npos && (rest.empty() || rest.starts_with(':')) &&
           ParseIpAddress(host.substr(1, close - 1)).has_value();
  }
  if (auto colon = host.find(':'); colon != std::string_view::npos) {
    if (host.find(':', colon + 1) != std::string_view::npos) return false;
    host = host.substr(0, colon);
  }
  // Tried before the trailing dot is dropped, so that step serves names alone.
  if (ParseIpAddress(host)) return true;
  if (host.ends_with('.')) host.remove_suffix(1);
  // Equal sizes are a precondition of the comparison below, which reads own_name for as many
  // characters as host has. An empty own name matches nothing.
  if (host.empty() || own_name.empty() || host.size() != own_name.size()) return false;
  return std::equal(host.begin(), host.end(), own_name.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

bool AccessGuardMiddleware(const RawRequest& req, HttpResponse& res) {
  std::string_view path = req.path;
  // Matches whole segments, so "/apiary" is not held back here.
  if (path != "/api" && !path.starts_with("/api/")) return false;
  bool loopback = IsLoopbackAddress(req.remote_addr);
  if (IsOpenToPeers(req.method, path)) {
    // A loopback caller passes on these routes whatever its Host says; the stricter test below
    // applies to the rest of the API.
    if (loopback || IsPeerHost(req.HeaderValue("Host"), MachineName())) return false;
    res.status = 403;
    res.SetContent(R"({"error":"Unknown host name"})", "application/json; charset=utf-8");
    return true;
  }
  if (loopback && IsLoopbackHost(req.HeaderValue("Host"))) return false;
  res.status = 403;
  res.SetContent(R"({"error":"This API is only available on the kiosk itself"})", "application/json; charset=utf-8");
  return true;
}

}  // namespace pexa
