/*
 * Serialises tests across processes with an exclusive flock on one shared file; closing the
 * descriptor releases it.
 */
#include "cups_queue.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace pexa::testing {

CupsQueueLock::CupsQueueLock() {
  fd_ = ::open("/tmp/pexa-cups-queue-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ >= 0) {
    // A signal can interrupt the wait.
    while (::flock(fd_, LOCK_EX) != 0) {
    }
  }
}

CupsQueueLock::~CupsQueueLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace pexa::testing
