#pragma once

#include <atomic>
#include <memory>

namespace pexa {

class SyncService;

// The routes layer's references to the services, shared by every handler and background task.
// A reference is swapped atomically; a reader loads it once per request or run and keeps that
// instance until it is done. Areas add their service references here.
struct Services {
  // Replaced after enrolment, emptied by a factory reset.
  std::atomic<std::shared_ptr<SyncService>> sync;
};

}  // namespace pexa
