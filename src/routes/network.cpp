/*
 * Exposes the machine's network state and its WiFi control as JSON routes. The three list routes
 * share one helper, which calls a reader and turns its result into an array or a 500. The status
 * reader has no error to report, so its route replies 200 directly. Connect and forget decode the
 * body first, so a malformed one gets a 400 before a network change is tried.
 */
#include "routes/network.h"

#include "services/network.h"

namespace pexa {
namespace {

// Starts from an explicit array, so an empty vector gives [] and not null.
template <typename T>
OrderedJson List(const std::vector<T>& items) {
  OrderedJson list = OrderedJson::array();
  for (const auto& item : items) list.push_back(ToJson(item));
  return list;
}

// T cannot be deduced from the arguments, so the caller names the element type. `read` must return
// a result that holds a vector of T or an error, whose message becomes the 500 reply.
template <typename T, typename F>
void ReplyList(HttpResponse& res, F read) {
  auto items = read();
  if (!items) return ReplyError(res, 500, items.error().message);
  ReplyJson(res, 200, List(*items));
}

}  // namespace

void SetupNetworkRoutes(HttpServer& server) {
  server.Get("/api/network/interfaces",
             [](const HttpRequest&, HttpResponse& res) { ReplyList<NetworkInterface>(res, GetNetworkInterfaces); });
  server.Get("/api/network/wifi",
             [](const HttpRequest&, HttpResponse& res) { ReplyList<WiFiNetwork>(res, GetWiFiNetworks); });
  server.Get("/api/network/wifi/known",
             [](const HttpRequest&, HttpResponse& res) { ReplyList<KnownWiFiNetwork>(res, GetKnownWiFiNetworks); });
  server.Get("/api/network/status",
             [](const HttpRequest&, HttpResponse& res) { ReplyJson(res, 200, ToJson(GetNetworkStatus())); });
  // Neither reply nor log ever carries the password.
  server.Post("/api/network/wifi/connect", [](const HttpRequest& req, HttpResponse& res) {
    auto request = DecodeJson<WiFiConnectRequest>(req.Body());
    if (!request) return ReplyError(res, 400, "Invalid request body: " + request.error().message);
    if (auto st = ConnectToWiFiNetwork(request->SSID, request->Password); !st) {
      return ReplyError(res, 500, "Failed to connect to WiFi: " + st.error().message);
    }
    ReplyJson(res, 200, Json{{"message", "Successfully connected to WiFi network"}, {"ssid", request->SSID}});
  });
  server.Delete("/api/network/wifi/forget", [](const HttpRequest& req, HttpResponse& res) {
    auto request = DecodeJson<WiFiForgetRequest>(req.Body());
    if (!request) return ReplyError(res, 400, "Invalid request body: " + request.error().message);
    if (auto st = ForgetWiFiNetwork(request->SSID); !st) {
      return ReplyError(res, 500, "Failed to forget WiFi network: " + st.error().message);
    }
    ReplyJson(res, 200, Json{{"message", "Successfully forgot WiFi network"}, {"ssid", request->SSID}});
  });
}

}  // namespace pexa
