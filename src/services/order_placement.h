#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/error.h"
#include "platform/json.h"
#include "services/manifest.h"
#include "services/order_upload.h"
#include "services/orders.h"
#include "services/printer_status.h"

namespace pexa {

// How long an order's reply waits for its receipt. A printer slower than this (stalled, or busy with
// another job) finishes the receipt after the reply, within its own limits.
inline constexpr std::chrono::milliseconds kReceiptReplyWait{4000};

// The printers an order goes to. Either may fail; printing never fails an order.
struct OrderPrinters {
  // The receipt, its reference made with the given kiosk number.
  std::function<Status(const Order& order, std::int64_t kiosk_number)> receipt;
  std::function<Status(const Order& order)> photo;
  std::chrono::milliseconds receipt_wait = kReceiptReplyWait;
};

// The kiosk's own printers: the receipt on the default thermal printer, the photo on the photo queue.
// With a status service, each receipt is followed by a status request on its own thread.
OrderPrinters KioskPrinters(std::shared_ptr<PrinterStatusService> status = nullptr);

// Prints the order's receipt, then its photo; a failure is logged and skipped. The receipt runs on a
// thread of its own and is waited for at most printers.receipt_wait.
void PrintOrder(const Order& order, std::int64_t kiosk_number, const OrderPrinters& printers);

// Uploads a just-stored order on a thread of its own and returns at once; nothing without an
// uploader. When no thread can be had, that is logged and the batch upload sends the order later.
void StartOrderUpload(std::shared_ptr<OrderUploadService> uploader, const Order& order);

// Stores a validated request as an order, prints it with the configured kiosk number and starts
// its immediate upload. Only storing can fail.
Result<Order> PlaceOrder(OrderService& store, const OrderRequest& request, const OrderPrinters& printers,
                         std::shared_ptr<OrderUploadService> uploader);

// The body of POST /api/print-order: another kiosk's order with its product.
struct PrintOrderRequest {
  std::optional<Order> order;                // required
  std::optional<ProductForReceipt> product;  // required
  std::int64_t kiosk_number = 0;             // the order kiosk the order belongs to; 0 when absent
};

Status DecodeValue(const Json& value, PrintOrderRequest& out);

class PrintStatusUploadService;

// The print kiosk's printers for another kiosk's order: the request's product, not this kiosk's
// catalogue view, goes on paper. No receipt printer just means no receipt.
// With a status service, each receipt is followed by a status request on its own thread.
OrderPrinters ReprintPrinters(const ProductForReceipt& product, std::shared_ptr<PrinterStatusService> status = nullptr);

// Prints another kiosk's order and queues its print report (kiosk numbers above 0 only).
void ReprintOrder(const Order& order, const ProductForReceipt& product, std::int64_t kiosk_number,
                  PrintStatusUploadService* reports, std::shared_ptr<PrinterStatusService> status = nullptr);

}  // namespace pexa
