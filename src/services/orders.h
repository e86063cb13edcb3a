#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"
#include "platform/time.h"

namespace pexa {

inline constexpr const char* kOrdersDBPath = "resources/orders.db";

// How long a connection to the order database waits on another connection's lock before it gives
// up: a customer's order must not fail because the uploader happens to be reading the table.
inline constexpr int kOrdersBusyTimeoutMs = 5000;

// A stored order; its JSON form travels between order kiosks, print kiosks and the interface.
struct Order {
  std::int64_t ID = 0;
  std::string ProductID;
  // Missing only in the reply to a submission that carried no list.
  std::optional<std::vector<std::string>> CustomizedText;
  std::string CustomerName;
  Timestamp CreatedAt = ZeroTime();
};

OrderedJson ToJson(const Order& order);
Status DecodeValue(const Json& value, Order& out);

// An order as the front end submits it.
struct OrderRequest {
  std::string ProductID;
  std::optional<std::vector<std::string>> CustomizedText;
  std::string CustomerName;
};

Status DecodeValue(const Json& value, OrderRequest& out);
// "product_id" is required.
Status Validate(const OrderRequest& request);

// The lines of a stored customized_text: an empty list for the empty text or anything that is not
// a JSON array of strings.
std::vector<std::string> ParseStoredLines(const std::string& stored);

// The order store. Every call opens the database, works and closes it again. Writers in this
// process queue per database file, and orders that arrive while one is being written are stored
// together in the next transaction; an order is on the disk (power cut included) before CreateOrder
// returns it. SQLite's file locks and busy time-out keep other processes apart.
class OrderService {
 public:
  explicit OrderService(std::string db_path);

  // Stores a new order; the database, its directory and the table are created when missing.
  Result<Order> CreateOrder(const std::string& product_id, const std::optional<std::vector<std::string>>& lines,
                            const std::string& customer_name);
  // Every order, newest first by the stored creation text. Never creates the database.
  Result<std::vector<Order>> GetOrders();
  // One order; "order not found" (code kErrNotFound) when no row has the ID.
  Result<Order> GetOrder(std::int64_t id);
  // The orders with IDs in (after, up_to], oldest first, for the upload: an order stored with an
  // empty list has no list. Empty when the database does not exist yet; one bad row fails it all.
  Result<std::vector<Order>> GetOrdersInRange(std::int64_t after, std::int64_t up_to);

  // How many orders have an ID above `mark`, and the creation time of the lowest of them; none
  // (and no file created) when the database does not exist yet.
  struct Pending {
    std::int64_t Count = 0;
    std::optional<Timestamp> OldestCreatedAt;
  };
  Result<Pending> CountOrdersAbove(std::int64_t mark);

  const std::string& Path() const { return db_path_; }

 private:
  std::string db_path_;
};

// The store on "resources/orders.db"; touches no file.
std::shared_ptr<OrderService> NewOrderService();

}  // namespace pexa
