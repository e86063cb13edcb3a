/*
 * Checks which route the router picks for a method and path and which parameters it returns, with
 * no server involved. Routes go in through Add(), and Match() answers with the index of the chosen
 * one in the order they were added, or with nothing.
 */
#include "platform/http_router.h"

#include <gtest/gtest.h>

namespace pexa {
namespace {

TEST(Router, LiteralBeatsParameterBeatsCatchAllWhateverTheOrder) {
  Router router;
  const char* routes[][2] = {
      {"GET", "/api/orders/:id"},
      {"GET", "/api/orders/status"},
      {"GET", "/api/orders"},
      {"GET", "/resources/*path"},
      {"GET", "/resources/special"},
      {"POST", "/api/orders/:id"},
      {"GET", "/a/:x/c"},
      {"GET", "/a/b/:y"},
      {"GET", "/*all"},
  };
  for (const auto& [method, pattern] : routes) router.Add(method, pattern);
  struct Case {
    const char* method;
    const char* path;
    int route;  // -1: none
    PathParams params;
  };
  // No HEAD route is added, so HEAD has to find the GET one. A catch-all's value keeps its leading
  // slash, and the one at the root is for GET, which is why the DELETE and the POST to /api/orders
  // find nothing.
  const Case cases[] = {
      {"GET", "/api/orders/7", 0, {{"id", "7"}}},
      {"HEAD", "/api/orders/7", 0, {{"id", "7"}}},
      {"GET", "/api/orders/status", 1, {}},
      {"GET", "/api/orders", 2, {}},
      {"GET", "/resources/images/a.png", 3, {{"path", "/images/a.png"}}},
      {"GET", "/resources/", 3, {{"path", "/"}}},
      {"GET", "/resources/special", 4, {}},
      {"GET", "/resources/special/x", 3, {{"path", "/special/x"}}},
      {"POST", "/api/orders/9", 5, {{"id", "9"}}},
      {"DELETE", "/api/orders/9", -1, {}},
      {"POST", "/api/orders", -1, {}},
      // A literal in the earlier segment wins over one in a later segment.
      {"GET", "/a/b/c", 7, {{"y", "c"}}},
      {"GET", "/a/z/c", 6, {{"x", "z"}}},
      // Too long or an empty parameter falls through to the catch-all.
      {"GET", "/api/orders/7/extra", 8, {{"all", "/api/orders/7/extra"}}},
      {"GET", "/api/orders/", 8, {{"all", "/api/orders/"}}},
      {"GET", "/", 8, {{"all", "/"}}},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so parameters cannot carry over from the one before.
    PathParams params;
    auto got = router.Match(c.method, c.path, params);
    EXPECT_EQ(got ? static_cast<int>(*got) : -1, c.route) << c.method << " " << c.path;
    EXPECT_EQ(params, c.params) << c.method << " " << c.path;
  }
}

TEST(Router, NoRoutesMatchNothing) {
  Router router;
  PathParams params;
  EXPECT_FALSE(router.Match("GET", "/", params));
  router.Add("GET", "/x");
  EXPECT_FALSE(router.Match("GET", "/", params));
  // The path exists here, but not for this method.
  EXPECT_FALSE(router.Match("PRI", "/x", params));
}

}  // namespace
}  // namespace pexa
