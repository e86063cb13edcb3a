#include "platform/url.h"

#include <fmt/format.h>

namespace pexa {

std::string EscapePathSegment(std::string_view text) {
  static constexpr std::string_view kPlain = "-._~!$&'()*+,;=:@";
  std::string out;
  out.reserve(text.size());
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

}  // namespace pexa
