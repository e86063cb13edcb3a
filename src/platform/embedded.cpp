/*
 * Serves files linked into the program from an index that must stay sorted by name, because each
 * lookup is a binary search. An exact match returns a view straight into the linked data, so
 * nothing is copied. Directories have no entries of their own and exist only as name prefixes.
 */
#include "platform/embedded.h"

#include <algorithm>
#include <cstring>

#include "platform/embedded_index.h"

namespace pexa {
namespace {

using embedded_detail::Entry;

const Entry* Begin() { return embedded_detail::kEntries; }
const Entry* End() { return embedded_detail::kEntries + embedded_detail::kEntryCount; }

const Entry* LowerBound(std::string_view name) {
  return std::lower_bound(Begin(), End(), name,
                          [](const Entry& e, std::string_view n) { return std::string_view(e.name) < n; });
}

}  // namespace

std::optional<std::string_view> EmbeddedFile(std::string_view name) {
  const Entry* it = LowerBound(name);
  if (it == End() || std::string_view(it->name) != name) return std::nullopt;
  return std::string_view(it->begin, static_cast<size_t>(it->end - it->begin));
}

bool EmbeddedIsDirectory(std::string_view name) {
  std::string prefix(name);
  if (prefix.empty()) return true;
  if (prefix.back() != '/') prefix += '/';
  // Names starting with "fonts/" sort directly from this position, so testing one entry settles
  // it.
  const Entry* it = LowerBound(prefix);
  return it != End() && std::string_view(it->name).starts_with(prefix);
}

std::vector<std::string> EmbeddedNames() {
  std::vector<std::string> names;
  for (const Entry* it = Begin(); it != End(); ++it) names.emplace_back(it->name);
  return names;
}

}  // namespace pexa
