#include "services/photo_queue_watch.h"

#include <fmt/format.h>

#include "platform/log.h"
#include "platform/process.h"
#include "platform/text.h"
#include "services/diagnostics.h"

namespace pexa {

Status EnablePhotoQueue(std::string_view queue) {
  ProcessOptions options;
  options.combine_output = true;
  std::string output;
  auto run = RunProcess({"busctl", "call", "--system", "org.opensuse.CupsPkHelper.Mechanism", "/",
                         "org.opensuse.CupsPkHelper.Mechanism", "PrinterSetEnabled", "sb", std::string(queue), "true"},
                        options, &output);
  if (!run) return Failf("busctl: {}: {}", run.error().message, Trim(output));
  // The helper answers with an error text, empty when the queue is enabled.
  std::string_view said = Trim(run->output);
  if (said != "s \"\"") return Failf("cups-pk-helper: {}", said);
  return Ok();
}

std::optional<std::string> PhotoQueueStoppedSentence(const PhotoQueueStatus& status) {
  if (status.Status != "paused" || status.JobsWaiting <= 0) return std::nullopt;
  return fmt::format("photo printer stopped: {} {} waiting", status.JobsWaiting,
                     status.JobsWaiting == 1 ? "photo" : "photos");
}

bool PhotoQueueWatch::Observe(const PhotoQueueStatus& status) {
  auto sentence = PhotoQueueStoppedSentence(status);
  std::lock_guard lock(mu_);
  const bool changed = sentence.value_or("") != logged_;
  if (!sentence) {
    if (changed) Logf("Photo printer: queue {} running again", status.Queue);
    logged_.clear();
    return false;
  }
  if (changed) Logf("Warning: {}", *sentence);
  // CUPS stopped the queue after a failed job; a refilled printer would wait for someone to
  // resume it, and every photo after that with it.
  auto enabled = EnablePhotoQueue(status.Queue);
  if (!enabled) {
    if (changed) Logf("Warning: Could not resume photo queue {}: {}", status.Queue, enabled.error().message);
    logged_ = *sentence;
    return false;
  }
  Logf("Photo printer: resumed queue {}", status.Queue);
  logged_.clear();
  return true;
}

}  // namespace pexa
