/*
 * Checks how an operator PIN is hashed, how the file holding its hash is judged, and how wrong
 * PINs are counted until they lock the service. Tests drive the service through Verify and
 * CurrentStatus, and read the PIN file and the lockout record straight from disk. The fixture's
 * services share both files and one hand-moved clock, so building a second service stands for a
 * restart. The PIN file must exist before a check can accept anything, which is why most tests
 * begin with SetPin.
 */
#include "services/operator_access.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "test_support.h"

namespace pexa {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using testing::ReadTextFile;
using testing::TempWorkDir;
using testing::WriteTextFile;

// A hash of "1234" at the cheapest cost: checks stay fast however many a test makes.
const std::string& CheapHash() {
  // Made once, at the first call, and then shared. The salt differs with each hashing, so the
  // tests that compare or cut this text need one fixed copy.
  static const std::string kHash = *HashOperatorPin("1234", CheapestPinCost());
  return kHash;
}

// A wall clock the test moves by hand.
struct FakeClock {
  // A fixed start keeps lockout times independent of the machine's clock.
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(seconds(1'800'000'000));
  OperatorAccessService::Clock Fn() {
    // Captures this, so a service sees a change to now at its next reading, and the FakeClock must
    // outlive every service built on it.
    return [this] { return now; };
  }
};

// Service() returns a new object each time. Only the two files carry state from one to the next.
class OperatorAccessTest : public ::testing::Test {
 protected:
  void SetPin() { WriteTextFile(pin_file_, CheapHash() + "\n", 0640); }
  OperatorAccessService Service() { return OperatorAccessService(pin_file_, "operator-lockout.json", clock_.Fn()); }

  // Must stay above pin_file_, whose initializer reads its path: members are initialized in the
  // order they are declared.
  TempWorkDir dir_;
  std::string pin_file_ = JoinPath(dir_.Path(), "etc/operator-pin");
  FakeClock clock_;
};

TEST(OperatorPin, FormatAndHash) {
  for (const char* pin : {"1234", "00000000", "987654"}) EXPECT_TRUE(IsOperatorPin(pin)) << pin;
  // Three and nine digits lie just outside the range of 4 to 8. The last entry uses full-width
  // digits, which are several bytes each in UTF-8 and do not count as digits here.
  for (const char* pin : {"", "123", "123456789", "12a4", " 1234", "1234\n", "１２３４"}) {
    EXPECT_FALSE(IsOperatorPin(pin)) << pin;
    auto hash = HashOperatorPin(pin, CheapestPinCost());
    ASSERT_FALSE(hash) << pin;
    EXPECT_EQ(hash.error().code, kErrInvalidInput);
  }
  // Salted: the same PIN never gives the same text, and the text does not hold the PIN.
  auto again = HashOperatorPin("1234", CheapestPinCost());
  ASSERT_TRUE(again);
  EXPECT_NE(*again, CheapHash());
  EXPECT_EQ(CheapHash().find("1234"), std::string::npos);
  EXPECT_TRUE(CheapHash().starts_with("$argon2id$"));
  auto interactive = HashOperatorPin("1234", InteractivePinCost());
  ASSERT_TRUE(interactive);
  // The hash text carries its own cost: m is the Argon2 memory in KiB, so 65536 is 64 MiB.
  EXPECT_NE(interactive->find("m=65536"), std::string::npos) << *interactive;
}

TEST_F(OperatorAccessTest, TheHashFileDecidesWhetherSetupOpens) {
  // make puts the file in place, state is what reading it must report, and right_pin is the
  // outcome for the correct PIN "1234".
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    PinFile state;
    PinCheck right_pin;
  } cases[] = {
      {"missing", [](const std::string&) {}, PinFile::kNone, PinCheck::kNoPin},
      {"a directory", [](const std::string& p) { ASSERT_TRUE(MakeDirs(p)); }, PinFile::kUnreadable,
       PinCheck::kUnavailable},
      {"empty", [](const std::string& p) { WriteTextFile(p, ""); }, PinFile::kUnreadable, PinCheck::kUnavailable},
      {"white space", [](const std::string& p) { WriteTextFile(p, " \n"); }, PinFile::kUnreadable,
       PinCheck::kUnavailable},
      {"the PIN itself", [](const std::string& p) { WriteTextFile(p, "1234\n"); }, PinFile::kUnreadable,
       PinCheck::kUnavailable},
      {"a cut hash", [](const std::string& p) { WriteTextFile(p, CheapHash().substr(0, 40)); }, PinFile::kUnreadable,
       PinCheck::kUnavailable},
      {"a hash and more", [](const std::string& p) { WriteTextFile(p, CheapHash() + "\n" + CheapHash()); },
       PinFile::kUnreadable, PinCheck::kUnavailable},
      {"too long", [](const std::string& p) { WriteTextFile(p, CheapHash() + std::string(2000, ' ')); },
       PinFile::kUnreadable, PinCheck::kUnavailable},
      {"a hash", [](const std::string& p) { WriteTextFile(p, CheapHash() + "\n"); }, PinFile::kSet,
       PinCheck::kAccepted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left. One case leaves a directory at the PIN file's own path,
    // where the next could not write a file.
    RemoveAll(JoinPath(dir_.Path(), "etc"));
    c.make(pin_file_);
    EXPECT_EQ(ReadOperatorPinFile(pin_file_).state, c.state);
    auto service = Service();
    EXPECT_EQ(service.CurrentStatus().pin, c.state);
    // The lockout record is not cleared between cases. Eight cases without a usable hash make
    // sixteen checks before the last one, so its kAccepted also shows that those checks do not
    // count as wrong PINs.
    EXPECT_EQ(service.Verify("1234").outcome, c.right_pin);
    EXPECT_EQ(service.Verify("9999").outcome, c.state == PinFile::kSet ? PinCheck::kWrong : c.right_pin);
  }
}

TEST_F(OperatorAccessTest, AFileTheServiceMayNotReadKeepsSetupClosed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  SetPin();
  // Leaves read access to the owner, root, alone, so the group bit from SetPin cannot help the
  // child.
  ASSERT_EQ(::chmod(pin_file_.c_str(), 0600), 0);
  // The check in a child that runs as "nobody", as the service's user would without the group.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because after setuid the process may no longer change it. Exit code 3
    // means the switch failed, 1 a wrong state and 0 success. _exit skips the exit handlers and
    // buffered output inherited from the parent.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::_exit(ReadOperatorPinFile(pin_file_).state == PinFile::kUnreadable ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(OperatorAccessTest, FiveWrongPinsLockOutEvenTheRightOneAcrossARestart) {
  SetPin();
  {
    auto service = Service();
    // Each wrong PIN takes one attempt from five. The fifth does not report zero left but
    // kLockedOut.
    for (int left : {4, 3, 2, 1}) {
      auto verdict = service.Verify("0000");
      EXPECT_EQ(verdict.outcome, PinCheck::kWrong);
      EXPECT_EQ(verdict.attempts_left, left);
    }
    auto fifth = service.Verify("0000");
    EXPECT_EQ(fifth.outcome, PinCheck::kLockedOut);
    EXPECT_EQ(fifth.retry_after, minutes(5));
    clock_.now += seconds(61);
    auto right = service.Verify("1234");
    EXPECT_EQ(right.outcome, PinCheck::kLockedOut);
    // 300 seconds less the 61 that passed leave 239. The right PIN neither ends the lockout nor
    // starts it anew.
    EXPECT_EQ(right.retry_after, seconds(239));
  }
  // A restart: a new service on the same record.
  auto restarted = Service();
  EXPECT_EQ(restarted.CurrentStatus().retry_after, seconds(239));
  EXPECT_EQ(restarted.Verify("1234").outcome, PinCheck::kLockedOut);
  // 61 + 239 = 300 seconds, exactly the end: the lockout is already over at that instant.
  clock_.now += seconds(239);
  EXPECT_EQ(restarted.CurrentStatus().retry_after, seconds(0));
  EXPECT_EQ(restarted.Verify("1234").outcome, PinCheck::kAccepted);
  // The lockout's end gives five attempts again.
  EXPECT_EQ(restarted.Verify("0000").attempts_left, 4);
}

TEST_F(OperatorAccessTest, TheCountOfWrongPinsSurvivesARestartAndTheRightPinClearsIt) {
  SetPin();
  // Each round builds its own service, so the count can only come from the record on disk.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Service().Verify("0000").outcome, PinCheck::kWrong);
  auto service = Service();
  // Three wrong PINs before and this one make four, which leaves one of five.
  EXPECT_EQ(service.Verify("0000").attempts_left, 1);
  EXPECT_EQ(service.Verify("1234").outcome, PinCheck::kAccepted);
  EXPECT_EQ(Service().Verify("0000").attempts_left, 4);
  // Input that is not 4 to 8 digits counts too.
  EXPECT_EQ(Service().Verify("12").attempts_left, 3);
  EXPECT_EQ(Service().Verify("").attempts_left, 2);
}

TEST_F(OperatorAccessTest, ARecordThatCannotBeReadLocksOutAndAClockSetBackCannotStretchIt) {
  SetPin();
  // Cut JSON, a value that is no object, a count of the wrong type and counts out of range are all
  // treated alike: as a lockout, not as a fresh start with five attempts.
  for (const char* record : {"{", "[]", R"({"failures": "many"})", R"({"failures": 99})", R"({"failures": -1})"}) {
    SCOPED_TRACE(record);
    WriteTextFile("operator-lockout.json", record, 0600);
    auto service = Service();
    EXPECT_EQ(service.Verify("1234").outcome, PinCheck::kLockedOut);
    EXPECT_EQ(service.CurrentStatus().retry_after, minutes(5));
  }
  // The clock goes back a day: the lockout still ends 5 minutes from now.
  clock_.now -= std::chrono::hours(24);
  auto service = Service();
  EXPECT_EQ(service.Verify("1234").retry_after, minutes(5));
  clock_.now += minutes(5);
  // The check before fixed the end of the lockout. Had each check started the five minutes again,
  // this one would still be refused.
  EXPECT_EQ(service.Verify("1234").outcome, PinCheck::kAccepted);
  EXPECT_EQ(ReadTextFile("operator-lockout.json"), "{\n  \"failures\": 0,\n  \"lockedUntil\": 0\n}");
  EXPECT_EQ(testing::FileMode("operator-lockout.json"), 0600u);
}

TEST_F(OperatorAccessTest, WrongPinsAtOnceAreCountedOneByOne) {
  SetPin();
  auto service = Service();
  // Sized up front, so the references the threads hold stay valid and each thread writes only its
  // own element.
  std::vector<PinCheck> outcomes(12);
  std::vector<std::thread> threads;
  for (auto& outcome : outcomes) {
    threads.emplace_back([&service, &outcome] { outcome = service.Verify("0000").outcome; });
  }
  for (auto& t : threads) t.join();
  // If two checks read the same count before either stored its own, more than four would come back
  // as kWrong. With a limit of five, 4 are wrong and the other 8 locked out.
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), PinCheck::kWrong), kMaxWrongPins - 1);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), PinCheck::kLockedOut), 12 - (kMaxWrongPins - 1));
}

TEST_F(OperatorAccessTest, StoreAndRemoveThePinFile) {
  ASSERT_TRUE(StoreOperatorPinHash(pin_file_, CheapHash(), std::nullopt));
  EXPECT_EQ(testing::FileMode(pin_file_), 0600u);
  EXPECT_EQ(ReadOperatorPinFile(pin_file_).state, PinFile::kSet);
  // Storing over an existing file also resets its mode: with a group the file becomes readable to
  // that group, without one only to its owner.
  ASSERT_TRUE(StoreOperatorPinHash(pin_file_, CheapHash(), ::getegid()));
  EXPECT_EQ(testing::FileMode(pin_file_), 0640u);
  struct stat st{};
  ASSERT_EQ(::stat(pin_file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, ::getegid());
  EXPECT_EQ(Service().Verify("1234").outcome, PinCheck::kAccepted);

  ASSERT_TRUE(RemoveOperatorPinFile(pin_file_));
  EXPECT_FALSE(EntryExists(pin_file_));
  EXPECT_TRUE(RemoveOperatorPinFile(pin_file_)) << "removing twice is no error";
  EXPECT_EQ(Service().Verify("1234").outcome, PinCheck::kNoPin);
}

}  // namespace
}  // namespace pexa
