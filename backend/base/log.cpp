#include "base/log.h"

#include <cstdio>
#include <string>

#include "base/mutex.h"

namespace base {
namespace {

Mutex& sinkMutex() {
  static Mutex mu;
  return mu;
}

LogSink& sink() {
  static LogSink s;
  return s;
}

}  // namespace

void setLogSink(LogSink next) {
  MutexLock lock(sinkMutex());
  sink() = std::move(next);
}

void logText(std::string_view text) {
  // Held while writing, so lines from several threads never interleave.
  MutexLock lock(sinkMutex());
  if (sink()) {
    sink()(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void logLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  logText(text);
}

}  // namespace base
