#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "admin_sim.h"
#include "barcode_reader.h"
#include "escpos_parser.h"
#include "fake_tools.h"
#include "kiosk_process.h"
#include "lan.h"
#include "platform/json.h"
#include "test_support.h"

namespace pexa::testing {
namespace {

namespace fs = std::filesystem;
namespace er = escpos_reader;
using namespace std::chrono_literals;

// A kiosk program on a host of the LAN, called over that host's own loopback (as its browser does).
class LanKiosk {
 public:
  LanKiosk(Lan& lan, const LanHost& host, const std::string& dir, const std::map<std::string, std::string>& env)
      : lan_(lan), host_(host) {
    process_ = std::make_unique<KioskProcess>(KioskProcess::Options{
        .env = env, .listen = ":8080", .workdir = dir, .wait_ready = false, .wrapper = Lan::Wrapper(host)});
  }
  HttpReply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    HttpReply reply;
    lan_.RunOn(host_, [&] {
      reply = HttpCall("127.0.0.1", 8080, method, path, body, {{"Content-Type", "application/json"}});
    });
    return reply;
  }
  Json CallJson(const std::string& method, const std::string& path, const std::string& body = "") {
    return ParseJson(Call(method, path, body).body).value_or(Json());
  }
  bool WaitHealthy() {
    return Eventually([&] { return Call("GET", "/api/health").status == 200; }, 90s);
  }
  std::string Log() { return process_->Process().Stdout(); }

 private:
  Lan& lan_;
  const LanHost& host_;
  std::unique_ptr<KioskProcess> process_;
};

void Enrol(const std::string& dir, const AdminSim& sim, const std::string& key, const char* type, int number) {
  WriteTextFile(dir + "/resources/config.json",
                DumpPretty(OrderedJson{{"apiKey", key},
                                       {"siteId", sim.Site()},
                                       {"baseUrl", sim.BaseUrl()},
                                       {"kioskType", type},
                                       {"kioskNumber", number}}),
                0600);
}

// An order kiosk, a print kiosk and the admin service on three hosts of one LAN: an order placed on
// the order kiosk is looked up over the LAN, printed with the order kiosk's number and reported;
// when the order kiosk drops off the network the admin service answers instead.
TEST(PrintKioskE2E, ThreeHostsLookupPrintReportAndFallBack) {
  Lan lan;
  const LanHost& order_host = lan.AddHost(2);
  const LanHost& print_host = lan.AddHost(3);
  const LanHost& admin_host = lan.AddHost(4);

  AdminSim::Options sim_options;
  sim_options.host = admin_host.ip;
  sim_options.wrapper = Lan::Wrapper(admin_host);
  AdminSim sim(sim_options);
  ASSERT_TRUE(sim.Ready());
  const std::string order_url = "http://" + order_host.ip + ":8080";
  sim.SetOrderKiosks(Json::array({{{"kioskNumber", 1}, {"address", order_url}}}));
  sim.AddKiosk("print-kiosk-key", 5, "print");
  std::string product_id = sim.Manifest()["products"][0]["id"].get<std::string>();

  // Neither kiosk has a photo printer.
  FakeTools tools;
  tools.AddOutput("lpstat", "", 1);

  TempDir workdir("pexa-print-kiosk");
  const std::string& dir = workdir.Path();
  std::string capture = dir + "/print-devroot/dev/usb/lp0";
  WriteTextFile(capture, "");
  Enrol(dir + "/order", sim, sim.ApiKey(), "order", 1);
  Enrol(dir + "/print", sim, "print-kiosk-key", "print", 5);
  std::map<std::string, std::string> env = tools.Env();
  env["PEXA_SYNC_ON_STARTUP"] = "true";
  {
    LanKiosk order_kiosk(lan, order_host, dir + "/order", env);
    ASSERT_TRUE(order_kiosk.WaitHealthy()) << order_kiosk.Log();
    auto placed = order_kiosk.CallJson(
        "POST", "/api/process-order",
        DumpCompact(
            Json{{"product_id", product_id}, {"customized_text", {"Happy Birthday"}}, {"customer_name", "Anna"}}));
    ASSERT_EQ(placed["order_id"], 1) << placed << order_kiosk.Log();
    ASSERT_TRUE(Eventually([&] { return sim.Orders()["orders"].size() == 1; }, 60s));

    env["PEXA_DEVICE_ROOT"] = dir + "/print-devroot";
    LanKiosk print_kiosk(lan, print_host, dir + "/print", env);
    ASSERT_TRUE(print_kiosk.WaitHealthy()) << print_kiosk.Log();

    // The first probe finds the order kiosk on the print kiosk's own subnet.
    const Json online =
        Json::array({{{"kioskNumber", 1}, {"address", order_url}, {"online", true}, {"sameSubnet", true}}});
    ASSERT_TRUE(Eventually([&] { return print_kiosk.CallJson("GET", "/api/kiosks") == online; }, 60s))
        << print_kiosk.CallJson("GET", "/api/kiosks") << print_kiosk.Log();

    // Looked up directly: the admin service is not asked.
    sim.ClearRequests();
    auto found = print_kiosk.CallJson("GET", "/api/lookup-order?kiosk=1&order=1");
    ASSERT_TRUE(found.contains("order")) << found << print_kiosk.Log();
    EXPECT_EQ(found["order"]["customer_name"], "Anna");
    EXPECT_EQ(found["order"]["customized_text"], Json{"Happy Birthday"});
    EXPECT_EQ(found["product"]["id"], product_id);
    EXPECT_FALSE(found["product"].contains("sku"));
    EXPECT_TRUE(sim.Requests("order").empty());
    EXPECT_NE(order_kiosk.Log().find("/api/orders/1"), std::string::npos) << order_kiosk.Log();

    // Printed with the order kiosk's number in the reference, read back from the receipt's code.
    auto printed = print_kiosk.CallJson(
        "POST", "/api/print-order",
        DumpCompact(Json{{"order", found["order"]}, {"product", found["product"]}, {"kioskNumber", 1}}));
    EXPECT_EQ(printed, (Json{{"message", "Order printed successfully"}, {"success", true}}));
    auto rasters = er::Rasters(er::Parse(ReadTextFile(capture)));
    ASSERT_GE(rasters.size(), 1u) << print_kiosk.Log();
    auto reference = ReadBarcodeImage(er::RasterImage(rasters[0]));
    EXPECT_EQ(reference.text, "01-0001");

    // The report is queued and flushed to the admin service.
    EXPECT_EQ(print_kiosk.CallJson("GET", "/api/print-status/queue"), (Json{{"pending", 1}}));
    EXPECT_EQ(print_kiosk.CallJson("POST", "/api/print-status/flush", "{}"),
              (Json{{"failed", 0}, {"sent", 1}, {"success", true}}));
    Json reports = sim.PrintStatuses();
    ASSERT_EQ(reports.size(), 1u) << reports;
    EXPECT_EQ(reports[0]["kioskNumber"], 1);
    EXPECT_EQ(reports[0]["kioskOrderId"], 1);
    EXPECT_EQ(reports[0]["reportedBy"], 5);
    EXPECT_FALSE(fs::exists(dir + "/print/resources/print-status-queue.json"));

    // The order kiosk's access guard lets the print kiosk reach its health and single-order routes only.
    lan.RunOn(print_host, [&] {
      EXPECT_EQ(HttpCall(order_host.ip, 8080, "GET", "/api/health").status, 200);
      EXPECT_EQ(HttpCall(order_host.ip, 8080, "GET", "/api/orders/1").status, 200);
      EXPECT_EQ(HttpCall(order_host.ip, 8080, "GET", "/api/orders").status, 403);
      EXPECT_EQ(HttpCall(order_host.ip, 8080, "GET", "/api/kiosks").status, 403);
      EXPECT_EQ(HttpCall(order_host.ip, 8080, "GET", "/api/lookup-order?kiosk=1&order=1").status, 403);
      EXPECT_EQ(HttpCall(order_host.ip, 8080, "POST", "/api/process-order", "{}").status, 403);
    });

    // The order kiosk loses its link: within one probe period it is listed offline, and the same
    // lookup is answered by the admin service without trying the kiosk.
    lan.SetLink(order_host, false);
    const Json offline =
        Json::array({{{"kioskNumber", 1}, {"address", order_url}, {"online", false}, {"sameSubnet", true}}});
    ASSERT_TRUE(Eventually([&] { return print_kiosk.CallJson("GET", "/api/kiosks") == offline; }, 40s))
        << print_kiosk.CallJson("GET", "/api/kiosks");
    auto fallback = print_kiosk.CallJson("GET", "/api/lookup-order?kiosk=1&order=1");
    ASSERT_TRUE(fallback.contains("order")) << fallback;
    EXPECT_EQ(fallback["order"]["id"], 1);
    EXPECT_EQ(fallback["order"]["customer_name"], "Anna");
    EXPECT_NE(fallback["order"]["created_at"], "0001-01-01T00:00:00Z");
    EXPECT_EQ(sim.Requests("order").size(), 1u);
    std::string log = print_kiosk.Log();
    EXPECT_NE(log.find("Order lookup: resolved order 1 from kiosk 1 via admin fallback"), std::string::npos) << log;
    EXPECT_EQ(log.find("Order lookup: direct request to kiosk 1 failed"), std::string::npos) << log;

    // With the admin service refusing too, the lookup answers 503.
    sim.AddFault({.route = "order", .status = 500});
    auto refused = print_kiosk.Call("GET", "/api/lookup-order?kiosk=1&order=1");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(ParseJson(refused.body).value_or(Json()),
              (Json{{"error", "kiosk 1 is unreachable and admin lookup failed: admin returned status 500"},
                    {"adminNotFound", false}}));
  }
}

}  // namespace
}  // namespace pexa::testing
