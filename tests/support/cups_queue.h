#pragma once

#include <string>

namespace pexa::testing {

// Held by every test that prints through the local CUPS queue "CitizenCX02" and looks at its device
// file, for as long as it uses the queue: the file backend truncates the device at each job, so
// tests printing side by side (ctest runs them in parallel) would see each other's output, or none.
class CupsQueueLock {
 public:
  CupsQueueLock();
  ~CupsQueueLock();
  CupsQueueLock(const CupsQueueLock&) = delete;
  CupsQueueLock& operator=(const CupsQueueLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace pexa::testing
