/*
 * Shares one PageLiveness between two handlers, each keeping it alive through its captured
 * shared_ptr: POST marks the page alive, GET reports how long it has been silent.
 */
#include "routes/screen.h"

#include <memory>

#include "services/screen.h"

namespace pexa {

void SetupScreenRoutes(HttpServer& server) {
  auto page = std::make_shared<PageLiveness>();
  server.LeaveOutOfAccessLog(kPageAlivePath);
  server.Post(kPageAlivePath, [page](const HttpRequest&, HttpResponse& res) {
    page->Alive();
    res.status = 204;
  });
  server.Get(kPageAlivePath, [page](const HttpRequest&, HttpResponse& res) {
    ReplyJson(res, 200, Json{{"silentSeconds", page->Silence().count()}});
  });
}

}  // namespace pexa
