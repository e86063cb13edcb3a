/*
 * Uploads stored orders to the admin service and records progress as one number, the highest ID
 * known to be sent, in a small state file. A batch sends whatever lies above that mark; an
 * immediate upload sends one new order plus the unsent ones just below it. Both read the mark,
 * query the order database, post, and only then raise the mark, so a failed request leaves its
 * orders pending. The two may overlap, so RaiseMark reads the file again under a lock before it
 * decides. Locks belong to the state file's path, not to one service object.
 */
#include "services/order_upload.h"

#include <algorithm>
#include <limits>

#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/write_gate.h"

namespace pexa {

OrderedJson ToJson(const OrderUploadState& state) {
  OrderedJson out;
  out["lastUploadedId"] = state.LastUploadedID;
  out["lastUploadTime"] = FormatRFC3339Nano(state.LastUploadTime);
  return out;
}

OrderUploadState ReadOrderUploadState(std::string_view text) {
  OrderUploadState state;
  auto parsed = ParseJson(text);
  if (!parsed || !parsed->is_object()) return state;
  // Each field on its own: a bad one does not cost the other.
  std::int64_t id = 0;
  // Decoded into a local first, so a failed read leaves the mark at 0.
  if (FieldReader(*parsed, "OrderUploadState")("lastUploadedId", id).ReadStatus()) state.LastUploadedID = id;
  std::string time;
  if (FieldReader(*parsed, "OrderUploadState")("lastUploadTime", time).ReadStatus() && !time.empty()) {
    if (auto t = ParseRFC3339(time)) state.LastUploadTime = *t;
  }
  return state;
}

OrderedJson ToJson(const OrderUploadItem& item) {
  OrderedJson out;
  out["kioskOrderId"] = item.KioskOrderID;
  out["productId"] = item.ProductID;
  out["customizedText"] = item.CustomizedText ? OrderedJson(*item.CustomizedText) : OrderedJson(nullptr);
  if (!item.CustomerName.empty()) out["customerName"] = item.CustomerName;
  out["createdAt"] = item.CreatedAt;
  return out;
}

std::string EncodeOrderUploadRequest(const std::vector<OrderUploadItem>& items) {
  // Starts as an array so that an empty list is sent as [] and not as null.
  OrderedJson orders = OrderedJson::array();
  for (const auto& item : items) orders.push_back(ToJson(item));
  OrderedJson body;
  body["orders"] = std::move(orders);
  return DumpCompact(body);
}

Status DecodeValue(const Json& value, OrderUploadResponse& out) {
  return FieldReader(value, "OrderUploadResponse")("received", out.Received)("duplicates", out.Duplicates).ReadStatus();
}

// The two locks have separate names so that a batch can hold its own during the whole exchange
// while an immediate upload still records its mark. The generation is taken once, here: after a
// reset this object can no longer write the state, and a new one is needed.
OrderUploadService::OrderUploadService(SyncConfig config, std::string state_path, std::string db_path)
    : config_(std::move(config)),
      client_(kOrderUploadTimeout),
      state_path_(std::move(state_path)),
      db_path_(std::move(db_path)),
      state_mu_(FileLock(state_path_, "content")),
      batch_mu_(FileLock(state_path_, "batch")),
      generation_(WriteGate::Generation()) {}

std::shared_ptr<OrderUploadService> NewOrderUploadService(const std::string& base_url, const std::string& api_key,
                                                          const std::string& site_id) {
  return std::make_shared<OrderUploadService>(SyncConfig{base_url, api_key, site_id}, kOrderUploadStatePath,
                                              kOrdersDBPath);
}

// A file that cannot be read gives mark 0, which makes every stored order pending again. Takes no
// lock itself, because RaiseMark calls it while holding state_mu_, which is not recursive.
OrderUploadState OrderUploadService::GetState() {
  auto text = ReadFile(state_path_);
  if (!text) return OrderUploadState{};
  return ReadOrderUploadState(*text);
}

// Caller holds state_mu_. A failure is only logged: the old mark then stays in the file and the
// same orders are sent again later.
void OrderUploadService::WriteState(const OrderUploadState& state) {
  std::string text;
  try {
    text = DumpPretty(ToJson(state));
  } catch (const std::exception& e) {
    Logf("Order upload: failed to save state: {}", e.what());
    return;
  }
  if (auto st = WriteFileAtomic(state_path_, text, 0644); !st) {
    Logf("Order upload: failed to write state file: {}", st.error().message);
  }
}

bool OrderUploadService::RaiseMark(std::int64_t id, std::optional<std::int64_t> sent_from) {
  std::lock_guard lock(state_mu_);
  // After a reset the mark would claim orders of the next enrolment's database as uploaded.
  auto gate = WriteGate::Enter(generation_);
  if (!gate) return false;
  // Read again under the lock, since another upload may have moved the mark while the caller's
  // request was under way.
  OrderUploadState state = GetState();
  // With sent_from 10 and id 12, a mark of 10 or 11 moves to 12. A mark of 8 stays, because 9 and
  // 10 may be unsent, and a mark of 12 or more stays because it is already there.
  if (sent_from) {
    // Everything above *sent_from up to id went out: the mark may move to id only from there or
    // from higher up, never over an order below *sent_from that has not reached the service.
    if (state.LastUploadedID < *sent_from || state.LastUploadedID >= id) return false;
  } else {
    // A batch always records its success; an immediate upload may already have gone further.
    id = std::max(id, state.LastUploadedID);
  }
  WriteState(OrderUploadState{id, Now()});
  return true;
}

// The result must stay in ID order: UploadPendingOrders takes the last item as the highest ID
// sent.
Result<std::vector<OrderUploadItem>> OrderUploadService::PendingOrders(std::int64_t mark, std::int64_t up_to) {
  auto orders = PEXA_TRY(OrderService(db_path_).GetOrdersInRange(mark, up_to));
  std::vector<OrderUploadItem> items;
  for (auto& order : orders) {
    items.push_back(OrderUploadItem{.KioskOrderID = order.ID,
                                    .ProductID = std::move(order.ProductID),
                                    .CustomizedText = std::move(order.CustomizedText),
                                    .CustomerName = std::move(order.CustomerName),
                                    .CreatedAt = FormatUTCSeconds(order.CreatedAt)});
  }
  return items;
}

Result<OrderUploadResponse> OrderUploadService::PostBatch(const std::vector<OrderUploadItem>& items,
                                                          std::chrono::milliseconds timeout) {
  std::string body;
  // An exception must not leave this function: TryUploadOrder runs on a detached thread, where an
  // uncaught one would end the process.
  try {
    body = EncodeOrderUploadRequest(items);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  auto reply =
      PEXA_TRY(client_.Do(HttpClientRequest{"POST",
                                            config_.BaseURL + "/api/kiosk/orders",
                                            {{"Content-Type", "application/json"}, {"X-API-Key", config_.APIKey}},
                                            std::move(body),
                                            timeout}));
  if (reply.status != 200) return Failf("server returned status {}", reply.status);
  return DecodeJson<OrderUploadResponse>(reply.body);
}

Result<OrderUploadResponse> OrderUploadService::UploadPendingOrders(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (config_.APIKey.empty()) return Fail("no API key configured");
  std::unique_lock batch(batch_mu_, std::defer_lock);
  if (!deadline) {
    batch.lock();
  } else if (!batch.try_lock_until(*deadline)) {
    return Fail("failed to upload orders: another upload is still running");
  }
  // Zero stands for "no deadline", so a deadline that has already passed yields 1 ms instead.
  // Rounding up keeps a remainder such as 0.3 ms from becoming 0.
  auto left = [&] {
    if (!deadline) return std::chrono::milliseconds(0);
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()));
  };
  // Read only once the batch lock is held, so a batch that waited starts from the mark its
  // predecessor left and does not send those orders again.
  std::int64_t mark = GetState().LastUploadedID;
  auto items = PendingOrders(mark, std::numeric_limits<std::int64_t>::max());
  if (!items) return Wrap("failed to get pending orders", items.error());
  if (items->empty()) return OrderUploadResponse{};
  auto reply = PostBatch(*items, left());
  if (!reply) return Wrap("failed to upload orders", reply.error());
  // The IDs may have gaps here: with 11 and 13 stored, the mark moves to 13, as the query had no
  // upper limit.
  RaiseMark(items->back().KioskOrderID, std::nullopt);
  return reply;
}

// Does not take the batch lock, so it can run beside a batch and send the same order; RaiseMark
// keeps the mark from moving back.
void OrderUploadService::TryUploadOrder(const Order& order) {
  if (config_.APIKey.empty()) return;
  OrderUploadItem item{order.ID, order.ProductID, order.CustomizedText, order.CustomerName,
                       FormatUTCSeconds(order.CreatedAt)};
  // Orders between the mark and this one (a failed upload, or one still in flight) go along in
  // the same request, so the mark can move to this order at once.
  std::int64_t mark = GetState().LastUploadedID;
  std::vector<OrderUploadItem> items;
  if (order.ID > mark + 1) {
    // A failed query does not stop the upload: the new order then goes alone, and the count below
    // comes out as not gapless.
    if (auto pending = PendingOrders(mark, order.ID - 1)) items = std::move(*pending);
  }
  // The mark may move over them only when every ID between it and this order was sent (the
  // query's range holds no other rows, so the count tells).
  bool gapless = static_cast<std::int64_t>(items.size()) == order.ID - 1 - mark;
  // With mark 10 and order 14, finding 11, 12 and 13 gives 3 == 14 - 1 - 10, so sent_from is 10.
  // If 12 is missing, sent_from is 13, and the mark moves to 14 only if another upload has brought
  // it to 13 by then.
  std::int64_t sent_from = gapless ? mark : order.ID - 1;
  // Added after the count above, which covers only the orders before this one.
  items.push_back(std::move(item));
  auto reply = PostBatch(items);
  if (!reply) {
    Logf("Order upload: failed to upload order {}: {}", order.ID, reply.error().message);
    return;
  }
  // A duplicate counts as success, since the service already has that order. A reply that counts
  // nothing leaves the mark alone, so the order stays pending for the next batch.
  if (reply->Received + reply->Duplicates < 1) return;
  RaiseMark(order.ID, sent_from);
  Logf("Order upload: uploaded order {}", order.ID);
}

}  // namespace pexa
