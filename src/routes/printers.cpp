/*
 * Lists the detected printers and runs test prints on them. The two routes that print to a given
 * printer first settle its name from the query, through a helper that writes the refusal itself;
 * the photo test takes no parameter. Print outcomes are then turned into a success reply or an
 * error with details. The handlers are plain functions, as none of them needs the shared services.
 */
#include "routes/printers.h"

#include "services/network_printout.h"
#include "services/printer_linux.h"
#include "services/test_print.h"

namespace pexa {
namespace {

// The "printer" query parameter, accepted only when discovery reports a printer of that name.
std::optional<std::string> ChosenPrinter(const HttpRequest& req, HttpResponse& res) {
  // Either returns the name and leaves `res` alone, or returns nullopt with a 400 already written.
  // A caller must therefore just return on nullopt; another reply would overwrite this one.
  std::string path = req.Query("printer");
  if (path.empty()) {
    ReplyError(res, 400, "Printer device path is required");
    return std::nullopt;
  }
  if (IsDetectedPrinter(path)) return path;
  ReplyError(res, 400, "Printer not found: " + path + " is not a detected printer");
  return std::nullopt;
}

void ListPrinters(const HttpRequest&, HttpResponse& res) {
  auto printers = DetectPrinters(DeviceRoot());
  OrderedJson list = nullptr;  // no printer lists as null
  // The null becomes an array at the first printer: none gives a count of 0 and null, two give a
  // count of 2 and an array of two.
  for (const auto& printer : printers) list.push_back(ToJson(printer));
  OrderedJson body;
  body["count"] = printers.size();
  body["printers"] = std::move(list);
  ReplyJson(res, 200, body);
}

// Replies with the order that was printed, so the screen can show what should be on the paper.
void TestSpecific(const HttpRequest& req, HttpResponse& res) {
  auto path = ChosenPrinter(req, res);
  if (!path) return;
  TestPrint printed = PrintTestReceipt(*path);
  if (printed.outcome == TestPrint::kNoManifest) {
    return ReplyError(res, 500, "Failed to get manifest", printed.details);
  }
  // Every outcome but kPrinted and the manifest case above ends here, with the reason in the
  // details.
  if (printed.outcome != TestPrint::kPrinted) {
    return ReplyError(res, 500, "Failed to print test order to specified printer", printed.details);
  }
  OrderedJson body;
  body["message"] = "Test order printed successfully to " + *path;
  body["order"] = ToJson(printed.order);
  body["printer"] = *path;
  body["success"] = true;
  ReplyJson(res, 200, body);
}

void NetworkInfoSpecific(const HttpRequest& req, HttpResponse& res) {
  auto path = ChosenPrinter(req, res);
  if (!path) return;
  if (auto st = PrintNetworkInfoToPrinter(*path); !st) {
    return ReplyError(res, 500, "Failed to print network info to specified printer", st.error().message);
  }
  ReplyJson(
      res, 200,
      Json{{"message", "Network information printed successfully to " + *path}, {"printer", *path}, {"success", true}});
}

void TestPhoto(const HttpRequest&, HttpResponse& res) {
  TestPrint printed = PrintTestPhoto();
  // Returns from each case that has its own reply; kFailed breaks out to the general 500 below the
  // switch.
  switch (printed.outcome) {
    case TestPrint::kPrinted:
      return ReplyJson(res, 200, Json{{"message", "Test photo printed successfully"}, {"success", true}});
    case TestPrint::kNoManifest:
      return ReplyError(res, 500, "Failed to get manifest", printed.details);
    // A missing product is answered with 400, not 500, and the details serve as the error text
    // itself.
    case TestPrint::kNoProduct:
      return ReplyError(res, 400, printed.details);
    case TestPrint::kFailed:
      break;
  }
  ReplyError(res, 500, "Failed to print test photo", printed.details);
}

}  // namespace

void SetupPrinterRoutes(HttpServer& server) {
  server.Get("/api/printers", ListPrinters);
  server.Post("/api/printers/test-specific", TestSpecific);
  server.Post("/api/printers/test-photo", TestPhoto);
  server.Post("/api/printers/network-info-specific", NetworkInfoSpecific);
}

}  // namespace pexa
