#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pexa {

// Percent-encodes a text for use as one URL path segment: everything but the unreserved characters
// (letters, digits, "-", ".", "_", "~") and the sub-delimiters, ":" and "@" a segment may carry
// plainly is written as %XX, so "/" and "?" can never end the segment or the path.
std::string EscapePathSegment(std::string_view text);

// Decodes %XX escapes (an invalid one stays as it is); with plus_is_space, as in a query, "+" is a
// space.
std::string UnescapeUrl(std::string_view text, bool plus_is_space);

// The host of a URL "scheme://[user@]host[:port][/...]", without port and IPv6 brackets; nullopt
// when the text is not such a URL.
std::optional<std::string> UrlHost(std::string_view url);

}  // namespace pexa
