#pragma once

#include <string_view>

#include <fmt/format.h>

namespace pexa {

// One operational line on standard output, written whole so lines from threads never interleave.
void LogLine(std::string_view line);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// The standard logger: "YYYY/MM/DD HH:MM:SS message" on standard error.
void StdLog(std::string_view message);

// "YYYY/MM/DD HH:MM:SS" in local time, as the standard logger writes it.
std::string StdLogStamp();

}  // namespace pexa
