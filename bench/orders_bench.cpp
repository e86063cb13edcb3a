// CreateOrder throughput (open, create the table when missing, insert, close: per call) beside two
// references inserting the same rows: the sqlite3 command-line tool started once per row, and one
// connection kept open with a prepared statement (the limit for one row per transaction).
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/time.h"
#include "services/orders.h"

namespace pexa {
namespace {

const std::vector<std::string> kLines = {"Anna", "Gold 2025"};
const char* kProduct = "3f2b8c1e-6a4d-4e7b-9c2a-1d5e8f0a7b36";
const char* kName = "Anna";

// A fresh database directory per benchmark, by default on a disk (/var/tmp), where each commit's
// fsync dominates; ORDERS_BENCH_DIR=/dev/shm shows the cost without the disk.
class BenchDir {
 public:
  BenchDir() {
    std::string base = std::filesystem::temp_directory_path().string();
    if (std::filesystem::exists("/var/tmp")) base = "/var/tmp";
    if (const char* dir = std::getenv("ORDERS_BENCH_DIR"); dir && *dir) base = dir;
    std::string tmpl = base + "/orders-bench-XXXXXX";
    path_ = mkdtemp(tmpl.data());
  }
  ~BenchDir() { std::filesystem::remove_all(path_); }
  std::string Db() const { return path_ + "/resources/orders.db"; }

 private:
  std::string path_;
};

// Places orders on `store` for as long as the benchmark runs.
void PlaceOrders(benchmark::State& state, OrderService& store) {
  for (auto _ : state) {
    auto order = store.CreateOrder(kProduct, kLines, kName);
    if (!order) {
      state.SkipWithError(order.error().message.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CreateOrder(benchmark::State& state) {
  BenchDir dir;
  OrderService store(dir.Db());
  PlaceOrders(state, store);
}

void BM_OneOpenConnection(benchmark::State& state) {
  BenchDir dir;
  (void)MakeDirs(dir.Db().substr(0, dir.Db().rfind('/')));
  SQLite::Database db(dir.Db(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(
      "CREATE TABLE IF NOT EXISTS orders (id INTEGER PRIMARY KEY AUTOINCREMENT, product_id TEXT NOT NULL, "
      "customized_text TEXT, customer_name TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP)");
  SQLite::Statement insert(
      db, "INSERT INTO orders (product_id, customized_text, customer_name, created_at) VALUES (?, ?, ?, ?)");
  const std::string lines = Json(kLines).dump();
  for (auto _ : state) {
    insert.bind(1, kProduct);
    insert.bind(2, lines);
    insert.bind(3, kName);
    insert.bind(4, StoredTimeNow());
    insert.exec();
    insert.reset();
    benchmark::DoNotOptimize(db.getLastInsertRowid());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Sqlite3CliPerRow(benchmark::State& state) {
  BenchDir dir;
  (void)MakeDirs(dir.Db().substr(0, dir.Db().rfind('/')));
  const std::string lines = Json(kLines).dump();
  for (auto _ : state) {
    // The same work as one CreateOrder: the table when missing, one row, its ID.
    std::string sql = fmt::format(
        "CREATE TABLE IF NOT EXISTS orders (id INTEGER PRIMARY KEY AUTOINCREMENT, product_id TEXT NOT NULL, "
        "customized_text TEXT, customer_name TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP); "
        "INSERT INTO orders (product_id, customized_text, customer_name, created_at) "
        "VALUES ('{}', '{}', '{}', '{}'); SELECT last_insert_rowid();",
        kProduct, lines, kName, StoredTimeNow());
    auto run = RunProcess({"sqlite3", dir.Db(), sql});
    if (!run) {
      state.SkipWithError(run.error().message.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The durability choices for a connection opened per order, as CreateOrder opens it: the rollback
// journal with synchronous=FULL (no directory flush after the journal goes), the same with EXTRA (that
// flush added), and WAL with FULL (the file's format changes, and the last close checkpoints).
void BM_ConnectionPerOrder(benchmark::State& state) {
  static const char* const kModes[][2] = {
      {"rollback journal, synchronous=FULL", "PRAGMA synchronous=FULL"},
      {"rollback journal, synchronous=EXTRA", "PRAGMA synchronous=EXTRA"},
      {"WAL, synchronous=FULL", "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL"},
  };
  const auto& mode = kModes[state.range(0)];
  state.SetLabel(mode[0]);
  BenchDir dir;
  (void)MakeDirs(dir.Db().substr(0, dir.Db().rfind('/')));
  const std::string lines = Json(kLines).dump();
  for (auto _ : state) {
    SQLite::Database db(dir.Db(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kOrdersBusyTimeoutMs);
    db.exec(mode[1]);
    db.exec(
        "CREATE TABLE IF NOT EXISTS orders (id INTEGER PRIMARY KEY AUTOINCREMENT, product_id TEXT NOT NULL, "
        "customized_text TEXT, customer_name TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP)");
    SQLite::Statement insert(
        db, "INSERT INTO orders (product_id, customized_text, customer_name, created_at) VALUES (?, ?, ?, ?)");
    insert.bind(1, kProduct);
    insert.bind(2, lines);
    insert.bind(3, kName);
    insert.bind(4, StoredTimeNow());
    insert.exec();
    benchmark::DoNotOptimize(db.getLastInsertRowid());
  }
  state.SetItemsProcessed(state.iterations());
}

// Customers ordering at the same moment on one store: orders that queue behind a write share the
// next transaction's flushes.
void BM_CreateOrderTogether(benchmark::State& state) {
  static BenchDir dir;
  static OrderService store(dir.Db());
  PlaceOrders(state, store);
}

BENCHMARK(BM_CreateOrder)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CreateOrderTogether)->Threads(16)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ConnectionPerOrder)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OneOpenConnection)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Sqlite3CliPerRow)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Keeps each benchmark's real time per row so the ratios come out of the same run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        per_row_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Get(const std::string& name) const {
    auto it = per_row_.find(name);
    return it == per_row_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> per_row_;
};

}  // namespace
}  // namespace pexa

int main(int argc, char** argv) {
  using namespace pexa;
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double create = reporter.Get("BM_CreateOrder/real_time");
  double limit = reporter.Get("BM_OneOpenConnection/real_time");
  double cli = reporter.Get("BM_Sqlite3CliPerRow/real_time");
  if (create > 0 && cli > 0) {
    fmt::print(
        "CreateOrder vs sqlite3 CLI, one process per row: {:.1f}x the rows per second ({:.0f} us vs {:.0f} us a row)\n",
        cli / create, create, cli);
  }
  if (create > 0 && limit > 0) {
    fmt::print("CreateOrder vs one open connection: {:.2f}x the limit's time per row ({:.0f}% of its throughput)\n",
               create / limit, 100.0 * limit / create);
  }
  double full = reporter.Get("BM_ConnectionPerOrder/0/real_time");
  double extra = reporter.Get("BM_ConnectionPerOrder/1/real_time");
  double wal = reporter.Get("BM_ConnectionPerOrder/2/real_time");
  if (full > 0 && extra > 0 && wal > 0) {
    fmt::print("Per order: rollback FULL {:.0f} us, rollback EXTRA {:.0f} us ({:.2f}x), WAL FULL {:.0f} us ({:.2f}x)\n",
               full, extra, extra / full, wal, wal / full);
  }
  benchmark::Shutdown();
  return 0;
}
