#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace pexa {

// An operation's failure: the message text callers show or wrap, and a code where callers must
// tell cases apart (0 when they need not).
struct Error {
  std::string message;
  int code = 0;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, int code = 0) {
  return std::unexpected<Error>(Error{std::move(message), code});
}

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return Fail(fmt::format(format, std::forward<Args>(args)...));
}

// "step: cause", keeping the cause's code.
inline std::unexpected<Error> Wrap(std::string_view step, const Error& cause) {
  return std::unexpected<Error>(Error{fmt::format("{}: {}", step, cause.message), cause.code});
}

inline Status Ok() { return {}; }

// Error codes callers branch on (never on message text). File errors keep their errno as the code.
enum ErrorCode : int {
  kErrNotFound = 2,             // same value as ENOENT
  kErrInvalidInput = 22,        // the caller's input is refused; same value as EINVAL
  kErrPrinterNotOpened = 1000,  // the printer's device did not open (absent, unplugged, no access)
  kErrTooLarge = 27,            // a reply over its size cap; same value as EFBIG
  kErrMismatch = 74,            // a reply that is not what was asked for; same value as EBADMSG
};

// Evaluates a Result or Status; on failure returns its error from the enclosing function, otherwise
// yields the value (nothing for a Status):  auto text = PEXA_TRY(ReadFile(path));
#define PEXA_TRY(expr)                                                                  \
  __extension__({                                                                       \
    auto&& pexa_try_result_ = (expr);                                                   \
    if (!pexa_try_result_) return std::unexpected(std::move(pexa_try_result_).error()); \
    std::move(pexa_try_result_).value();                                                \
  })

}  // namespace pexa
