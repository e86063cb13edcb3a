#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json.h"

namespace pexa {

// Where root's command keeps the PIN's hash (root-owned, readable by the service's group). The
// service reads it at every check, so a new or removed PIN needs no restart.
inline constexpr std::string_view kOperatorPinFile = "/etc/pexa-client/operator-pin";
// The service's record of wrong PINs, in its working directory, so a restart does not clear it.
inline constexpr std::string_view kOperatorLockoutFile = "operator-lockout.json";
inline constexpr int kMaxWrongPins = 5;
inline constexpr std::chrono::minutes kPinLockout{5};

// The memory-hard cost of a new hash; a check costs what the stored hash says.
struct PinHashCost {
  unsigned long long ops = 0;
  std::size_t mem = 0;
};
// libsodium's "interactive" limits (64 MB, about 0.1 s): the kiosk has the memory to spare for one
// check at a time, and an operator waits no longer than a tap.
PinHashCost InteractivePinCost();
// The least libsodium allows, for tests that check many PINs.
PinHashCost CheapestPinCost();

// 4 to 8 ASCII digits.
bool IsOperatorPin(std::string_view pin);
// A salted crypto_pwhash_str hash of a valid PIN; kErrInvalidInput for anything else.
Result<std::string> HashOperatorPin(std::string_view pin, PinHashCost cost);
// Replaces the PIN file atomically with `hash`: mode 0640 with `group` when given (the service's),
// else 0600. The directory is made when missing.
Status StoreOperatorPinHash(const std::string& path, std::string_view hash, std::optional<gid_t> group);
// Removes the PIN file; a missing one is no error.
Status RemoveOperatorPinFile(const std::string& path);

enum class PinFile {
  kNone,        // no file: no PIN is set and setup opens without one
  kSet,         // a readable, well-formed hash
  kUnreadable,  // cannot be read, or holds no valid hash: setup stays closed
};
struct PinFileState {
  PinFile state = PinFile::kNone;
  std::string hash;     // kSet only
  std::string problem;  // kUnreadable only: why, for the log
};
PinFileState ReadOperatorPinFile(const std::string& path);

enum class PinCheck { kAccepted, kNoPin, kWrong, kLockedOut, kUnavailable };
struct PinVerdict {
  PinCheck outcome = PinCheck::kWrong;
  int attempts_left = 0;               // kWrong: wrong PINs allowed before the lockout
  std::chrono::seconds retry_after{};  // kLockedOut: until the next PIN is checked
};
struct OperatorStatus {
  PinFile pin = PinFile::kNone;
  std::chrono::seconds retry_after{};  // 0 unless locked out
};

struct PinRequest {
  std::string Pin;
};
Status DecodeValue(const Json& value, PinRequest& out);

// The PIN step in front of the setup screen: checks PINs against the hash file and refuses every
// PIN for kPinLockout after kMaxWrongPins wrong ones in a row. The count and the end of a lockout
// are kept in `lockout_file`, written atomically at each change and read back when built.
class OperatorAccessService {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  OperatorAccessService(
      std::string pin_file, std::string lockout_file, Clock now = [] { return std::chrono::system_clock::now(); });

  OperatorStatus CurrentStatus();
  PinVerdict Verify(std::string_view pin);

  const std::string& PinFile() const { return pin_file_; }

 private:
  // The lockout still to run at `now`; ends an expired one. Caller holds mu_.
  std::chrono::seconds RemainingLockout(std::chrono::system_clock::time_point now);
  void SaveLockout();

  std::string pin_file_;
  std::string lockout_file_;
  Clock now_;
  // One check at a time: each takes the hash's memory, and the count must see every wrong PIN.
  std::mutex mu_;
  int failures_ = 0;
  std::optional<std::chrono::system_clock::time_point> locked_until_;
};

}  // namespace pexa
