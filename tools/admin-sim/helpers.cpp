/*
 * Gives the route code its shared tools: random names, URL encoding, time stamps, JSON bodies and
 * replies, and file writes that appear whole. Handlers parse a body, answer through the reply
 * functions and store assets with the file writer, which uses a random suffix for its temporary
 * name.
 */
#include "helpers.h"

#include <cctype>
#include <cerrno>
#include <random>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/time.h"

namespace adminsim {

using pexa::HttpRequest;
using pexa::HttpResponse;
using pexa::OrderedJson;

std::string RandomHex(int bytes) {
  // One generator per thread, so concurrent handlers need no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out;
  for (int i = 0; i < bytes; ++i) out += fmt::format("{:02x}", static_cast<unsigned>(rng() & 0xff));
  return out;
}

std::string EncodePath(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      // Works byte by byte, so a space becomes %20 and a two-byte UTF-8 character two escapes.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string NowUtc() { return pexa::FormatUTCSeconds(pexa::Now()); }

std::optional<OrderedJson> ParseBody(const HttpRequest& req) {
  try {
    return OrderedJson::parse(req.Body());
  } catch (...) {
    // Malformed JSON becomes nullopt, which callers turn into a 400; the JSON value null is still
    // a result.
    return std::nullopt;
  }
}

void Reply(HttpResponse& res, int status, const OrderedJson& body) { pexa::ReplyJson(res, status, body); }

void BadRequest(HttpResponse& res, const std::string& message) { pexa::ReplyError(res, 400, message); }

pexa::Status WriteFileQuick(const std::string& path, std::string_view data) {
  if (auto st = pexa::MakeDirs(path.substr(0, path.rfind('/'))); !st) return st;
  std::string tmp = path + ".tmp-" + RandomHex(4);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return pexa::PathError("open", tmp, errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close and unlink may change errno.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return pexa::PathError("write", tmp, err);
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return pexa::PathError("rename", tmp, err);
  }
  return pexa::Ok();
}

}  // namespace adminsim
