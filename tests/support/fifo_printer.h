#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace pexa::testing {

// A receipt printer the test holds the other end of: a FIFO at `path`. Reading, it captures the
// byte stream as a printer would get it; stalled, it is a printer that has stopped taking paper
// (the smallest pipe, never read, so one receipt fills it); slow, it takes 4 KB every 100 ms, never
// stalling but never done with a large job either.
class FifoPrinter {
 public:
  enum class Mode { kReading, kStalled, kSlow };
  FifoPrinter(std::string path, Mode mode);
  ~FifoPrinter();
  FifoPrinter(const FifoPrinter&) = delete;
  FifoPrinter& operator=(const FifoPrinter&) = delete;

  const std::string& Path() const { return path_; }
  // Everything sent so far, once the writers have been quiet for a moment; reading stops.
  std::string Captured();

 private:
  void Read();
  void Stop();

  std::string path_;
  int fd_ = -1;
  Mode mode_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string stream_;
};

}  // namespace pexa::testing
