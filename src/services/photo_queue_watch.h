#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
namespace pexa {

struct PhotoQueueStatus;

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
