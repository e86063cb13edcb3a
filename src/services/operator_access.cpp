/*
 * Keeps the operator PIN as a hash in one file and the count of wrong attempts, with the end of
 * any lockout, in another. The PIN file is read afresh for each status query and each check, so a
 * stored or removed PIN takes effect without a restart. The lockout record is read once by the
 * constructor; after that the members lead and SaveLockout copies them to disk, so a restart
 * resumes the count. The mutex guards those members in CurrentStatus and Verify.
 */
#include "services/operator_access.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/text.h"

namespace pexa {
namespace {

using SystemClock = std::chrono::system_clock;

// A hash string is about 100 bytes; anything much longer is not one.
constexpr std::size_t kMaxHashFileSize = 1024;

void InitSodium() {
  // Idempotent and thread-safe; fails only without a random source, which sodium then aborts on.
  if (sodium_init() < 0) LogLine("Operator: libsodium could not be initialised");
}

// Rounding down would turn the last 0.2 seconds of a lockout into 0, which Verify takes to mean
// that no lockout is left.
std::chrono::seconds CeilSeconds(SystemClock::duration d) { return std::chrono::ceil<std::chrono::seconds>(d); }

}  // namespace

// The hash string records the cost it was made with, so checking a PIN needs no cost and hashes of
// either cost can be verified.
PinHashCost InteractivePinCost() { return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE}; }

PinHashCost CheapestPinCost() { return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN}; }

// The PIN is text, so "0042" is valid and differs from "42", which is too short. Verify applies
// the same rule, so narrowing it would lock out stored PINs that no longer fit.
bool IsOperatorPin(std::string_view pin) {
  if (pin.size() < 4 || pin.size() > 8) return false;
  for (char c : pin) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Each call draws a new random salt, so hashing one PIN twice gives different strings; compare
// through crypto_pwhash_str_verify, never by equality.
Result<std::string> HashOperatorPin(std::string_view pin, PinHashCost cost) {
  if (!IsOperatorPin(pin)) return Fail("the PIN must be 4 to 8 digits", kErrInvalidInput);
  InitSodium();
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, pin.data(), pin.size(), cost.ops, cost.mem) != 0) {
    return Fail("hashing the PIN failed (out of memory?)");
  }
  return std::string(out);
}

Status StoreOperatorPinHash(const std::string& path, std::string_view hash, std::optional<gid_t> group) {
  PEXA_TRY(MakeDirs(ParentDir(path)));
  auto file = PEXA_TRY(TempFile::Create(path, ".tmp", 0600));
  PEXA_TRY(file.Write(std::string(hash) + "\n"));
  if (group) {
    // Owner unchanged (root, who runs the command); the service reads through its group.
    if (::fchown(file.Fd(), static_cast<uid_t>(-1), *group) != 0) return PathError("chown", file.Path(), errno);
  }
  // The mode is widened only after the group is set; the other way round, the file's first group
  // could read it for a moment. Syncing before the commit puts the content on disk before the file
  // takes its final name.
  PEXA_TRY(file.SetMode(group ? 0640 : 0600));
  PEXA_TRY(file.Sync());
  return file.Commit(TempFile::SyncDir::kYes);
}

// A file that is already gone counts as success, so removal can be repeated.
Status RemoveOperatorPinFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, errno);
  SyncDirectory(ParentDir(path));
  return Ok();
}

// A missing file and an unusable one are kept apart, because Verify answers the first with kNoPin
// and the second with kUnavailable; a damaged file must not pass for "no PIN set".
PinFileState ReadOperatorPinFile(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) {
    if (text.error().code == kErrNotFound) return {PinFile::kNone, "", ""};
    return {PinFile::kUnreadable, "", text.error().message};
  }
  if (text->size() > kMaxHashFileSize) return {PinFile::kUnreadable, "", path + " holds no PIN hash (too long)"};
  // Trimming removes the newline that StoreOperatorPinHash appends. The search for a zero byte
  // below is needed because sodium reads a C string and would ignore what follows one.
  std::string hash(Trim(*text));
  InitSodium();
  // -1 means "not a hash of an algorithm this library knows"; 0 or 1 only say whether its cost differs.
  if (hash.empty() || hash.find('\0') != std::string::npos ||
      crypto_pwhash_str_needs_rehash(hash.c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                     crypto_pwhash_MEMLIMIT_INTERACTIVE) < 0) {
    return {PinFile::kUnreadable, "", path + " holds no PIN hash"};
  }
  return {PinFile::kSet, std::move(hash), ""};
}

Status DecodeValue(const Json& value, PinRequest& out) {
  if (!value.is_object()) return Failf("json: cannot decode {} into PinRequest", JsonTypeName(value));
  FieldReader read(value, "PinRequest");
  read("pin", out.Pin);
  return read.ReadStatus();
}

OperatorAccessService::OperatorAccessService(std::string pin_file, std::string lockout_file, Clock now)
    : pin_file_(std::move(pin_file)), lockout_file_(std::move(lockout_file)), now_(std::move(now)) {
  InitSodium();
  auto text = ReadFile(lockout_file_);
  if (!text && text.error().code == kErrNotFound) return;
  std::string problem;
  std::int64_t until = 0;
  if (!text) {
    problem = text.error().message;
  } else if (auto parsed = ParseJson(*text); !parsed) {
    problem = parsed.error().message;
  } else if (!parsed->is_object()) {
    problem = "not a JSON object";
  } else {
    FieldReader read(*parsed, "OperatorLockout");
    // These keys must match the ones SaveLockout writes.
    read("failures", failures_)("lockedUntil", until);
    if (!read.ReadStatus())
      problem = read.ReadStatus().error().message;
    else if (failures_ < 0 || failures_ > kMaxWrongPins)
      problem = "count out of range";
  }
  if (!problem.empty()) {
    // A record that cannot be read must not hand out fresh attempts: refuse PINs for one lockout.
    Logf("Operator: lockout record {} cannot be read ({}); PINs are refused for {} minutes", lockout_file_, problem,
         kPinLockout.count());
    // This overwrites whatever a partly read record left in the count. Saving then replaces the
    // bad record, so another restart resumes this lockout instead of starting a new one.
    failures_ = kMaxWrongPins;
    locked_until_ = now_() + kPinLockout;
    SaveLockout();
    return;
  }
  // SaveLockout writes 0 for "no lockout". An end too far ahead is cut back later by
  // RemainingLockout.
  if (until > 0) locked_until_ = SystemClock::time_point(std::chrono::seconds(until));
}

// Call with the mutex held: this is more than a query, as an expired lockout is cleared here
// together with the count, and saved. If the clock goes back an hour, the time left would grow by
// an hour, so the end is moved to one full lockout from now.
std::chrono::seconds OperatorAccessService::RemainingLockout(SystemClock::time_point now) {
  if (!locked_until_) return std::chrono::seconds(0);
  // A clock set back must not stretch the lockout past its length.
  if (*locked_until_ - now > kPinLockout) locked_until_ = now + kPinLockout;
  if (now < *locked_until_) return CeilSeconds(*locked_until_ - now);
  locked_until_.reset();
  failures_ = 0;
  SaveLockout();
  return std::chrono::seconds(0);
}

void OperatorAccessService::SaveLockout() {
  std::int64_t until = 0;
  if (locked_until_) {
    until = std::chrono::duration_cast<std::chrono::seconds>(locked_until_->time_since_epoch()).count();
    // Rounded up, so a restart never shortens the lockout.
    if (SystemClock::time_point(std::chrono::seconds(until)) < *locked_until_) ++until;
  }
  Json record{{"failures", failures_}, {"lockedUntil", until}};
  // A failed save is only logged; the members still enforce the lockout while the process runs.
  if (auto st = WriteFileAtomic(lockout_file_, DumpPretty(record), 0600); !st) {
    Logf("Operator: cannot save the count of wrong PINs: {}", st.error().message);
  }
}

// Without a usable PIN the time is reported as 0 and the lockout itself is left untouched.
OperatorStatus OperatorAccessService::CurrentStatus() {
  PinFileState file = ReadOperatorPinFile(pin_file_);
  std::lock_guard lock(mu_);
  return {file.state, file.state == PinFile::kSet ? RemainingLockout(now_()) : std::chrono::seconds(0)};
}

// The lock is held through the hashing, so attempts run one at a time and parallel guesses cannot
// all slip in before the count rises. The lockout is tested before the PIN, so even the right PIN
// is refused while it lasts.
PinVerdict OperatorAccessService::Verify(std::string_view pin) {
  std::lock_guard lock(mu_);
  PinFileState file = ReadOperatorPinFile(pin_file_);
  if (file.state == PinFile::kNone) return {PinCheck::kNoPin};
  if (file.state == PinFile::kUnreadable) {
    Logf("Operator: the PIN cannot be checked: {}", file.problem);
    return {PinCheck::kUnavailable};
  }
  if (auto left = RemainingLockout(now_()); left.count() > 0) return {PinCheck::kLockedOut, 0, left};

  // Something that is not 4 to 8 digits cannot match; it counts as a wrong PIN without the hashing.
  if (IsOperatorPin(pin) && crypto_pwhash_str_verify(file.hash.c_str(), pin.data(), pin.size()) == 0) {
    if (failures_ != 0) {
      failures_ = 0;
      SaveLockout();
    }
    LogLine("Operator: PIN accepted, setup opened");
    return {PinCheck::kAccepted};
  }
  ++failures_;
  // The comparison is not a plain equality because a loaded record may already hold the full count
  // without an end time; the next wrong PIN then goes past the limit and must still lock.
  if (failures_ >= kMaxWrongPins) {
    locked_until_ = now_() + kPinLockout;
    SaveLockout();
    Logf("Operator: {} wrong PINs; PINs are refused for {} minutes", kMaxWrongPins, kPinLockout.count());
    return {PinCheck::kLockedOut, 0, kPinLockout};
  }
  SaveLockout();
  Logf("Operator: wrong PIN ({} of {})", failures_, kMaxWrongPins);
  return {PinCheck::kWrong, kMaxWrongPins - failures_};
}

}  // namespace pexa
