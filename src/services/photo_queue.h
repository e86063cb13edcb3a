#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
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

// Resumes a stopped spooler queue without sudo: cups-pk-helper's PrinterSetEnabled on the system
// bus (through busctl), which polkit grants the kiosk's user for that one action.
Status EnablePhotoQueue(std::string_view queue);

// "photo printer stopped: 2 photos waiting" for a queue CUPS stopped while photos wait; nullopt for
// any other state.
std::optional<std::string> PhotoQueueStoppedSentence(const PhotoQueueStatus& status);

// Watches the photo printer's queue: one stopped with photos waiting is resumed, so the photos come
// out once the printer is fit again, and each change of that state is logged once.
class PhotoQueueWatch {
 public:
  // Looks at the queue as read just now; gives true when it resumed the queue.
  bool Observe(const PhotoQueueStatus& status);

 private:
  std::mutex mu_;       // held for a whole look, so two looks never resume the queue twice
  std::string logged_;  // the stop logged and not yet resolved; empty while the queue runs
};

}  // namespace pexa
