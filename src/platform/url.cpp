/*
 * Escapes and decodes URL text byte by byte and picks the host out of a URL. The functions share
 * no state and work in one pass from left to right. UrlHost() narrows its input from scheme to
 * authority to host, and gives up at the first part that does not fit.
 */
#include "platform/url.h"

#include <cctype>

#include <fmt/format.h>

namespace pexa {
namespace {

int UrlHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string UnescapeUrl(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must exist, so a "%" or "%4" at the end is copied as it is.
    if (c == '%' && i + 2 < text.size()) {
      int hi = UrlHexValue(text[i + 1]);
      int lo = UrlHexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Decoded output is not looked at again: "%2541" becomes "%41", and "%2B" stays a plus
        // even when plus_is_space is set.
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::string EscapePathSegment(std::string_view text) {
  static constexpr std::string_view kPlain = "-._~!$&'()*+,;=:@";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so a byte above 0x7F gives two hex digits: 0xC3 becomes "%C3".
  for (unsigned char c : text) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || kPlain.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::optional<std::string> UrlHost(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view scheme = url.substr(0, sep);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Runs after the path and query are cut off, so an "@" in those is not mistaken for the end of
  // the user part.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  for (char c : authority) {
    if (static_cast<unsigned char>(c) <= ' ') return std::nullopt;
  }
  std::string_view host, rest;
  // An IPv6 address contains colons, so the closing bracket ends the host, not the first colon.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) rest = authority.substr(colon);
  }
  if (rest.starts_with(':')) {
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  // An empty authority gives an empty string here, not nullopt.
  return std::string(host);
}

}  // namespace pexa
