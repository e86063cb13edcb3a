#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace pexa {

struct ProcessOptions {
  // Variables set (or, with nullopt, removed) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  // Collect standard error together with standard output (else standard error is discarded).
  bool combine_output = false;
  // Standard input for the child; empty: /dev/null.
  std::string input;
};

struct ProcessResult {
  std::string output;
  int exit_status = 0;  // 128 + signal number when killed by a signal
};

// Finds a program on PATH the way a shell would; a name with a slash is taken as it is.
Result<std::string> LookPath(const std::string& name);

// An environment variable, with unset and empty both giving "".
std::string EnvOrEmpty(const char* name);

// Runs argv[0] found on PATH with the arguments, no shell. A non-zero exit is an error
// "exit status N" whose code is N, with the output still available through `output`.
Result<ProcessResult> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {},
                                 std::string* output_on_error = nullptr);

// Flushes standard output and ends the process at once, without any orderly shutdown.
[[noreturn]] void ExitNow(int status);

}  // namespace pexa
