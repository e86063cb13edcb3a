/*
 * Finds the route for a request by comparing patterns and paths segment by segment, both cut up by
 * the same splitter. Add turns a pattern into typed segments and hands back its position; Match
 * tests the routes of the method, ranks those that fit and returns the position of the best, so a
 * caller can keep its handlers in a parallel list.
 */
#include "platform/http_router.h"

namespace pexa {
namespace {

// Empty parts are kept: "/a/" gives "a" and "", so it differs from "/a", while "" and "/" both
// give one empty part. The views point into `path`, which must outlive them.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  if (!path.empty() && path.front() == '/') pos = 1;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    parts.push_back(path.substr(pos, next - pos));
    pos = next + 1;
  }
  return parts;
}

}  // namespace

size_t Router::Add(std::string method, std::string_view pattern) {
  Route route{std::move(method), {}};
  for (auto part : SplitPath(pattern)) {
    if (!part.empty() && part.front() == ':') {
      route.segments.push_back({Segment::kParam, std::string(part.substr(1))});
    } else if (!part.empty() && part.front() == '*') {
      route.segments.push_back({Segment::kCatchAll, std::string(part.substr(1))});
      // A catch-all takes the whole rest, so whatever the pattern holds after it is dropped.
      break;
    } else {
      route.segments.push_back({Segment::kLiteral, std::string(part)});
    }
  }
  routes_.push_back(std::move(route));
  return routes_.size() - 1;
}

// `params` is written only once a winner is known, and entries already in it are not cleared.
std::optional<size_t> Router::Match(std::string_view method, std::string_view path, PathParams& params) const {
  if (method == "HEAD") method = "GET";
  auto parts = SplitPath(path);
  const Route* best = nullptr;
  std::vector<int> best_rank;
  for (const auto& route : routes_) {
    if (route.method != method) continue;
    std::vector<int> rank;
    bool ok = true;
    size_t i = 0;
    for (; i < route.segments.size(); ++i) {
      const auto& seg = route.segments[i];
      if (seg.kind == Segment::kCatchAll) {
        rank.push_back(seg.kind);
        break;
      }
      if (i >= parts.size()) {
        ok = false;
        break;
      }
      if (seg.kind == Segment::kLiteral && seg.text != parts[i]) {
        ok = false;
        break;
      }
      // "/users/" must not match "/users/:id" with an empty id.
      if (seg.kind == Segment::kParam && parts[i].empty()) {
        ok = false;
        break;
      }
      rank.push_back(seg.kind);
    }
    if (!ok) continue;
    // Without a catch-all the lengths must agree, or "/a" would also match "/a/b".
    bool catch_all = !route.segments.empty() && route.segments.back().kind == Segment::kCatchAll;
    if (!catch_all && parts.size() != route.segments.size()) continue;
    // Lower rank (literal before parameter before catch-all, segment by segment) wins.
    if (best == nullptr || rank < best_rank) {
      best = &route;
      best_rank = std::move(rank);
    }
  }
  if (best == nullptr) return std::nullopt;
  size_t i = 0;
  for (const auto& seg : best->segments) {
    if (seg.kind == Segment::kParam) {
      params[seg.text] = std::string(parts[i]);
    } else if (seg.kind == Segment::kCatchAll) {
      // The rest of the path after the literal prefix, with its leading slash.
      std::string rest;
      for (size_t j = i; j < parts.size(); ++j) rest += "/" + std::string(parts[j]);
      if (rest.empty()) rest = "/";
      params[seg.text] = rest;
      break;
    }
    ++i;
  }
  return static_cast<size_t>(best - routes_.data());
}

}  // namespace pexa
