#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pexa {

// Named (":id") and catch-all ("*path") values of the matched route. A catch-all value keeps its
// leading "/" ("/resources/*path" on "/resources/a/b" gives "/a/b").
using PathParams = std::map<std::string, std::string, std::less<>>;

// Method + path routes where, segment by segment, a literal beats a parameter and a parameter
// beats a catch-all, whatever the order they were added in. HEAD is matched as GET.
class Router {
 public:
  // Adds a route and returns its index, counted from 0 in the order of adding.
  size_t Add(std::string method, std::string_view pattern);
  // The index of the best route for the method and path, with its parameters filled in.
  std::optional<size_t> Match(std::string_view method, std::string_view path, PathParams& params) const;

 private:
  struct Segment {
    enum Kind { kLiteral = 0, kParam = 1, kCatchAll = 2 } kind;
    std::string text;
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
  };
  std::vector<Route> routes_;
};

}  // namespace pexa
