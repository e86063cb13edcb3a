#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pexa::testing {

// A receipt printer on a serial line that answers the real-time status request: a pseudo-terminal
// whose slave is linked at `link` (for example <device root>/dev/ttyUSB0). The test holds the
// master: it captures every byte the kiosk sends and answers each DLE EOT n from a table of four
// status bytes, promptly, late, or not at all. It takes bytes as fast as they come, or at a set
// rate (960 bytes a second is a 9600-baud line; 0 is a printer that takes nothing); the kernel's buffer of the line
// holds about 20 KB, after which the kiosk's writes wait for the printer. Replug pulls the device out (the kiosk's open
// descriptors fail from then on) and plugs a new one in under another name.
class PtyPrinter {
 public:
  enum class Answer { kPrompt, kLate, kSilent };
  // raw: the line as a printer port is usually set up (no output translation); otherwise the
  // terminal's defaults (line editing, echo, newline translation) stay in force.
  explicit PtyPrinter(std::string link, bool raw = true);
  ~PtyPrinter();
  PtyPrinter(const PtyPrinter&) = delete;
  PtyPrinter& operator=(const PtyPrinter&) = delete;

  const std::string& Link() const { return link_; }
  const std::string& SlavePath() const { return slave_; }
  int SlaveFd() const { return slave_fd_; }

  // The answers to n = 1..4.
  void SetStatus(std::array<std::uint8_t, 4> status);
  // kLate answers after `delay`.
  void SetAnswer(Answer answer, std::chrono::milliseconds delay = std::chrono::milliseconds(0));

  // Bytes per second the printer takes; below 0 (the default) for as fast as they come.
  void SetRate(int bytes_per_second);
  // Removes the device node, ends the line and makes a new one linked at new_link (for example
  // <device root>/dev/ttyUSB1). Gives what the old line received; Captured() starts afresh.
  std::string Replug(std::string new_link);

  // Everything the kiosk sent so far, once the line has been quiet for a moment.
  std::string Captured();
  // Bytes received so far, at once.
  size_t Received();
  // Status requests seen so far.
  int Requests();
  // Waits (up to `limit`) until at least `n` requests were seen.
  bool WaitForRequests(int n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

 private:
  void Open();
  void Close();
  void Run();

  std::string link_;
  bool raw_ = true;
  std::string slave_;
  int master_ = -1;
  int slave_fd_ = -1;  // held so the line stays up between the kiosk's opens
  std::thread thread_;
  bool stop_ = false;
  std::mutex mu_;  // guards everything below and stop_
  std::array<std::uint8_t, 4> status_{0x12, 0x12, 0x12, 0x12};
  Answer answer_ = Answer::kPrompt;
  std::chrono::milliseconds delay_{0};
  std::string stream_;
  size_t scanned_ = 0;
  int requests_ = 0;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::uint8_t>> due_;
  std::chrono::steady_clock::time_point last_byte_{};
  int rate_ = -1;
  double budget_ = 0;
  std::chrono::steady_clock::time_point refilled_{};
};

// Status bytes with no condition set: every answer has only its fixed bits.
inline constexpr std::array<std::uint8_t, 4> kPrinterReady{0x12, 0x12, 0x12, 0x12};

}  // namespace pexa::testing
