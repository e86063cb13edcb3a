#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "services/config.h"

namespace pexa {

inline constexpr const char* kPrintStatusQueuePath = "resources/print-status-queue.json";

// One report to the admin service that an order was printed.
struct PrintStatusItem {
  std::int64_t KioskNumber = 0;
  std::int64_t KioskOrderID = 0;
  std::string PrintedAt;  // UTC, whole seconds, "Z"

  friend bool operator==(const PrintStatusItem&, const PrintStatusItem&) = default;
};

OrderedJson ToJson(const PrintStatusItem& item);
Status DecodeValue(const Json& value, PrintStatusItem& out);

struct FlushResult {
  int Sent = 0;
  int Failed = 0;
};

// The queue of print reports, kept only in its file and sent one report per request.
class PrintStatusUploadService {
 public:
  PrintStatusUploadService(SyncConfig config, std::string queue_path,
                           std::chrono::milliseconds timeout = kPrintStatusTimeout);

  // Appends one report; sends nothing.
  void QueuePrintStatus(std::int64_t kiosk_number, std::int64_t order_id);
  // Sends every queued report; refused ones stay queued. The network exchanges run without the
  // queue lock, so queuing and counting never wait for the admin service; reports queued during a
  // flush are kept behind the refused ones.
  // With a deadline, neither the wait for a running flush nor the exchanges go past it; the
  // reports not sent by then stay queued (counted as failed).
  FlushResult FlushQueue(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  int GetPendingCount();

  const SyncConfig& Config() const { return config_; }

 private:
  std::vector<PrintStatusItem> ReadQueueLocked() const;
  void WriteQueueLocked(const std::vector<PrintStatusItem>& queue);
  Status SendStatus(const PrintStatusItem& item, std::chrono::milliseconds timeout);

  const SyncConfig config_;
  HttpClient client_;
  const std::string queue_path_;
  // Per queue file, shared with every other instance on it (enrolment builds a new one while the
  // old one may still be flushing): the file's content, and one flush at a time.
  std::timed_mutex& mu_;
  std::timed_mutex& flush_mu_;
  // The queue is written only while no factory reset has come since this service was made.
  const std::uint64_t generation_;
};

// The service on "resources/print-status-queue.json".
std::shared_ptr<PrintStatusUploadService> NewPrintStatusUploadService(const std::string& base_url,
                                                                      const std::string& api_key);

}  // namespace pexa
