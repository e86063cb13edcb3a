#include "services/order_placement.h"

#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/log.h"
#include "platform/shutdown.h"
#include "services/config.h"
#include "services/photo_printer.h"
#include "services/print_status_upload.h"
#include "services/printer_linux.h"
#include "services/receipt.h"

namespace pexa {

OrderPrinters KioskPrinters(std::shared_ptr<PrinterStatusService> status) {
  return OrderPrinters{
      .receipt =
          [status](const Order& order, std::int64_t kiosk_number) {
            auto printed = PrintOrderReceipt(order, order.ProductID, kiosk_number);
            if (status) status->StartCheckAfterReceipt(order.ID);
            return printed;
          },
      .photo = [](const Order& order) { return PrintOrderPhoto(order, order.ProductID); },
  };
}

namespace {

void PrintAndLogReceipt(const Order& order, std::int64_t kiosk_number, const OrderPrinters& printers) {
  if (auto st = printers.receipt(order, kiosk_number); !st) {
    Logf("Info: Skipping receipt printing - {}", st.error().message);
  }
}

}  // namespace

void PrintOrder(const Order& order, std::int64_t kiosk_number, const OrderPrinters& printers) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // A stop request waits for the receipt, so the customer's paper comes out whole.
  auto hold = std::make_shared<ShutdownHold>();
  try {
    // The thread owns copies of everything it touches: it may outlive this call.
    std::thread([order, kiosk_number, printers, done, hold] {
      PrintAndLogReceipt(order, kiosk_number, printers);
      done->set_value();
    }).detach();
    if (finished.wait_for(printers.receipt_wait) == std::future_status::timeout) {
      Logf("Info: Receipt of order {} still printing after {:g} s; answering without it", order.ID,
           std::chrono::duration<double>(printers.receipt_wait).count());
    }
  } catch (const std::system_error& e) {
    // No thread to be had: print on this one, bounded by the printer's own limits.
    Logf("Order printing: no thread for the receipt of order {} ({}); printing it before the reply", order.ID,
         e.what());
    PrintAndLogReceipt(order, kiosk_number, printers);
  }
  if (auto st = printers.photo(order); !st) {
    Logf("Info: Skipping photo printing - {}", st.error().message);
  }
}

void StartOrderUpload(std::shared_ptr<OrderUploadService> uploader, const Order& order) {
  if (!uploader) return;
  // The thread keeps its own reference, so the service outlives the upload whatever happens to the
  // caller's reference meanwhile.
  try {
    std::thread([uploader, order] { uploader->TryUploadOrder(order); }).detach();
  } catch (const std::system_error& e) {
    // The order is stored and printed: its reply stands, and the next batch upload sends it.
    Logf("Order upload: could not start the upload of order {}: {}", order.ID, e.what());
  }
}

Result<Order> PlaceOrder(OrderService& store, const OrderRequest& request, const OrderPrinters& printers,
                         std::shared_ptr<OrderUploadService> uploader) {
  auto order = PEXA_TRY(store.CreateOrder(request.ProductID, request.CustomizedText, request.CustomerName));
  PrintOrder(order, ConfiguredKioskNumber(), printers);
  StartOrderUpload(std::move(uploader), order);
  return order;
}

Status DecodeValue(const Json& value, PrintOrderRequest& out) {
  if (!value.is_object()) return Fail("json: cannot decode " + JsonTypeName(value) + " into PrintOrderRequest");
  return FieldReader(value, "PrintOrderRequest")("order", out.order)("product", out.product)("kioskNumber",
                                                                                             out.kiosk_number)
      .ReadStatus();
}

OrderPrinters ReprintPrinters(const ProductForReceipt& product, std::shared_ptr<PrinterStatusService> status) {
  return OrderPrinters{
      .receipt = [product, status](const Order& order, std::int64_t kiosk_number) -> Status {
        auto printer = GetThermalPrinter(DeviceRoot());
        if (!printer) return Ok();
        if (auto st = PrintProductReceipt(order, product, kiosk_number, printer->Name); !st) {
          // A device that does not open means no receipt, as no printer does: nothing to log.
          if (st.error().code == kErrPrinterNotOpened) return Ok();
          Logf("Info: Failed to print receipt - {}", st.error().message);
        }
        if (status) status->StartCheckAfterReceipt(order.ID);
        return Ok();
      },
      .photo = [product](const Order& order) { return PrintOrderPhotoWithProduct(order, product); },
  };
}

void ReprintOrder(const Order& order, const ProductForReceipt& product, std::int64_t kiosk_number,
                  PrintStatusUploadService* reports, std::shared_ptr<PrinterStatusService> status) {
  PrintOrder(order, kiosk_number, ReprintPrinters(product, std::move(status)));
  if (reports != nullptr && kiosk_number > 0) reports->QueuePrintStatus(kiosk_number, order.ID);
}

}  // namespace pexa
