#include "routes/printers.h"

#include "platform/time.h"
#include "services/manifest.h"
#include "services/network_printout.h"
#include "services/orders.h"
#include "services/photo_printer.h"
#include "services/receipt.h"
#include "services/printer_linux.h"

namespace pexa {
namespace {

constexpr std::int64_t kTestOrderID = 12345;

void ReplyFailure(HttpResponse& res, int status, std::string_view error, std::string_view details) {
  ReplyJson(res, status, Json{{"details", details}, {"error", error}});
}

// The "printer" query parameter, accepted only when discovery reports a printer of that name right
// now: opening any other path would write to (or create) an arbitrary file.
std::optional<std::string> ChosenPrinter(const HttpRequest& req, HttpResponse& res) {
  std::string path = req.Query("printer");
  if (path.empty()) {
    ReplyError(res, 400, "Printer device path is required");
    return std::nullopt;
  }
  for (const auto& printer : DetectPrinters(DeviceRoot())) {
    if (printer.Name == path) return path;
  }
  ReplyError(res, 400, "Printer not found: " + path + " is not a detected printer");
  return std::nullopt;
}

void listPrinters(const HttpRequest&, HttpResponse& res) {
  auto printers = DetectPrinters(DeviceRoot());
  OrderedJson list = nullptr;  // no printer lists as null
  for (const auto& printer : printers) list.push_back(ToJson(printer));
  OrderedJson body;
  body["count"] = printers.size();
  body["printers"] = std::move(list);
  ReplyJson(res, 200, body);
}

void testSpecific(const HttpRequest& req, HttpResponse& res) {
  auto path = ChosenPrinter(req, res);
  if (!path) return;
  auto manifest = GetManifest();
  if (!manifest) return ReplyFailure(res, 500, "Failed to get manifest", manifest.error().message);
  Order order;
  order.ID = kTestOrderID;
  order.ProductID = manifest->Products && !manifest->Products->empty() ? manifest->Products->front().ID.ToString() : "1";
  order.CustomizedText = std::vector<std::string>{"Test Customization Line 1", "Test Customization Line 2"};
  order.CreatedAt = Now();
  if (auto st = PrintOrderReceiptToPrinter(order, order.ProductID, *path); !st) {
    return ReplyFailure(res, 500, "Failed to print test order to specified printer", st.error().message);
  }
  OrderedJson body;
  body["message"] = "Test order printed successfully to " + *path;
  body["order"] = ToJson(order);
  body["printer"] = *path;
  body["success"] = true;
  ReplyJson(res, 200, body);
}

void networkInfoSpecific(const HttpRequest& req, HttpResponse& res) {
  auto path = ChosenPrinter(req, res);
  if (!path) return;
  if (auto st = PrintNetworkInfoToPrinter(*path); !st) {
    return ReplyFailure(res, 500, "Failed to print network info to specified printer", st.error().message);
  }
  ReplyJson(res, 200,
            Json{{"message", "Network information printed successfully to " + *path}, {"printer", *path}, {"success", true}});
}

void testPhoto(const HttpRequest&, HttpResponse& res) {
  auto manifest = GetManifest();
  if (!manifest) return ReplyFailure(res, 500, "Failed to get manifest", manifest.error().message);
  const Product* chosen = nullptr;
  if (manifest->Products) {
    for (const auto& product : *manifest->Products) {
      if (!product.ProductImage.empty() && product.ConfigureRegion.Width > 0) {
        chosen = &product;
        break;
      }
    }
  }
  if (chosen == nullptr) return ReplyError(res, 400, "No products with images found in manifest");
  Order order;
  order.ID = kTestOrderID;
  order.ProductID = chosen->ID.ToString();
  order.CustomerName = "Test Photo";
  order.CustomizedText = std::vector<std::string>{"Test Photo"};
  order.CreatedAt = Now();
  if (auto st = PrintOrderPhoto(order, order.ProductID); !st) {
    return ReplyFailure(res, 500, "Failed to print test photo", st.error().message);
  }
  ReplyJson(res, 200, Json{{"message", "Test photo printed successfully"}, {"success", true}});
}

}  // namespace

void SetupPrinterRoutes(HttpServer& server) {
  server.Get("/api/printers", listPrinters);
  server.Post("/api/printers/test-specific", testSpecific);
  server.Post("/api/printers/test-photo", testPhoto);
  server.Post("/api/printers/network-info-specific", networkInfoSpecific);
}

}  // namespace pexa
