#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace pexa {

// ASCII white space, as the C locale's isspace() sees it.
inline constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// The text without leading and trailing white space.
inline std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = kWhiteSpace;
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Cuts at every separator; the text after the last one is a piece too ("a::b" gives "a", "", "b").
inline std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) {
      pieces.push_back(s.substr(start));
      return pieces;
    }
    pieces.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

// A whole text as a decimal integer: an optional sign, then base-10 digits only, within 64 bits
// (an ID in a path or a form, a number on a command line).
inline std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The runs of non-white-space of a text, as a command's tabular output is read.
inline std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while ((i = s.find_first_not_of(kWhiteSpace, i)) != std::string_view::npos) {
    size_t end = std::min(s.find_first_of(kWhiteSpace, i), s.size());
    fields.push_back(s.substr(i, end - i));
    i = end;
  }
  return fields;
}

}  // namespace pexa
