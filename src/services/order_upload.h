#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/time.h"
#include "services/config.h"
#include "services/orders.h"

namespace pexa {

inline constexpr const char* kOrderUploadStatePath = "resources/order-upload-state.json";

// Progress of the upload: every order above LastUploadedID is still to be sent.
struct OrderUploadState {
  std::int64_t LastUploadedID = 0;
  Timestamp LastUploadTime = ZeroTime();

  // Orders go up in ID order, so every order at or below the mark has been received.
  bool HasUploaded(std::int64_t order_id) const { return order_id <= LastUploadedID; }
};

OrderedJson ToJson(const OrderUploadState& state);
// Lenient: what decodes is kept, everything else stays 0 and the zero time.
OrderUploadState ReadOrderUploadState(std::string_view text);

// One order as the admin service receives it.
struct OrderUploadItem {
  std::int64_t KioskOrderID = 0;
  std::string ProductID;
  std::optional<std::vector<std::string>> CustomizedText;  // null when missing
  std::string CustomerName;                                // left out when empty
  std::string CreatedAt;                                   // UTC, whole seconds, "Z"
};

OrderedJson ToJson(const OrderUploadItem& item);
// The compact body {"orders": [...]}.
std::string EncodeOrderUploadRequest(const std::vector<OrderUploadItem>& items);

struct OrderUploadResponse {
  std::int64_t Received = 0;
  std::int64_t Duplicates = 0;
};

Status DecodeValue(const Json& value, OrderUploadResponse& out);

// Sends the kiosk's orders to the admin service: each new order at once (TryUploadOrder) and, every
// few minutes or on request, every order above the uploaded mark in one batch.
class OrderUploadService {
 public:
  OrderUploadService(SyncConfig config, std::string state_path, std::string db_path);

  // Sends every order above the mark in one request and raises the mark to the highest one sent.
  // With a deadline, neither the wait for a running batch nor the exchange goes past it.
  Result<OrderUploadResponse> UploadPendingOrders(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // Sends one just-stored order, with the unsent ones between the mark and it; logs the outcome.
  // Callers run it on a thread of their own.
  void TryUploadOrder(const Order& order);
  // The state as the file holds it now.
  OrderUploadState GetState();

  const SyncConfig& Config() const { return config_; }

 private:
  // The stored orders with mark < ID <= up_to, by ID.
  Result<std::vector<OrderUploadItem>> PendingOrders(std::int64_t mark, std::int64_t up_to);
  Result<OrderUploadResponse> PostBatch(const std::vector<OrderUploadItem>& items,
                                        std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
  // Records `id` as uploaded. With sent_from (every order above it up to id was sent) the mark
  // moves only from sent_from or above, so it never jumps over an order still in flight or
  // failed; without, it moves to id unless it is already higher. Returns whether it wrote.
  bool RaiseMark(std::int64_t id, std::optional<std::int64_t> sent_from);
  void WriteState(const OrderUploadState& state);

  const SyncConfig config_;
  HttpClient client_;
  const std::string state_path_;
  const std::string db_path_;
  // Per state file, shared with every other instance on it (enrolment and the reset build new
  // ones while old ones may still run). Guards each read-modify-write of the state file; the
  // three callers may meet there.
  std::timed_mutex& state_mu_;
  // One batch at a time, so two batches never send the same orders side by side.
  std::timed_mutex& batch_mu_;
  // The state is written only while no factory reset has come since this service was made.
  const std::uint64_t generation_;
};

std::shared_ptr<OrderUploadService> NewOrderUploadService(const std::string& base_url, const std::string& api_key,
                                                          const std::string& site_id);

}  // namespace pexa
