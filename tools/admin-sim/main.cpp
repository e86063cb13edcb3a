// pexa-admin-sim: a local stand-in for the remote admin service, for demos and tests.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/http_server.h"
#include "platform/log.h"
#include "simulator.h"

namespace {

// The defaults quoted here are plain text. Those in force are the initialisers of the option
// structs, such as approve_after in SimOptions, so a changed default has to be edited in both
// places.
constexpr const char* kUsage = R"(usage: pexa-admin-sim [options]
  --listen HOST:PORT     address to serve on (default 127.0.0.1:9090; port 0 picks a free one)
  --data DIR             where the demo catalogue's files are generated (default admin-sim-data)
  --site ID              the site served (default demo-site)
  --api-key KEY          API key of order kiosk 1 (default sim-demo-key)
  --public-url URL       base of the asset download URLs (default http://HOST:PORT)
  --approve-after N      approve a pairing request at its Nth status poll; 0: only by control (default 2)
  --approve-type TYPE    kiosk type given on approval (default order)
  --expire-after SECONDS a pending pairing request lapses after this long (default 900)
  --order-kiosk N=URL    an entry of the site's order-kiosk list (repeatable; default 1=http://127.0.0.1:8080)
  --product-size WxH     size of the product pictures (default 600x900)
  --video FILE           publish FILE as videos/welcome.mp4
Control interface and routes: tools/admin-sim/README.md
)";

// An empty error means help was asked for: the text goes to stdout and the exit code is 0.
// Otherwise it follows the error on stderr with code 2, which stays distinct from the 1 that main
// returns when start-up or serving fails.
int Usage(const std::string& error) {
  if (!error.empty()) std::fprintf(stderr, "pexa-admin-sim: %s\n", error.c_str());
  std::fputs(kUsage, error.empty() ? stdout : stderr);
  return error.empty() ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  adminsim::SimOptions options;
  // Lets the first --order-kiosk drop the built-in list while later ones append: 2=A followed by
  // 3=B leaves kiosks 2 and 3, without the default entry 1.
  bool custom_kiosks = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") return Usage("");
    // Past the help flags an argument needs a value, which the ++i below consumes whatever it
    // looks like, so "--site --help" names a site.
    if (i + 1 >= argc) return Usage("missing value for " + arg);
    std::string value = argv[++i];
    try {
      if (arg == "--listen") {
        options.listen = value;
      } else if (arg == "--data") {
        options.data_dir = value;
      } else if (arg == "--site") {
        options.site = value;
      } else if (arg == "--api-key") {
        options.api_key = value;
      } else if (arg == "--public-url") {
        options.public_url = value;
      } else if (arg == "--approve-after") {
        options.approve_after = std::stoi(value);
      } else if (arg == "--approve-type") {
        options.approve_type = value;
      } else if (arg == "--expire-after") {
        options.expire_after_s = std::stoi(value);
      } else if (arg == "--order-kiosk") {
        // Splits at the first '=', so further ones stay in the URL: "2=URL?a=b" gives 2 and
        // "URL?a=b".
        auto eq = value.find('=');
        if (eq == std::string::npos) return Usage("--order-kiosk wants N=URL");
        if (!custom_kiosks) options.order_kiosks.clear();
        custom_kiosks = true;
        options.order_kiosks.emplace_back(std::stoi(value.substr(0, eq)), value.substr(eq + 1));
      } else if (arg == "--product-size") {
        // For "600x900" the x is at index 3, giving width 600 and height 900. A number std::stoi
        // cannot read throws and ends in the catch below.
        auto x = value.find('x');
        if (x == std::string::npos) return Usage("--product-size wants WxH");
        options.demo.product_width = std::stoi(value.substr(0, x));
        options.demo.product_height = std::stoi(value.substr(x + 1));
        if (options.demo.product_width < 50 || options.demo.product_height < 50) return Usage("product size too small");
      } else if (arg == "--video") {
        options.demo.video_file = value;
      } else {
        return Usage("unknown option " + arg);
      }
    } catch (const std::exception&) {
      return Usage("bad value for " + arg + ": " + value);
    }
  }
  if (options.site.empty() || options.api_key.empty()) return Usage("site and API key must not be empty");

  pexa::HttpServer server;
  // Binding comes before the simulator is initialised because the download URLs need the real
  // port, which for port 0 exists only once the socket is bound.
  if (auto st = server.Bind(options.listen); !st) {
    pexa::StdLog("pexa-admin-sim: " + st.error().message);
    return 1;
  }
  auto address = pexa::ParseListenAddress(options.listen);
  std::string host = address->host;
  // A wildcard host can be listened on but is no destination for a client, so the URL uses
  // loopback instead. This comparison needs the bare host and therefore precedes the bracketing.
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  // A colon marks an IPv6 literal, which a URL needs in brackets to keep its colons apart from the
  // port's.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string url = fmt::format("http://{}:{}", host, server.Port());

  adminsim::Simulator sim(options);
  // Init fills the manifest and the kiosk table before Serve starts, so the first request already
  // finds complete state.
  if (auto st = sim.Init(url); !st) {
    pexa::StdLog("pexa-admin-sim: " + st.error().message);
    return 1;
  }
  sim.RegisterRoutes(server);
  pexa::Logf("pexa-admin-sim listening on {} (site {}, API key {}, data {})", url, options.site, options.api_key,
             options.data_dir);
  if (auto st = server.Serve(); !st) {
    pexa::StdLog("pexa-admin-sim: " + st.error().message);
    return 1;
  }
  return 0;
}
