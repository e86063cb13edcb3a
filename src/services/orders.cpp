#include "services/orders.h"

#include <sys/stat.h>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include <SQLiteCpp/SQLiteCpp.h>

#include "platform/files.h"

namespace pexa {
namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS orders ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "product_id TEXT NOT NULL, "
    "customized_text TEXT, "
    "customer_name TEXT, "
    "created_at DATETIME DEFAULT CURRENT_TIMESTAMP)";

constexpr const char* kSelectColumns = "SELECT id, product_id, customized_text, customer_name, created_at FROM orders";

bool MissingPath(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// A connection for reading: never creates the file, fails on one that does not exist.
Result<SQLite::Database> OpenExisting(const std::string& path) {
  if (MissingPath(path)) return Fail("database does not exist");
  try {
    return SQLite::Database(path, SQLite::OPEN_READWRITE, kOrdersBusyTimeoutMs);
  } catch (const std::exception& e) {
    return Failf("failed to open database: {}", e.what());
  }
}

// One order waiting to be written; the writer that takes the batch fills in the outcome.
struct PendingInsert {
  const std::string* product_id;
  std::string stored_lines;
  const std::string* customer_name;
  Result<std::pair<std::int64_t, Timestamp>> outcome = Fail("not written");
  bool done = false;
};

// Writers in this process queue before SQLite: its busy time-out is a sleep-and-retry, so a burst
// of orders would outlast it and fail with "database is locked". Whoever finds no write under way
// writes every queued order in one transaction, so a burst shares its commits' flushes. The time-out
// stays for other processes. One queue per database file, kept for the life of the process.
struct CommitQueue {
  std::mutex mu;  // guards waiting and writing
  std::condition_variable written;
  std::vector<PendingInsert*> waiting;
  bool writing = false;
};

CommitQueue& QueueFor(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<CommitQueue>> queues;
  std::lock_guard lock(mu);
  auto& slot = queues[path];
  if (!slot) slot = std::make_unique<CommitQueue>();
  return *slot;
}

// Stores a batch in one transaction: every order in it is stored, or none is and each gets the error.
void WriteBatch(const std::string& path, const std::vector<PendingInsert*>& batch) {
  constexpr const char* kInit = "database initialization failed";
  constexpr const char* kSave = "failed to save order";
  auto fail_all = [&](Error error) {
    for (auto* pending : batch) pending->outcome = std::unexpected(error);
  };
  std::optional<SQLite::Database> db;
  try {
    db.emplace(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kOrdersBusyTimeoutMs);
  } catch (const std::exception& e) {
    return fail_all(Error{fmt::format("{}: failed to open database: {}", kInit, e.what())});
  }
  try {
    db->exec(kCreateTable);
  } catch (const std::exception& e) {
    return fail_all(Error{fmt::format("{}: failed to create tables: {}", kInit, e.what())});
  }
  try {
    // In rollback-journal mode FULL does not flush the directory after the journal is deleted, so a
    // power cut can bring the journal back and undo an order the customer was already told about.
    // EXTRA adds that flush; the file format stays as it is (WAL would change it).
    db->exec("PRAGMA synchronous=EXTRA");
  } catch (const std::exception& e) {
    return fail_all(Error{fmt::format("{}: failed to open database: {}", kInit, e.what())});
  }
  std::vector<std::pair<std::int64_t, Timestamp>> stored;
  try {
    db->exec("BEGIN IMMEDIATE");
  } catch (const std::exception& e) {
    return fail_all(Error{fmt::format("{}: failed to insert order: {}", kSave, e.what())});
  }
  const char* step = "failed to insert order";
  try {
    SQLite::Statement insert(
        *db, "INSERT INTO orders (product_id, customized_text, customer_name, created_at) VALUES (?, ?, ?, ?)");
    for (auto* pending : batch) {
      step = "failed to insert order";
      Timestamp now;
      std::string created = StoredTimeNow(&now);
      insert.bind(1, *pending->product_id);
      insert.bind(2, pending->stored_lines);
      if (pending->customer_name->empty()) {
        insert.bind(3);
      } else {
        insert.bind(3, *pending->customer_name);
      }
      insert.bind(4, created);
      insert.exec();
      insert.reset();
      step = "failed to get order ID";
      stored.emplace_back(db->getLastInsertRowid(), now);
    }
    step = "failed to insert order";
    db->exec("COMMIT");
  } catch (const std::exception& e) {
    try {
      db->exec("ROLLBACK");
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): nothing was committed either way
    }
    return fail_all(Error{fmt::format("{}: {}: {}", kSave, step, e.what())});
  }
  for (size_t i = 0; i < batch.size(); ++i) batch[i]->outcome = stored[i];
}

std::string ColumnText(const SQLite::Statement& row, int index, const char* name, Status& status) {
  SQLite::Column column = row.getColumn(index);
  if (column.isNull()) {
    if (status) status = Failf("column {} ({}): NULL where a text is required", index, name);
    return {};
  }
  return column.getString();
}

// How a row's empty customized_text reads: the local API shows an empty list, the upload sends
// no list.
enum class EmptyLines { kEmptyList, kAbsent };

// One row of kSelectColumns; an error when a required column is NULL.
Result<Order> ScanOrder(const SQLite::Statement& row, EmptyLines empty_lines = EmptyLines::kEmptyList) {
  Status status;
  Order order;
  order.ID = row.getColumn(0).getInt64();
  order.ProductID = ColumnText(row, 1, "product_id", status);
  std::string lines = ColumnText(row, 2, "customized_text", status);
  SQLite::Column name = row.getColumn(3);
  if (!name.isNull()) order.CustomerName = name.getString();
  std::string created = ColumnText(row, 4, "created_at", status);
  PEXA_TRY(status);
  if (!lines.empty() || empty_lines == EmptyLines::kEmptyList) order.CustomizedText = ParseStoredLines(lines);
  order.CreatedAt = ReadStoredTime(created);
  return order;
}

}  // namespace

OrderedJson ToJson(const Order& order) {
  OrderedJson out;
  out["id"] = order.ID;
  out["product_id"] = order.ProductID;
  out["customized_text"] = order.CustomizedText ? OrderedJson(*order.CustomizedText) : OrderedJson(nullptr);
  if (!order.CustomerName.empty()) out["customer_name"] = order.CustomerName;
  out["created_at"] = FormatRFC3339Nano(order.CreatedAt);
  return out;
}

Status DecodeValue(const Json& value, Order& out) {
  std::string created;
  bool has_created = false;
  FieldReader reader(value, "Order");
  reader("id", out.ID)("product_id", out.ProductID)("customized_text", out.CustomizedText)("customer_name",
                                                                                           out.CustomerName);
  PEXA_TRY(reader.ReadStatus());
  if (value.is_object()) {
    auto it = value.find("created_at");
    has_created = it != value.end() && !it->is_null();
  }
  reader("created_at", created);
  PEXA_TRY(reader.ReadStatus());
  if (has_created) {
    auto t = ParseRFC3339(created);
    if (!t) return Wrap("json: field \"created_at\" of Order", t.error());
    out.CreatedAt = *t;
  }
  return Ok();
}

Status DecodeValue(const Json& value, OrderRequest& out) {
  FieldReader reader(value, "OrderRequest");
  reader("product_id", out.ProductID)("customized_text", out.CustomizedText)("customer_name", out.CustomerName);
  return reader.ReadStatus();
}

Status Validate(const OrderRequest& request) {
  if (request.ProductID.empty()) return Fail("product_id is required");
  return Ok();
}

std::vector<std::string> ParseStoredLines(const std::string& stored) {
  if (stored.empty()) return {};
  // The whole text must be the array: a stored value is never read past its first JSON value.
  Json parsed = Json::parse(stored, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_array()) return {};
  std::vector<std::string> lines;
  lines.reserve(parsed.size());
  for (const auto& line : parsed) {
    if (!line.is_string()) return {};
    lines.push_back(line.get<std::string>());
  }
  return lines;
}

OrderService::OrderService(std::string db_path) : db_path_(std::move(db_path)) {}

std::shared_ptr<OrderService> NewOrderService() { return std::make_shared<OrderService>(kOrdersDBPath); }

Result<Order> OrderService::CreateOrder(const std::string& product_id,
                                        const std::optional<std::vector<std::string>>& lines,
                                        const std::string& customer_name) {
  std::string dir = ParentDir(db_path_);
  if (!dir.empty() && MissingPath(dir)) {
    if (auto st = MakeDirs(dir); !st)
      return Failf("database initialization failed: failed to create resources directory: {}", st.error().message);
  }
  PendingInsert me{.product_id = &product_id, .customer_name = &customer_name};
  if (lines && !lines->empty()) {
    try {
      me.stored_lines = Json(*lines).dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception& e) {
      return Failf("failed to save order: failed to marshal customized text: {}", e.what());
    }
  }

  CommitQueue& queue = QueueFor(db_path_);
  std::unique_lock lock(queue.mu);
  queue.waiting.push_back(&me);
  while (!me.done) {
    if (queue.writing) {
      queue.written.wait(lock);
      continue;
    }
    // No write under way: this caller writes everything queued so far, its own order included.
    queue.writing = true;
    std::vector<PendingInsert*> batch = std::move(queue.waiting);
    queue.waiting.clear();
    lock.unlock();
    try {
      WriteBatch(db_path_, batch);
    } catch (...) {  // the queue must never stay taken
      for (auto* pending : batch) pending->outcome = Fail("failed to save order: out of memory");
    }
    lock.lock();
    for (auto* pending : batch) pending->done = true;
    queue.writing = false;
    queue.written.notify_all();
  }
  lock.unlock();
  auto stored = PEXA_TRY(std::move(me.outcome));
  return Order{stored.first, product_id, lines, customer_name, stored.second};
}

Result<std::vector<Order>> OrderService::GetOrders() {
  auto db = OpenExisting(db_path_);
  if (!db) return Wrap("failed to open database", db.error());
  std::vector<Order> orders;
  try {
    SQLite::Statement query(*db, std::string(kSelectColumns) + " ORDER BY created_at DESC");
    while (query.executeStep()) {
      auto order = ScanOrder(query);
      if (!order) return Wrap("failed to scan order", order.error());
      orders.push_back(std::move(*order));
    }
  } catch (const std::exception& e) {
    return Failf("failed to query orders: {}", e.what());
  }
  return orders;
}

Result<OrderService::Pending> OrderService::CountOrdersAbove(std::int64_t mark) {
  if (MissingPath(db_path_)) return Pending{};
  auto db = OpenExisting(db_path_);
  if (!db) return Wrap("failed to open database", db.error());
  try {
    SQLite::Statement query(*db,
                            "SELECT COUNT(*), (SELECT created_at FROM orders WHERE id > ?1 ORDER BY id LIMIT 1) "
                            "FROM orders WHERE id > ?1");
    query.bind(1, mark);
    Pending pending;
    if (query.executeStep()) {
      pending.Count = query.getColumn(0).getInt64();
      if (!query.getColumn(1).isNull()) pending.OldestCreatedAt = ReadStoredTime(query.getColumn(1).getString());
    }
    return pending;
  } catch (const std::exception& e) {
    // A database without its table yet has no orders.
    if (std::string_view(e.what()).find("no such table") != std::string_view::npos) return Pending{};
    return Failf("failed to query orders: {}", e.what());
  }
}

Result<Order> OrderService::GetOrder(std::int64_t id) {
  auto db = OpenExisting(db_path_);
  if (!db) return Wrap("failed to open database", db.error());
  try {
    SQLite::Statement query(*db, std::string(kSelectColumns) + " WHERE id = ?");
    query.bind(1, static_cast<int64_t>(id));
    if (!query.executeStep()) return Fail("order not found", kErrNotFound);
    auto order = ScanOrder(query);
    if (!order) return Wrap("failed to query order", order.error());
    return order;
  } catch (const std::exception& e) {
    return Failf("failed to query order: {}", e.what());
  }
}

Result<std::vector<Order>> OrderService::GetOrdersInRange(std::int64_t after, std::int64_t up_to) {
  if (MissingPath(db_path_)) return std::vector<Order>{};
  std::vector<Order> orders;
  try {
    SQLite::Database db(db_path_, SQLite::OPEN_READWRITE, kOrdersBusyTimeoutMs);
    SQLite::Statement query(db, std::string(kSelectColumns) + " WHERE id > ? AND id <= ? ORDER BY id ASC");
    query.bind(1, static_cast<int64_t>(after));
    query.bind(2, static_cast<int64_t>(up_to));
    while (query.executeStep()) orders.push_back(PEXA_TRY(ScanOrder(query, EmptyLines::kAbsent)));
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return orders;
}

}  // namespace pexa
