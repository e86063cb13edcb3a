#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace pexa {

// The photo printer's spooler queue as the CUPS tools report it.
struct PhotoQueueStatus {
  std::string Queue;
  // "idle", "printing", "paused" (stopped: jobs wait), "disabled" (refusing new jobs), "none" (no
  // such queue: a kiosk without a photo printer) or "unknown" (the spooler did not answer).
  std::string Status = "unknown";
  std::string Reason;               // the spooler's message for the state, when it has one
  std::vector<std::string> Alerts;  // the queue's state reasons ("media-empty-error", ...)
  bool Accepting = false;
  int JobsWaiting = 0;
  std::string LastJobID;     // empty when the spooler remembers no job
  std::string LastJobState;  // "waiting", "printing" or "finished"
};

Json ToJson(const PhotoQueueStatus& status);

// Runs lpstat (always in the C locale, whose texts are the ones read here) for the queue.
PhotoQueueStatus ReadPhotoQueueStatus(std::string_view queue);

}  // namespace pexa
