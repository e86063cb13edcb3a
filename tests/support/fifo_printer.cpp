/*
 * Plays a printer device with a named pipe and collects what is written to it. Depending on the
 * mode, a thread reads at full speed or slowly, or nothing reads at all; Captured stops the reader
 * before returning the bytes.
 */
#include "fifo_printer.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace pexa::testing {

using namespace std::chrono_literals;

FifoPrinter::FifoPrinter(std::string path, Mode mode) : path_(std::move(path)), mode_(mode) {
  EXPECT_EQ(::mkfifo(path_.c_str(), 0666), 0) << path_ << ": " << std::strerror(errno);
  // Held open by the test, so the kiosk's non-blocking open finds a reader.
  fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(fd_, 0) << path_ << ": " << std::strerror(errno);
  // A small pipe fills quickly, so the writer soon feels a slow or stalled printer.
  if (mode != Mode::kReading) (void)::fcntl(fd_, F_SETPIPE_SZ, 4096);
  if (mode != Mode::kStalled) {
    reader_ = std::thread([this] { Read(); });
  }
}

FifoPrinter::~FifoPrinter() {
  Stop();
  if (fd_ >= 0) ::close(fd_);
}

std::string FifoPrinter::Captured() {
  Stop();
  std::lock_guard lock(mu_);
  return stream_;
}

void FifoPrinter::Read() {
  char buf[65536];
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stop_ when no data comes.
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::read(fd_, buf, mode_ == Mode::kSlow ? 4096 : sizeof buf);
    if (n > 0) {
      std::lock_guard lock(mu_);
      stream_.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      std::this_thread::sleep_for(10ms);  // no writer at the moment
    }
    if (mode_ == Mode::kSlow) std::this_thread::sleep_for(100ms);
  }
}

void FifoPrinter::Stop() {
  // Returns at once without a reader, so a stalled printer captures nothing and a second call is
  // harmless.
  if (!reader_.joinable()) return;
  // Gives bytes still on their way time to arrive.
  std::this_thread::sleep_for(300ms);
  stop_ = true;
  reader_.join();
  // Whatever arrived after the reader's last look.
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd_, buf, sizeof buf)) > 0) stream_.append(buf, static_cast<size_t>(n));
}

}  // namespace pexa::testing
