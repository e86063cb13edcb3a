/*
 * Prints an order's photo through the commands lpstat and lp. Both routes first ask whether the
 * queue is there and succeed quietly without it, then check the product's picture and region and
 * go through CompositeAndPrint, which makes a temporary file, submits it and deletes it. They
 * differ in strictness: the route that looks the product up reports a missing picture or region as
 * an error, while the one handed a product treats that as nothing to print.
 */
#include "services/photo_printer.h"

#include <vector>

#include <unistd.h>

#include "platform/log.h"
#include "platform/process.h"
#include "platform/text.h"
#include "services/manifest.h"
#include "services/photo_compositor.h"

namespace pexa {
namespace {

// Composites and prints; the file goes as soon as lp has returned, since the spooler keeps its
// own copy of the job.
Status CompositeAndPrint(const Order& order, const std::string& image, const Region& region, bool wrap_print_error) {
  auto path = CompositeProductImage(image, region, PhotoText(order), PhotoColour(region));
  if (!path) return Wrap("failed to composite image", path.error());
  Status printed = printPhoto(*path);
  (void)::unlink(path->c_str());
  // Compositing errors are wrapped for both routes; this flag decides about print errors alone.
  if (!printed && wrap_print_error) return Wrap("failed to print photo", printed.error());
  return printed;
}

}  // namespace

bool isPhotoPrinterAvailable() {
  ProcessOptions options;
  options.combine_output = true;
  auto result = RunProcess({"lpstat", "-p", std::string(kPhotoQueue)}, options);
  return result && result->output.find(kPhotoQueue) != std::string::npos;
}

Status printPhoto(const std::string& path) {
  ProcessOptions options;
  options.combine_output = true;
  std::string output;
  auto result =
      RunProcess({"lp", "-d", std::string(kPhotoQueue), "-o", "PageSize=w288h432", "-o", "StpImageType=Photo", path},
                 options, &output);
  // On failure result holds just the error, so the command's text comes from the separate output
  // string.
  if (!result) return Failf("lp command failed: {}, output: {}", result.error().message, output);
  Logf("Photo print job submitted: {}", Trim(result->output));
  return Ok();
}

std::string PhotoText(const Order& order) {
  // Only the first line counts: a list of "" and "Hello" falls back to the customer's name. If
  // that is empty too, CompositeProductImage refuses the job.
  if (order.CustomizedText && !order.CustomizedText->empty() && !order.CustomizedText->front().empty()) {
    return order.CustomizedText->front();
  }
  return order.CustomerName;
}

std::string PhotoColour(const Region& region) { return region.Color.empty() ? "#000000" : region.Color; }

Status PrintOrderPhotoWith(const Order& order, const std::string& product_id, const ProductLookup& lookup) {
  // Asked before the lookup, so a kiosk without the queue never fails over product details.
  if (!isPhotoPrinterAvailable()) return Ok();
  auto product = lookup(product_id);
  if (!product) return Wrap("failed to get product details", product.error());
  if (product->ProductImage.empty()) return Fail("product has no image");
  if (!product->ConfigureRegion || product->ConfigureRegion->Width == 0) return Fail("product has no configure region");
  return CompositeAndPrint(order, product->ProductImage, *product->ConfigureRegion, true);
}

Status PrintOrderPhoto(const Order& order, const std::string& product_id) {
  return PrintOrderPhotoWith(order, product_id, GetProductDetails);
}

Status PrintOrderPhotoWithProduct(const Order& order, const ProductForReceipt& product) {
  if (!isPhotoPrinterAvailable()) return Ok();
  if (product.ProductImage.empty() || !product.ConfigureRegion || product.ConfigureRegion->Width == 0) return Ok();
  return CompositeAndPrint(order, product.ProductImage, *product.ConfigureRegion, false);
}

}  // namespace pexa
