/*
 * Keeps reports of printed orders in a JSON file and posts them one by one to the admin service.
 * QueuePrintStatus appends to the file, FlushQueue sends what it finds there and writes back what
 * was not accepted, and GetPendingCount reads the length. No report is held in memory between
 * calls, so each of them reads the file afresh under the content lock. FlushQueue takes the flush
 * lock first and the content lock only around its two file accesses.
 */
#include "services/print_status_upload.h"

#include <unistd.h>

#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/time.h"
#include "platform/write_gate.h"

namespace pexa {

OrderedJson ToJson(const PrintStatusItem& item) {
  OrderedJson out;
  out["kioskNumber"] = item.KioskNumber;
  out["kioskOrderId"] = item.KioskOrderID;
  out["printedAt"] = item.PrintedAt;
  return out;
}

Status DecodeValue(const Json& value, PrintStatusItem& out) {
  if (!value.is_object()) return Fail("json: cannot decode " + JsonTypeName(value) + " into PrintStatusItem");
  return FieldReader(value, "PrintStatusItem")("kioskNumber", out.KioskNumber)("kioskOrderId", out.KioskOrderID)(
             "printedAt", out.PrintedAt)
      .ReadStatus();
}

// queue_path_ must stay declared before the two mutex references, since members are initialised in
// declaration order and FileLock is given the member, the parameter having been moved from.
PrintStatusUploadService::PrintStatusUploadService(SyncConfig config, std::string queue_path,
                                                   std::chrono::milliseconds timeout)
    : config_(std::move(config)),
      client_(timeout),
      queue_path_(std::move(queue_path)),
      mu_(FileLock(queue_path_, "content")),
      flush_mu_(FileLock(queue_path_, "flush")),
      generation_(WriteGate::Generation()) {}

std::shared_ptr<PrintStatusUploadService> NewPrintStatusUploadService(const std::string& base_url,
                                                                      const std::string& api_key) {
  return std::make_shared<PrintStatusUploadService>(SyncConfig{base_url, api_key, ""}, kPrintStatusQueuePath);
}

// The caller holds mu_. A missing file is the ordinary empty queue, as WriteQueueLocked removes
// the file when no report is left.
std::vector<PrintStatusItem> PrintStatusUploadService::ReadQueueLocked() const {
  auto text = ReadFile(queue_path_);
  if (!text) return {};
  auto parsed = ParseJson(*text);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<PrintStatusItem> queue;
  if (!DecodeValue(*parsed, queue)) return {};
  return queue;
}

void PrintStatusUploadService::WriteQueueLocked(const std::vector<PrintStatusItem>& queue) {
  // After a reset the reports belong to a kiosk that has left the fleet.
  auto gate = WriteGate::Enter(generation_);
  // A refused gate leaves the file untouched; one that is granted stays in scope until the write
  // below has ended.
  if (!gate) return;
  if (queue.empty()) {
    ::unlink(queue_path_.c_str());
    return;
  }
  OrderedJson list = OrderedJson::array();
  for (const auto& item : queue) list.push_back(ToJson(item));
  std::string text;
  try {
    text = DumpPretty(list);
  } catch (const std::exception& e) {
    Logf("Print status: failed to marshal queue: {}", e.what());
    return;
  }
  if (auto st = WriteFileAtomic(queue_path_, text, 0644); !st) {
    Logf("Print status: failed to write queue file: {}", st.error().message);
  }
}

// The time is taken at queuing, so a report sent hours later still carries the earlier moment.
// Reading, appending and writing under one lock keeps two callers from losing each other's report.
void PrintStatusUploadService::QueuePrintStatus(std::int64_t kiosk_number, std::int64_t order_id) {
  std::lock_guard lock(mu_);
  PrintStatusItem item{kiosk_number, order_id, FormatUTCSeconds(Now())};
  auto queue = ReadQueueLocked();
  queue.push_back(std::move(item));
  WriteQueueLocked(queue);
  Logf("Print status: queued status for kiosk {} order {}", kiosk_number, order_id);
}

Status PrintStatusUploadService::SendStatus(const PrintStatusItem& item, std::chrono::milliseconds timeout) {
  auto reply = client_.Do(HttpClientRequest{"POST",
                                            config_.BaseURL + "/api/kiosk/orders/print-status",
                                            {{"Content-Type", "application/json"}, {"X-API-Key", config_.APIKey}},
                                            DumpCompact(ToJson(item)),
                                            timeout});
  if (!reply) return std::unexpected(reply.error());
  // Any other status, 204 included, counts as a refusal and keeps the report queued.
  if (reply->status != 200) return Failf("server returned status {}", reply->status);
  return Ok();
}

FlushResult PrintStatusUploadService::FlushQueue(std::optional<std::chrono::steady_clock::time_point> deadline) {
  FlushResult result;
  if (config_.APIKey.empty()) return result;
  std::unique_lock flush(flush_mu_, std::defer_lock);
  if (!deadline) {
    flush.lock();
  } else if (!flush.try_lock_until(*deadline)) {
    Logf("Print status: a flush is still running, nothing sent");
    return result;
  }

  // The file keeps every report until the refused ones are written back, so a crash mid-flush
  // sends some reports twice rather than losing any.
  std::vector<PrintStatusItem> taken;
  {
    std::lock_guard lock(mu_);
    taken = ReadQueueLocked();
  }
  if (taken.empty()) return result;

  std::vector<PrintStatusItem> refused;
  for (const auto& item : taken) {
    std::chrono::milliseconds timeout{0};
    if (deadline) {
      // Rounding up turns a remaining 0.4 ms into 1 ms, so zero or less means the deadline has
      // come. The loop then goes on without sending, which puts each remaining report into refused
      // in its old order.
      timeout = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (timeout <= std::chrono::milliseconds::zero()) {
        ++result.Failed;
        refused.push_back(item);
        continue;
      }
    }
    if (auto st = SendStatus(item, timeout); !st) {
      Logf("Print status: failed to send kiosk {} order {}: {}", item.KioskNumber, item.KioskOrderID,
           st.error().message);
      ++result.Failed;
      refused.push_back(item);
    } else {
      ++result.Sent;
    }
  }

  std::lock_guard lock(mu_);
  // Only this flush removes reports, so the file now holds the taken ones followed by those
  // queued meanwhile.
  auto current = ReadQueueLocked();
  // With A, B and C taken, B refused and D queued meanwhile, the file holds A B C D; skipping the
  // first three adds D, and B D is written.
  if (current.size() > taken.size()) refused.insert(refused.end(), current.begin() + taken.size(), current.end());
  WriteQueueLocked(refused);
  return result;
}

int PrintStatusUploadService::GetPendingCount() {
  std::lock_guard lock(mu_);
  return static_cast<int>(ReadQueueLocked().size());
}

}  // namespace pexa
