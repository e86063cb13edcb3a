// pexa-client-operator-pin: root sets, changes or removes the operator PIN that the kiosk asks for
// before its setup screen. Only the PIN's salted hash is stored.
#include <grp.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "platform/process.h"
#include "services/config.h"
#include "services/operator_access.h"

namespace pexa {
namespace {

constexpr const char* kUsage =
    "usage: pexa-client-operator-pin set | remove | status\n"
    "  set     asks for a new operator PIN (4 to 8 digits) twice and stores its hash\n"
    "  remove  removes the PIN: the access word opens the setup screen without one\n"
    "  status  says whether a PIN is set\n";

// One line from standard input; on a terminal with a prompt and without echo.
std::optional<std::string> ReadSecretLine(const char* prompt) {
  bool terminal = ::isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (terminal) {
    std::cerr << prompt << std::flush;
    if (::tcgetattr(STDIN_FILENO, &saved) == 0) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
  }
  std::string line;
  bool got = static_cast<bool>(std::getline(std::cin, line));
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << "\n";
  }
  if (!got) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int SetPin(const std::string& path) {
  auto pin = ReadSecretLine("New operator PIN (4 to 8 digits): ");
  if (!pin) {
    std::cerr << "pexa-client-operator-pin: no PIN given\n";
    return 1;
  }
  if (!IsOperatorPin(*pin)) {
    std::cerr << "pexa-client-operator-pin: the PIN must be 4 to 8 digits; nothing changed\n";
    return 1;
  }
  if (::isatty(STDIN_FILENO) == 1) {
    auto again = ReadSecretLine("The same PIN again: ");
    if (!again || *again != *pin) {
      std::cerr << "pexa-client-operator-pin: the two PINs differ; nothing changed\n";
      return 1;
    }
  }
  auto hash = HashOperatorPin(*pin, InteractivePinCost());
  if (!hash) {
    std::cerr << "pexa-client-operator-pin: " << hash.error().message << "\n";
    return 1;
  }
  // The service reads the file through its group; without that group (not a kiosk) only the
  // owner may read it.
  std::optional<gid_t> group;
  if (const struct group* g = ::getgrnam("pexa-client")) group = g->gr_gid;
  if (auto st = StoreOperatorPinHash(path, *hash, group); !st) {
    std::cerr << "pexa-client-operator-pin: " << st.error().message << "\n";
    return 1;
  }
  std::cout << "Operator PIN set (" << path << "). The setup screen now asks for it.\n";
  return 0;
}

int RemovePin(const std::string& path) {
  if (auto st = RemoveOperatorPinFile(path); !st) {
    std::cerr << "pexa-client-operator-pin: " << st.error().message << "\n";
    return 1;
  }
  std::cout << "Operator PIN removed. The access word opens the setup screen without a PIN.\n";
  return 0;
}

int ShowStatus(const std::string& path) {
  PinFileState file = ReadOperatorPinFile(path);
  switch (file.state) {
    case PinFile::kNone:
      std::cout << "No operator PIN is set: the access word opens the setup screen.\n";
      return 0;
    case PinFile::kSet:
      std::cout << "An operator PIN is set (" << path << ").\n";
      return 0;
    case PinFile::kUnreadable:
      std::cout << "The operator PIN cannot be used (" << file.problem
                << "): the setup screen stays closed. Set the PIN again.\n";
      return 1;
  }
  return 1;
}

}  // namespace
}  // namespace pexa

int main(int argc, char** argv) {
  using namespace pexa;
  if (argc != 2) {
    std::cerr << kUsage;
    return 2;
  }
  // A development aid, as for the service: another file than the kiosk's.
  std::string path = EnvOrEmpty("PEXA_OPERATOR_PIN_FILE");
  if (path.empty()) path = kOperatorPinFile;
  std::string command = argv[1];
  if (command == "set") return SetPin(path);
  if (command == "remove") return RemovePin(path);
  if (command == "status") return ShowStatus(path);
  std::cerr << kUsage;
  return 2;
}
