#pragma once

// The program's printed lines ("Warning: ..." and the like) all leave through one sink: standard
// output unless a shell or a test sets another. Safe from any thread.

#include <fmt/core.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// Receives text as printed, newlines included.
using LogSink = std::function<void(std::string_view text)>;

// Replaces the sink; an empty one restores standard output.
void setLogSink(LogSink sink);

// The text as it is.
void logText(std::string_view text);
// One line; the newline is added.
void logLine(std::string_view line);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace base
