#pragma once
// Log lines on standard error: "YYYY/MM/DD HH:MM:SS " in local time, then the text.
// Each line is written with one call, so lines of different threads never mix, and its
// control characters are escaped, so one line is always one record.

#include <string_view>

#include <fmt/format.h>

namespace core {

void LogLine(std::string_view text);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// A line beginning "WARNING: ".
template <class... Args>
void Warnf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine("WARNING: " + fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace core
