/*
 * Plays a serial printer on the master side of a pseudo-terminal. Open makes the terminal, links
 * its slave and starts a thread in Run, which sends due answers, reads at the set pace, stores the
 * bytes and scans them for status requests. The setters and getters share that state with the
 * thread under mu_. Close ends the thread before the descriptors go, and Replug is a Close and an
 * Open with the stream emptied between them.
 */
#include "pty_printer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace pexa::testing {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

PtyPrinter::PtyPrinter(std::string link, bool raw) : link_(std::move(link)), raw_(raw) { Open(); }

PtyPrinter::~PtyPrinter() { Close(); }

void PtyPrinter::Open() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(master_, 0) << std::strerror(errno);
  EXPECT_EQ(::grantpt(master_), 0);
  EXPECT_EQ(::unlockpt(master_), 0);
  char name[128] = {};
  EXPECT_EQ(::ptsname_r(master_, name, sizeof name), 0);
  slave_ = name;
  slave_fd_ = ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(slave_fd_, 0) << slave_ << ": " << std::strerror(errno);
  if (raw_) {
    termios t{};
    ::tcgetattr(slave_fd_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_fd_, TCSANOW, &t);
  }
  std::filesystem::create_directories(std::filesystem::path(link_).parent_path());
  // Throws when something already exists at the link path, so the old link must be gone first.
  std::filesystem::create_symlink(slave_, link_);
  // No reader thread exists yet, so this needs no lock.
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
}

void PtyPrinter::Close() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  // Joined without holding mu_, since Run needs the lock to see stop_, and before the descriptors
  // are closed, since Run still uses the master.
  thread_.join();
  std::error_code ignored;
  std::filesystem::remove(link_, ignored);
  if (slave_fd_ >= 0) ::close(slave_fd_);
  if (master_ >= 0) ::close(master_);
  slave_fd_ = master_ = -1;
}

std::string PtyPrinter::Replug(std::string new_link) {
  Close();
  std::string old;
  {
    // Runs after the thread has ended, so the old stream is complete. scanned_ is an index into
    // stream_ and restarts with it, and answers still due must not reach the new line. The request
    // count, status bytes, answer mode and rate carry over.
    std::lock_guard lock(mu_);
    old = std::move(stream_);
    stream_.clear();
    scanned_ = 0;
    due_.clear();
  }
  link_ = std::move(new_link);
  Open();
  return old;
}

void PtyPrinter::SetRate(int bytes_per_second) {
  std::lock_guard lock(mu_);
  rate_ = bytes_per_second;
  // Credit earned at the old rate is dropped, and time counts from now.
  budget_ = 0;
  refilled_ = Clock::now();
}

size_t PtyPrinter::Received() {
  std::lock_guard lock(mu_);
  return stream_.size();
}

void PtyPrinter::SetStatus(std::array<std::uint8_t, 4> status) {
  std::lock_guard lock(mu_);
  status_ = status;
}

void PtyPrinter::SetAnswer(Answer answer, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  answer_ = answer;
  delay_ = delay;
}

std::string PtyPrinter::Captured() {
  // A line that never falls quiet gives what it has at the deadline, so the caller's check fails
  // instead of hanging.
  (void)Eventually(
      [&] {
        std::lock_guard lock(mu_);
        return Clock::now() - last_byte_ > 300ms;
      },
      120s, 50ms);
  std::lock_guard lock(mu_);
  return stream_;
}

int PtyPrinter::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

bool PtyPrinter::WaitForRequests(int n, std::chrono::milliseconds limit) {
  return Eventually([&] { return Requests() >= n; }, limit, 10ms);
}

void PtyPrinter::Run() {
  char buf[4096];
  for (;;) {
    std::vector<std::uint8_t> send_now;
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      auto now = Clock::now();
      // The whole list is walked because it need not be in time order: a prompt answer can be
      // queued behind a late one.
      for (auto it = due_.begin(); it != due_.end();) {
        if (it->first <= now) {
          send_now.push_back(it->second);
          it = due_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Written after the lock is released, so a write that blocks does not hold up the test's
    // calls.
    for (std::uint8_t b : send_now) (void)!::write(master_, &b, 1);

    size_t want = sizeof buf;
    {
      std::lock_guard lock(mu_);
      if (rate_ >= 0) {
        // A line's pace: bytes as time allows, with no credit saved up beyond a few milliseconds.
        auto now = Clock::now();
        budget_ += rate_ * std::chrono::duration<double>(now - refilled_).count();
        // The cap is 5 ms of bytes but at least 8: a rate of 960 gives 4.8 and so 8, a rate of
        // 9600 gives 48. A rate of 0 never earns any.
        budget_ = std::min(budget_, rate_ == 0 ? 0.0 : std::max(rate_ / 200.0, 8.0));
        refilled_ = now;
        // A read sized before the rate changed can leave the budget below zero: nothing is due then.
        want = std::min(want, static_cast<size_t>(std::max(budget_, 0.0)));
      }
    }
    // A budget below one byte is cut to 0; at 960 bytes a second each 2 ms pause earns about 2
    // bytes.
    if (want == 0) {
      std::this_thread::sleep_for(2ms);
      continue;
    }
    pollfd p{master_, POLLIN, 0};
    // The short timeout brings the loop back to stop_ and the due answers even on a silent line.
    if (::poll(&p, 1, 5) <= 0 || !(p.revents & POLLIN)) continue;
    ssize_t n = ::read(master_, buf, want);
    if (n <= 0) continue;
    std::lock_guard lock(mu_);
    if (rate_ >= 0) budget_ -= static_cast<double>(n);
    last_byte_ = Clock::now();
    stream_.append(buf, static_cast<size_t>(n));
    // A request is DLE EOT n with n from 1 to 4; answer each one as it completes.
    while (scanned_ + 3 <= stream_.size()) {
      // Up to two bytes at the end stay unscanned, so a request split over two reads is found when
      // the rest arrives.
      const auto* s = reinterpret_cast<const std::uint8_t*>(stream_.data()) + scanned_;
      if (s[0] == 0x10 && s[1] == 0x04 && s[2] >= 1 && s[2] <= 4) {
        ++requests_;
        if (answer_ != Answer::kSilent) {
          auto when = Clock::now() + (answer_ == Answer::kLate ? delay_ : 0ms);
          due_.emplace_back(when, status_[s[2] - 1]);
        }
        scanned_ += 3;
      } else {
        ++scanned_;
      }
    }
  }
}

}  // namespace pexa::testing
