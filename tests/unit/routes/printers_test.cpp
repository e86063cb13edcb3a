/*
 * Sends HTTP requests to the printer routes and checks both the reply and what reached the
 * printer. Thermal output lands in an ordinary file under a temporary device root, which the tests
 * read back as text or decode as raster images. Photo printing is observed through scripted lpstat
 * and lp tools whose calls are recorded. The device root and the tool answers have to be in place
 * before the request that depends on them.
 */
#include "routes/printers.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "barcode_reader.h"
#include "escpos_parser.h"
#include "fake_tools.h"
#include "local_server.h"
#include "netns.h"
#include "platform/image.h"
#include "services/config.h"
#include "test_catalogue.h"
#include "test_support.h"

namespace pexa {
namespace {

namespace fs = std::filesystem;
namespace er = escpos_reader;
using testing::ReadTextFile;
using testing::WriteTextFile;

// The printer routes on a real server, with a device root where a regular file stands in for a
// receipt printer and captures what it is sent, and fake spooler tools.
class PrinterRoutesTest : public ::testing::Test {
 protected:
  // With lpstat answering nothing and exit code 1, each test starts without a photo queue;
  // TestPhoto later scripts a queue over this.
  void SetUp() override {
    fs::create_directories(devroot_ + "/dev/usb");
    tools_.AddOutput("lpstat", "", 1);  // no photo queue
    SetupPrinterRoutes(server_.Server());
    server_.Start();
  }
  // Keeps the raw text in body_ besides the parsed JSON, because some tests compare the reply byte
  // for byte, key order included. A body that does not parse comes back as JSON null.
  std::pair<int, Json> Call(const std::string& method, const std::string& path) {
    auto r = testing::HttpCall("127.0.0.1", server_.Port(), method, path);
    body_ = r.body;
    auto parsed = ParseJson(r.body);
    return {r.status, parsed ? *parsed : Json()};
  }
  // Creating the empty file is what makes the printer detectable. Any earlier content is
  // overwritten, so what a test reads back was written after this call.
  std::string AddPrinter() {
    WriteTextFile(printer_, "");
    return printer_;
  }

  // The order of these members matters: devroot_ is built from dir_, printer_ from devroot_, and
  // the environment variable from devroot_. The server is declared after them, so it is destroyed
  // before the directory and the variable it relies on.
  testing::TempWorkDir dir_;
  std::string devroot_ = dir_.Path() + "/devroot";
  std::string printer_ = devroot_ + "/dev/usb/lp0";
  testing::ScopedEnv device_root_{"PEXA_DEVICE_ROOT", devroot_.c_str()};
  testing::FakeTools tools_;
  testing::LocalServer server_;
  std::string body_;
};

TEST_F(PrinterRoutesTest, ListWithoutAndWithAPrinter) {
  EXPECT_EQ(Call("GET", "/api/printers").first, 200);
  // With no printers the list is null, not an empty array, and clients see exactly this text.
  EXPECT_EQ(body_, R"({"count":0,"printers":null})");
  AddPrinter();
  auto [status, body] = Call("GET", "/api/printers");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body_, R"({"count":1,"printers":[{"name":")" + printer_ +
                       R"(","type":"thermal","status":"ready",)"
                       R"("description":"USB Thermal Printer","uri":")" +
                       printer_ + R"("}]})");
}

TEST_F(PrinterRoutesTest, OnlyADetectedPrinterIsOpened) {
  AddPrinter();
  WriteTextFile(kManifestPath, testing::kTestCatalogue);
  std::string outside = dir_.Path() + "/elsewhere.bin";
  // Four paths that must be refused: a file outside the device root, a device that does not exist,
  // a spelling with ".." that resolves to the real printer, and the real name without the device
  // root. The third shows that the path must match a detected printer as listed, not merely lead
  // to it.
  const std::string refused[] = {outside, devroot_ + "/dev/usb/lp1", devroot_ + "/dev/usb/../usb/lp0", "/dev/usb/lp0"};
  for (const char* route : {"/api/printers/test-specific", "/api/printers/network-info-specific"}) {
    EXPECT_EQ(Call("POST", route), (std::pair<int, Json>{400, Json{{"error", "Printer device path is required"}}}));
    // An empty parameter is refused just like a missing one.
    EXPECT_EQ(Call("POST", std::string(route) + "?printer=").first, 400);
    for (const auto& path : refused) {
      auto [status, body] = Call("POST", std::string(route) + "?printer=" + path);
      EXPECT_EQ(status, 400) << path;
      EXPECT_TRUE(body["error"].is_string()) << body_;
    }
  }
  // Opening a refused path for writing could have created it, so the files must still be absent.
  // The catalogue is present, which rules out a missing manifest as the reason that nothing was
  // printed.
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(devroot_ + "/dev/usb/lp1"));
  EXPECT_EQ(ReadTextFile(printer_), "");
}

TEST_F(PrinterRoutesTest, TestReceiptCarriesTheTestOrderReference) {
  AddPrinter();
  WriteTextFile(kManifestPath, testing::kTestCatalogue);
  // The kiosk number 3 becomes the first part of the barcode checked below.
  WriteTextFile(kConfigPath, R"({"apiKey": "k", "siteId": "s", "kioskType": "order", "kioskNumber": 3})", 0600);
  auto [status, body] = Call("POST", "/api/printers/test-specific?printer=" + printer_);
  ASSERT_EQ(status, 200) << body_;
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body["message"], "Test order printed successfully to " + printer_);
  EXPECT_EQ(body["printer"], printer_);
  EXPECT_EQ(body["order"]["id"], 12345);
  EXPECT_EQ(body["order"]["product_id"], "22222222-2222-2222-2222-222222222222");
  EXPECT_EQ(body["order"]["customized_text"], (Json{"Test Customization Line 1", "Test Customization Line 2"}));
  EXPECT_FALSE(body["order"].contains("customer_name"));  // empty

  // The captured bytes are parsed as printer commands and the first raster image is read as a
  // barcode. Kiosk number 3, padded to two digits, and order id 12345 give "03-12345".
  auto rasters = er::Rasters(er::Parse(ReadTextFile(printer_)));
  ASSERT_FALSE(rasters.empty());
  auto code = testing::ReadBarcodeImage(er::RasterImage(rasters[0]));
  EXPECT_EQ(code.format, "Code128");
  EXPECT_EQ(code.text, "03-12345");
  EXPECT_NE(ReadTextFile(printer_).find("SKU: CARD-01\n"), std::string::npos);
}

TEST_F(PrinterRoutesTest, TestReceiptFailures) {
  AddPrinter();
  std::string route = "/api/printers/test-specific?printer=" + printer_;
  // No manifest has been written yet, so the route fails before it can look up a product.
  auto [status, body] = Call("POST", route);
  EXPECT_EQ(status, 500);
  EXPECT_EQ(body["error"], "Failed to get manifest");
  EXPECT_TRUE(body["details"].is_string());

  // A readable manifest without products gets further and fails at the product lookup, with a
  // different error. The printer file stays empty after both failures, so nothing is sent until
  // the product is known.
  WriteTextFile(kManifestPath, R"({"version": "v1", "categories": [], "products": []})");
  EXPECT_EQ(
      Call("POST", route),
      (std::pair<int, Json>{500, Json{{"error", "Failed to print test order to specified printer"},
                                      {"details", "failed to get product details: product not found with ID: 1"}}}));
  EXPECT_EQ(ReadTextFile(printer_), "");
}

TEST_F(PrinterRoutesTest, NetworkInformationOnTheChosenPrinter) {
  AddPrinter();
  // The printout's status check reaches for 8.8.8.8, so this server runs in a private network.
  testing::RunInPrivateNetwork([&] {
    // The fixture's server was started outside the private network, so a second one is set up
    // inside it.
    testing::LocalServer server;
    SetupPrinterRoutes(server.Server());
    server.Start();
    auto r = testing::HttpCall("127.0.0.1", server.Port(), "POST",
                               "/api/printers/network-info-specific?printer=" + printer_);
    body_ = r.body;
    // A failed ASSERT only leaves this lambda; the checks on the printed text below still run.
    ASSERT_EQ(r.status, 200) << body_;
    EXPECT_EQ(body_, R"({"message":"Network information printed successfully to )" + printer_ + R"(","printer":")" +
                         printer_ + R"(","success":true})");
  });
  std::string printed = ReadTextFile(printer_);
  EXPECT_NE(printed.find("NETWORK CONFIGURATION\n"), std::string::npos);
  EXPECT_NE(printed.find("Internet: Disconnected\n"), std::string::npos);
}

TEST_F(PrinterRoutesTest, TestPhoto) {
  using Reply = std::pair<int, Json>;
  auto [status, body] = Call("POST", "/api/printers/test-photo");
  EXPECT_EQ(status, 500);
  EXPECT_EQ(body["error"], "Failed to get manifest");

  // Neither product qualifies: the first names an image but its region is 0 wide, the second has a
  // 10 by 10 region but no image. That is answered with 400, unlike the missing manifest's 500.
  WriteTextFile(kManifestPath, R"({"version": "v1", "products": [
    {"id": "22222222-2222-2222-2222-222222222222", "productImage": "images/mug.png",
     "configureRegion": {"x": 0, "y": 0, "width": 0, "height": 10}},
    {"id": "33333333-3333-3333-3333-333333333333", "configureRegion": {"x": 0, "y": 0, "width": 10, "height": 10}}]})");
  EXPECT_EQ(Call("POST", "/api/printers/test-photo"),
            (Reply{400, Json{{"error", "No products with images found in manifest"}}}));

  // Without the photo queue nothing is printed, and the route still reports success.
  WriteTextFile(kManifestPath, testing::kTestCatalogue);
  auto png = EncodePNG(Image::Filled(300, 200, 250, 250, 250));
  ASSERT_TRUE(png);
  // The catalogue's image has to exist on disk before the route can print it.
  WriteTextFile("resources/images/mug.png", *png);
  Reply ok{200, Json{{"message", "Test photo printed successfully"}, {"success", true}}};
  EXPECT_EQ(Call("POST", "/api/printers/test-photo"), ok);
  EXPECT_TRUE(tools_.Calls("lp").empty());

  // With the queue, the mug's picture goes to it.
  tools_.AddOutput("lpstat", "printer CitizenCX02 is idle.  enabled since today\n");
  tools_.AddOutput("lp", "request id is CitizenCX02-1 (1 file(s))\n");
  EXPECT_EQ(Call("POST", "/api/printers/test-photo"), ok);
  // Exactly one lp call in the whole test so far; the assertion also guards the index below.
  ASSERT_EQ(tools_.Calls("lp").size(), 1u);
  auto args = tools_.Calls("lp")[0].args;
  EXPECT_NE(std::find(args.begin(), args.end(), "CitizenCX02"), args.end());

  // The queue is still there but lp exits with 1, and this time the failure must reach the client.
  tools_.AddOutput("lp", "lp: Error - unable to queue\n", 1);
  std::tie(status, body) = Call("POST", "/api/printers/test-photo");
  EXPECT_EQ(status, 500);
  EXPECT_EQ(body["error"], "Failed to print test photo");
}

}  // namespace
}  // namespace pexa
