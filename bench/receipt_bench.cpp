// Time to produce a whole order receipt (collection message, artwork code, order lines, EAN till
// barcode, logo, cut) into a capture file, set against the time the printer needs to print it:
// a thermal head at 250 mm/s with 8 dots per mm moves 2000 dot rows a second.
//
// Paper length counts every raster row, and every line feed as one text line: 30 dots (the
// printer's default line spacing) or 54 dots for a line in double-height text.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "../tools/receipt-render/escpos_parser.h"
#include "platform/files.h"
#include "services/receipt.h"

namespace pexa {
namespace {

constexpr double kDotsPerSecond = 250.0 * 8.0;

double PaperDots(const std::string& stream) {
  namespace er = escpos_reader;
  double dots = 0;
  bool large = false, line_large = false;
  for (const auto& item : er::Parse(stream)) {
    switch (item.kind) {
      case er::Kind::kRaster:
        dots += item.rows;
        break;
      case er::Kind::kPrintMode:
        large = (item.value & 0x10) != 0;
        break;
      case er::Kind::kText:
        line_large = line_large || large;
        break;
      case er::Kind::kLineFeed:
        dots += line_large ? 54 : 30;
        line_large = false;
        break;
      default:
        break;
    }
  }
  return dots;
}

void BM_Receipt(benchmark::State& state, const std::string& barcode_type) {
  std::string dir = (std::filesystem::temp_directory_path() / "receipt-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  std::string capture = dir + "/lp0";
  ProductForReceipt product;
  product.ID = "aaaaaaaa-0000-0000-0000-000000000001";
  product.Name = "Mugs";
  product.Sku = "MUG-01";
  product.Ean = "5901234123457";
  Order order;
  order.ID = 1234;
  const std::string message = "Please collect your order from the counter";

  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto printer = NewThermalPrinter(capture);
    if (!printer) {
      state.SkipWithError(printer.error().message.c_str());
      break;
    }
    // Empty logo setting: the embedded logo is decoded for every receipt, as in service.
    auto st = PrintReceipt(*printer, order, product, 3, barcode_type, message, "");
    (void)printer->Close();
    if (!st) {
      state.SkipWithError(st.error().message.c_str());
      break;
    }
  }
  double per_receipt = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                       static_cast<double>(state.iterations());

  auto stream = ReadFile(capture);
  std::filesystem::remove_all(dir);
  if (!stream) return;
  double dots = PaperDots(*stream);
  double print_seconds = dots / kDotsPerSecond;
  state.counters["bytes"] = static_cast<double>(stream->size());
  state.counters["paper_mm"] = dots / 8.0;
  state.counters["print_ms"] = print_seconds * 1000.0;
  state.counters["program_ms"] = per_receipt * 1000.0;
  state.counters["program_pct_of_print"] = 100.0 * per_receipt / print_seconds;
}

BENCHMARK_CAPTURE(BM_Receipt, qr, std::string("qr"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Receipt, code128, std::string("code128"))->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pexa

BENCHMARK_MAIN();
