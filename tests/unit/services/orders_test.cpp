/*
 * Runs the order store against real SQLite files in a temporary working directory and checks what
 * it returns, what it writes and how it fails. Tests work from either side: they create orders
 * through the store and inspect the rows over a raw connection, or plant rows raw and read them
 * back through the store. A table has to be planted before its rows, and IDs in a fresh table
 * start at 1, which the lookups by number rely on. The last test uses no database and covers JSON
 * decoding and validation.
 */
#include "services/orders.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "platform/files.h"
#include "test_support.h"

namespace pexa {
namespace {

using testing::TempWorkDir;

// Gives each test its own directory, a store on the default path and helpers that write to the
// same file without the store. Every path is relative, so a test's files exist only inside its own
// temporary directory.
class OrderStoreTest : public ::testing::Test {
 protected:
  // A raw connection for looking at or planting rows behind the store's back.
  SQLite::Database Raw() { return SQLite::Database(kOrdersDBPath, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE); }
  // Builds the table by hand for tests that need rows before any order has been created. The
  // directory comes first because SQLite creates a missing file but not a missing directory.
  void PlantTable() {
    (void)MakeDirs(kResourcesDir);
    // The connection is a temporary that closes at the end of this statement, so it holds no lock
    // when the store opens the file.
    Raw().exec(
        "CREATE TABLE IF NOT EXISTS orders (id INTEGER PRIMARY KEY AUTOINCREMENT, product_id TEXT NOT NULL, "
        "customized_text TEXT, customer_name TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP)");
  }
  // Takes one or more parenthesised tuples, pasted into the SQL as they are, in the column order
  // named below. The ID is left out, so rows get 1, 2, 3 in the order they are written.
  void Plant(const char* values) {
    Raw().exec(std::string("INSERT INTO orders (product_id, customized_text, customer_name, created_at) VALUES ") +
               values);
  }

  // Declared before the store, so the directory is set up first and torn down last.
  TempWorkDir dir_;
  OrderService store_{kOrdersDBPath};
  static constexpr const char* kResourcesDir = "resources";
};

TEST_F(OrderStoreTest, ReadsBeforeTheFirstOrderFailAndCreateNothing) {
  // A read must not open the file in creating mode, or an empty database would appear and the
  // error would be about a missing table instead.
  auto all = store_.GetOrders();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message, "failed to open database: database does not exist");
  auto one = store_.GetOrder(7);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message, "failed to open database: database does not exist");
  EXPECT_FALSE(PathExists(kResourcesDir));
  // Making the store touches no file either.
  auto made = NewOrderService();
  EXPECT_EQ(made->Path(), "resources/orders.db");
  EXPECT_FALSE(PathExists(kResourcesDir));
}

TEST_F(OrderStoreTest, FirstOrderCreatesDirectoryFileAndTableAndRowsReadBack) {
  // The second line contains double quotes, so the JSON text in the column only reads back
  // correctly if they are escaped on writing.
  auto first = store_.CreateOrder("p-1", std::vector<std::string>{"Anna", "2025 \"Gold\""}, "Anna B");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->ID, 1);
  EXPECT_EQ(testing::FileMode(kResourcesDir), 0755u);
  EXPECT_EQ(first->CustomizedText, (std::vector<std::string>{"Anna", "2025 \"Gold\""}));

  // Missing list, empty list and empty name: stored as the empty text and NULL.
  auto second = store_.CreateOrder("p-2", std::nullopt, "");
  auto third = store_.CreateOrder("p-3", std::vector<std::string>{}, "");
  ASSERT_TRUE(second && third);
  EXPECT_EQ(second->ID, 2);
  EXPECT_EQ(third->ID, 3);
  EXPECT_EQ(second->CustomizedText, std::nullopt);  // echoed as passed
  EXPECT_EQ(third->CustomizedText, std::vector<std::string>{});

  {
    // The inner block closes the statement and the connection before the store is used again.
    auto db = Raw();
    // NULL and empty text both come back from getString as an empty string, so typeof is selected
    // to tell them apart.
    SQLite::Statement rows(
        db, "SELECT customized_text, customer_name, typeof(customer_name), created_at FROM orders ORDER BY id");
    std::vector<std::tuple<std::string, std::string, std::string>> seen;
    std::vector<std::string> created;
    while (rows.executeStep()) {
      seen.emplace_back(rows.getColumn(0).getString(), rows.getColumn(1).getString(), rows.getColumn(2).getString());
      created.push_back(rows.getColumn(3).getString());
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0],
              std::make_tuple(std::string(R"(["Anna","2025 \"Gold\""])"), std::string("Anna B"), std::string("text")));
    // The missing list and the empty list leave identical rows. That is why the difference
    // survives only in the reply to CreateOrder and is gone after a read.
    EXPECT_EQ(seen[1], std::make_tuple(std::string(), std::string(), std::string("null")));
    EXPECT_EQ(seen[2], std::make_tuple(std::string(), std::string(), std::string("null")));
    // The stored text is the written form and reads back to the very instant and offset returned.
    EXPECT_EQ(ParseStoredTime(created[0]), first->CreatedAt) << created[0];
  }

  // Reads the row through the store; the creation time must equal the one CreateOrder returned,
  // not merely fall close to it.
  auto one = store_.GetOrder(1);
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->ProductID, "p-1");
  EXPECT_EQ(one->CustomerName, "Anna B");
  EXPECT_EQ(one->CreatedAt, first->CreatedAt);
  auto json = ToJson(*one);
  EXPECT_EQ(json["id"], 1);
  EXPECT_EQ(json["customized_text"], OrderedJson({"Anna", "2025 \"Gold\""}));
  EXPECT_EQ(json["created_at"], FormatRFC3339Nano(first->CreatedAt));

  // Read back, orders without lines have an empty list and no name key in JSON.
  auto none = store_.GetOrder(2);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->CustomizedText, std::vector<std::string>{});
  // Comparing the whole compact text also pins the order of the keys, which a comparison key by
  // key would miss.
  EXPECT_EQ(DumpCompact(ToJson(*none)), R"({"id":2,"product_id":"p-2","customized_text":[],"created_at":")" +
                                            FormatRFC3339Nano(none->CreatedAt) + "\"}");
  // Only a submission's echo carries a missing list, written as null.
  EXPECT_TRUE(ToJson(*second)["customized_text"].is_null());

  // The code lets callers tell an absent order from a failed read without matching the message
  // text.
  auto missing = store_.GetOrder(99);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "order not found");
  EXPECT_EQ(missing.error().code, kErrNotFound);

  auto all = store_.GetOrders();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
}

// The listing sorts by the stored text, descending, not by the instant. In UTC the rows are 00:30
// for 'before', 01:10 for 'after' and 01:00 for 'utc', so sorting by instant would give after,
// utc, before. By text, 02:30 comes above 02:10 and 01:00, and 'not a time' comes first because
// 'n' sorts above '2'.
TEST_F(OrderStoreTest, ListingFollowsTheStoredTextAcrossAClockChange) {
  PlantTable();
  // The clock went back from 03:00 CEST to 02:00 CET: the later order has the smaller text.
  Plant(
      "('before', '', NULL, '2025-10-26 02:30:00 +0200 CEST'), "
      "('after', '', NULL, '2025-10-26 02:10:00 +0100 CET'), "
      "('utc', '', NULL, '2025-10-26 01:00:00'), "
      "('bad', '', NULL, 'not a time')");
  auto all = store_.GetOrders();
  ASSERT_TRUE(all) << all.error().message;
  std::vector<std::string> ids;
  for (const auto& o : *all) ids.push_back(o.ProductID);
  EXPECT_EQ(ids, (std::vector<std::string>{"bad", "before", "after", "utc"}));
  EXPECT_EQ(FormatRFC3339((*all)[1].CreatedAt), "2025-10-26T02:30:00+02:00");
  EXPECT_EQ(FormatRFC3339((*all)[2].CreatedAt), "2025-10-26T02:10:00+01:00");
  // A stored time without an offset is taken as UTC.
  EXPECT_EQ(FormatRFC3339((*all)[3].CreatedAt), "2025-10-26T01:00:00Z");
  // A text no form matches reads as the time of reading.
  EXPECT_GT((*all)[0].CreatedAt.instant, (*all)[1].CreatedAt.instant + std::chrono::hours(24));
}

// One bad element empties the whole list rather than being dropped, and the read still succeeds.
// The planted values are an object, an array of numbers, plain text and a valid array followed by
// extra text. The fifth row is the counterpart: an empty string is still a string, so it stays in
// the list.
TEST_F(OrderStoreTest, StoredLinesThatAreNotAnArrayOfStringsReadAsEmpty) {
  PlantTable();
  Plant(
      "('a', '{\"x\":1}', NULL, '2025-01-01'), ('b', '[1,2]', NULL, '2025-01-01'), "
      "('c', 'not json', NULL, '2025-01-01'), ('d', '[\"x\"] trailing', NULL, '2025-01-01'), "
      "('e', '[\"x\",\"\"]', NULL, '2025-01-01')");
  // IDs 1 to 4 are the rows 'a' to 'd', numbered in the order they were planted.
  for (std::int64_t id = 1; id <= 4; ++id) {
    auto order = store_.GetOrder(id);
    ASSERT_TRUE(order) << order.error().message;
    EXPECT_EQ(order->CustomizedText, std::vector<std::string>{}) << id;
  }
  auto good = store_.GetOrder(5);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->CustomizedText, (std::vector<std::string>{"x", ""}));
}

// A NULL in a column the store needs is an error, unlike a malformed list, which reads as empty.
// The customer name is NULL in the good row too, so that column may be missing.
TEST_F(OrderStoreTest, NullColumnsFailTheReadWithoutAPartialList) {
  struct Case {
    const char* table;
    const char* row;
    const char* column;
  };
  // The first case drops NOT NULL from product_id, since SQLite would otherwise refuse the row
  // before the store could meet it.
  const Case cases[] = {
      {"product_id TEXT", "(NULL, '', NULL, '2025-01-01')", "product_id"},
      {"product_id TEXT NOT NULL", "('p', NULL, NULL, '2025-01-01')", "customized_text"},
      {"product_id TEXT NOT NULL", "('p', '', NULL, NULL)", "created_at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    // Each case starts from an empty directory. Otherwise CREATE TABLE would fail on the second
    // round and the IDs used below would not be 1 and 2.
    std::filesystem::remove_all(kResourcesDir);
    (void)MakeDirs(kResourcesDir);
    Raw().exec(std::string("CREATE TABLE orders (id INTEGER PRIMARY KEY AUTOINCREMENT, ") + c.table +
               ", customized_text TEXT, customer_name TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP)");
    // Dated a day later than the bad row, so the newest-first listing reaches it first. The
    // failure then comes after one order has been read, and that order must not be returned.
    Plant("('good', '', NULL, '2025-01-02')");
    Plant(c.row);
    auto all = store_.GetOrders();
    ASSERT_FALSE(all);
    EXPECT_TRUE(all.error().message.starts_with("failed to scan order: ")) << all.error().message;
    EXPECT_NE(all.error().message.find(c.column), std::string::npos) << all.error().message;
    // The same bad row gives a different prefix here: a single lookup reports a failed query, a
    // listing a failed scan.
    auto one = store_.GetOrder(2);
    ASSERT_FALSE(one);
    EXPECT_TRUE(one.error().message.starts_with("failed to query order: ")) << one.error().message;
    // The damage stays with its own row; the good one can still be read by ID.
    EXPECT_TRUE(store_.GetOrder(1));
  }
}

// Puts four kinds of obstacle where the database belongs and checks which stage reports each. The
// order matters, as every step removes what the previous one left.
TEST_F(OrderStoreTest, DamagedOrForeignFiles) {
  // A file that is not a database: creating fails at the table and leaves the file as it was.
  std::string junk(2048, 'x');
  testing::WriteTextFile(kOrdersDBPath, junk);
  auto created = store_.CreateOrder("p", std::nullopt, "");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message, "database initialization failed: failed to create tables: file is not a database");
  auto listed = store_.GetOrders();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, "failed to query orders: file is not a database");
  auto one = store_.GetOrder(1);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message, "failed to query order: file is not a database");
  EXPECT_EQ(testing::ReadTextFile(kOrdersDBPath), junk);

  // A database without the table: reads fail, a read does not create it.
  std::filesystem::remove(kOrdersDBPath);
  // The directory is still there, so the raw connection creates a new valid database holding only
  // an unrelated table.
  Raw().exec("CREATE TABLE other (x)");
  listed = store_.GetOrders();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, "failed to query orders: no such table: orders");
  EXPECT_FALSE(Raw().tableExists("orders"));

  // A directory in the file's place cannot be opened.
  std::filesystem::remove(kOrdersDBPath);
  std::filesystem::create_directory(kOrdersDBPath);
  created = store_.CreateOrder("p", std::nullopt, "");
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().message.starts_with("database initialization failed: failed to open database: "))
      << created.error().message;
  listed = store_.GetOrders();
  ASSERT_FALSE(listed);
  // The prefix is expected twice here, while a missing file gives it once, followed by 'database
  // does not exist'.
  EXPECT_TRUE(listed.error().message.starts_with("failed to open database: failed to open database: "))
      << listed.error().message;

  // A file where the directory belongs.
  std::filesystem::remove_all(kResourcesDir);
  testing::WriteTextFile("blocked", "x");
  // 'blocked' is a regular file, so no directory can be created beneath it.
  OrderService blocked("blocked/deeper/orders.db");
  created = blocked.CreateOrder("p", std::nullopt, "");
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().message.starts_with("database initialization failed: ")) << created.error().message;
}

TEST_F(OrderStoreTest, AnOrderPlacedWhileTheDatabaseIsBusyIsStoredOnceItIsFree) {
  // Creates the file and the table up front, leaving the lock as the one thing the second order
  // has to wait for.
  ASSERT_TRUE(store_.CreateOrder("first", std::nullopt, ""));
  auto holder = Raw();
  // Takes the database lock at once, where a plain BEGIN would take none until the first
  // statement.
  holder.exec("BEGIN EXCLUSIVE");
  // Holds a placeholder error until the thread assigns the real result. It is read only after
  // join, so the two threads never touch it at the same time.
  Result<Order> waited = Fail("not run");
  std::thread customer([&] { waited = store_.CreateOrder("second", std::nullopt, ""); });
  // Gives the other thread time to run into the lock before it is released.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  holder.exec("COMMIT");
  customer.join();
  ASSERT_TRUE(waited) << waited.error().message;
  // ID 2 directly follows the first order, so the wait left no extra row behind.
  EXPECT_EQ(waited->ID, 2);
}

TEST_F(OrderStoreTest, ABurstOfOrdersIsStoredWholeAndEachCustomerGetsTheirOwnID) {
  // 300 customers at once: none may fail on the database lock, and orders written together in one
  // transaction must each come back with the ID of their own row.
  constexpr int kOrders = 300;
  // Sets up the table before the burst and takes ID 1, which has no entry in the map and is
  // skipped in the comparison below.
  ASSERT_TRUE(store_.CreateOrder("first", std::nullopt, ""));
  std::vector<std::thread> customers;
  std::atomic<int> failed{0};
  std::string first_error;
  std::mutex mu;
  std::map<std::int64_t, std::string> given;  // ID -> product, as the replies say
  for (int i = 0; i < kOrders; ++i) {
    // The index is copied because the loop changes it while threads run. The rest is captured by
    // reference and outlives them, since all are joined before the test ends.
    customers.emplace_back([&, i] {
      std::string product = "p" + std::to_string(i);
      auto order = store_.CreateOrder(product, std::vector<std::string>{"x"}, "Name");
      // Taken after CreateOrder returns, so the inserts still overlap. It guards the map and the
      // first error text.
      std::lock_guard lock(mu);
      if (!order) {
        if (failed++ == 0) first_error = order.error().message;
        return;
      }
      EXPECT_EQ(order->ProductID, product);
      // emplace reports false when the ID is already present, which would mean two customers were
      // given the same row.
      EXPECT_TRUE(given.emplace(order->ID, product).second) << "ID given twice: " << order->ID;
    });
  }
  for (auto& c : customers) c.join();
  EXPECT_EQ(failed, 0) << first_error;
  auto stored = store_.GetOrders();
  ASSERT_TRUE(stored);
  // One more than the burst, for the order placed before it.
  EXPECT_EQ(stored->size(), static_cast<size_t>(kOrders + 1));
  for (const auto& order : *stored) {
    if (order.ID == 1) continue;
    // An ID that no reply named yields an empty string from the map, so a row nobody was told
    // about fails here as well.
    EXPECT_EQ(given[order.ID], order.ProductID) << "row " << order.ID;
  }
  // Creation times follow the IDs, so the newest-first listing is also the reverse ID order.
  auto in_order = store_.GetOrdersInRange(0, kOrders + 1);
  ASSERT_TRUE(in_order);
  for (size_t i = 1; i < in_order->size(); ++i) {
    // Equal times are allowed, as orders stored close together may share one.
    EXPECT_LE((*in_order)[i - 1].CreatedAt.instant, (*in_order)[i].CreatedAt.instant);
  }
}

// Decoding and validation are separate steps: a wrong JSON type fails the first, an empty or
// missing product ID only the second. Unknown keys are ignored, and an absent creation time reads
// as zero while an unreadable one is an error.
TEST(OrderRecords, JsonReading) {
  auto order = DecodeJson<Order>(
      R"({"id":7,"product_id":"p","customized_text":["a"],"created_at":"2025-06-01T14:03:27.5+02:00","extra":1})");
  ASSERT_TRUE(order) << order.error().message;
  EXPECT_EQ(order->ID, 7);
  EXPECT_EQ(FormatRFC3339Nano(order->CreatedAt), "2025-06-01T14:03:27.5+02:00");
  EXPECT_FALSE(DecodeJson<Order>(R"({"id":7,"created_at":"yesterday"})"));
  EXPECT_TRUE(DecodeJson<Order>(R"({"id":7})")->CreatedAt.IsZero());

  struct Case {
    const char* body;
    bool decodes;
    bool valid;
    std::optional<std::vector<std::string>> lines;
  };
  // A missing list and an explicit null both give no list, whereas an empty array stays an empty
  // list. A bare string is not accepted as a list of one.
  const Case cases[] = {
      {R"({"product_id":"p"})", true, true, std::nullopt},
      {R"({"product_id":"p","customized_text":null})", true, true, std::nullopt},
      {R"({"product_id":"p","customized_text":[]})", true, true, std::vector<std::string>{}},
      {R"({"product_id":"p","customized_text":["a","b"],"customer_name":"n"})", true, true,
       std::vector<std::string>{"a", "b"}},
      {R"({"product_id":"p","customized_text":"a"})", false, false, std::nullopt},
      {R"({"product_id":""})", true, false, std::nullopt},
      {R"({})", true, false, std::nullopt},
      {R"([1])", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto request = DecodeJson<OrderRequest>(c.body);
    ASSERT_EQ(request.has_value(), c.decodes);
    // A body that failed to decode has nothing to validate.
    if (!request) continue;
    EXPECT_EQ(Validate(*request).has_value(), c.valid);
    EXPECT_EQ(request->CustomizedText, c.lines);
  }
}

}  // namespace
}  // namespace pexa
