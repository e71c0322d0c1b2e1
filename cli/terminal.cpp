/*
 * Carries a command's terminal side. A self-pipe turns SIGINT and SIGTERM into a readable byte.
 * Output serialises writes to standard output and error under one mutex and keeps the redrawn
 * progress bar from mixing with messages. TerminalContext funnels App events, background operation
 * results, interrupts, typed lines and timeouts into one Next wait, where post queues a happening
 * and bumps an eventfd to wake a blocked poll. Until InstallInterrupts runs, the pipe's read end
 * stays -1, so Next and prompt never see Ctrl-C; the formatting helpers turn byte counts, speeds
 * and QR rows into text.
 */
#include "cli/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <thread>

#include <fmt/core.h>

namespace cli {

namespace {

// The self-pipe of Ctrl-C: the handler writes a byte, the waits read it.
int interruptPipe[2] = {-1, -1};

// Runs in signal context, so it only writes one byte and puts errno back for the interrupted code;
// the pipe is non-blocking, so a full pipe drops the byte rather than blocking the handler.
extern "C" void onInterrupt(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(interruptPipe[1], &byte, 1);
  errno = saved;
}

// Builds a Happening carrying only its kind, for the kinds with no payload.
Happening only(Happening::Kind kind) {
  Happening h;
  h.kind = kind;
  return h;
}

// Reads the pipe until it is empty, so several Ctrl-C presses since the last wait collapse into
// one true; false when interrupts were never installed.
bool drainInterrupt() {
  if (interruptPipe[0] < 0) return false;
  char buffer[16];
  bool any = false;
  while (::read(interruptPipe[0], buffer, sizeof buffer) > 0) any = true;
  return any;
}

}  // namespace

// A second call does nothing; if the pipe can't be made, no handler is installed and Ctrl-C keeps
// its default effect.
void InstallInterrupts() {
  if (interruptPipe[0] >= 0) return;
  if (::pipe2(interruptPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action = {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  // SA_RESTART lets many interrupted system calls resume instead of failing with EINTR; the waits
  // still learn of the signal through the pipe.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

// ---- Output ----

Output::Output(const Streams& streams)
    : streams_(streams),
      errTty_(::isatty(streams.err) == 1),
      inTty_(::isatty(streams.in) == 1),
      colour_(::isatty(streams.out) == 1 && !streams.noColour) {}

// Loops because write may take only part of the text; EINTR retries, while an error or a zero
// write drops the rest.
void Output::writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed pipe: nobody reads any more
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Carriage return then erase-to-end-of-line wipes the bar, so the next text starts at column zero
// on that same line.
void Output::clearBarLocked() {
  if (!barShown_) return;
  barShown_ = false;
  constexpr std::string_view kClear = "\r\x1b[K";
  writeAll(streams_.err, kClear);
}

void Output::result(std::string_view text) {
  base::MutexLock lock(mu_);
  clearBarLocked();
  writeAll(streams_.out, std::string(text) + "\n");
}

void Output::message(std::string_view text) {
  base::MutexLock lock(mu_);
  clearBarLocked();
  writeAll(streams_.err, std::string(text) + "\n");
}

void Output::error(std::string_view text) {
  const bool red = colour_ && errTty_;
  message(red ? fmt::format("\x1b[31mError:\x1b[0m {}", text) : fmt::format("Error: {}", text));
}

void Output::ask(std::string_view text) {
  base::MutexLock lock(mu_);
  clearBarLocked();
  writeAll(streams_.err, text);
}

// Returns before locking when standard error is no terminal, so piped output never gets
// carriage-return redraws; each call rewrites the whole line.
void Output::bar(std::string_view text) {
  if (!errTty_) return;
  base::MutexLock lock(mu_);
  barShown_ = true;
  writeAll(streams_.err, fmt::format("\r{}\x1b[K", text));
}

// The line end keeps the bar's last text on screen, unlike clearBarLocked, which wipes it.
void Output::endBar() {
  base::MutexLock lock(mu_);
  if (!barShown_) return;
  barShown_ = false;
  writeAll(streams_.err, "\n");
}

// Falls back to 80 when standard error is no terminal or reports a zero width.
int Output::columns() const {
  winsize size = {};
  if (::ioctl(streams_.err, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

std::string Output::green(std::string_view text) const {
  if (!colour_ || !errTty_) return std::string(text);
  return fmt::format("\x1b[32m{}\x1b[0m", text);
}

// ---- TerminalContext ----

TerminalContext::TerminalContext() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// Queues under the lock, then adds 1 to the eventfd outside it; the counter only makes the
// descriptor readable, and Next drains it.
void TerminalContext::post(Happening h) {
  {
    base::MutexLock lock(mu_);
    queue_.push_back(std::move(h));
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

void TerminalContext::EmitEvent(const std::string& name, const nlohmann::json& data) {
  Happening h;
  h.kind = Happening::kEvent;
  h.name = name;
  h.data = Json::parse(data.dump());  // the session's plain json, in the table's ordered kind
  post(std::move(h));
}

std::string TerminalContext::PickFolder(const std::string&) { return {}; }

void TerminalContext::CallInBackground(std::shared_ptr<const app::OperationTable> table, std::string name, Json args) {
  // Not joined: the command ends the process when it has its answer, or earlier on a second Ctrl-C.
  std::thread([self = shared_from_this(), table = std::move(table), name = std::move(name), args = std::move(args)] {
    // The thread holds a shared_ptr to this context, so the context lives until the answer is
    // posted.
    Happening h;
    h.kind = Happening::kDone;
    h.result = table->Call(name, args);
    self->post(std::move(h));
  }).detach();
}

// Each turn checks in a fixed order: a pending interrupt beats queued happenings, which beat
// buffered input lines; only then does it poll and loop.
Happening TerminalContext::Next(std::chrono::milliseconds timeout, int input) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (drainInterrupt()) return only(Happening::kInterrupt);
    {
      base::MutexLock lock(mu_);
      if (!queue_.empty()) {
        Happening h = std::move(queue_.front());
        queue_.pop_front();
        return h;
      }
    }
    if (input >= 0) {
      // A trailing carriage return is dropped, so "yes\r\n" gives "yes".
      if (auto end = pending_.find('\n'); end != std::string::npos) {
        Happening h = only(Happening::kLine);
        h.line = pending_.substr(0, end);
        if (!h.line.empty() && h.line.back() == '\r') h.line.pop_back();
        pending_.erase(0, end + 1);
        return h;
      }
      // End of input is reported only after every buffered line has been returned.
      if (inputEnded_) return only(Happening::kEndOfInput);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return only(Happening::kTimeout);
    std::array<pollfd, 3> fds = {pollfd{wake_.get(), POLLIN, 0}, pollfd{interruptPipe[0], POLLIN, 0},
                                 pollfd{input, POLLIN, 0}};
    const int count = input >= 0 ? 3 : 2;
    // Caps each poll at one second; an early return just starts another turn with the time still
    // left.
    const int ready = ::poll(fds.data(), count, static_cast<int>(std::min<long long>(left.count(), 1000)));
    // A poll failure other than a signal is reported as a timeout.
    if (ready < 0 && errno != EINTR) return only(Happening::kTimeout);
    // Reading the counter resets it, so the eventfd stops being readable until the next post.
    if (fds[0].revents & POLLIN) {
      std::uint64_t n = 0;
      [[maybe_unused]] ssize_t r = ::read(wake_.get(), &n, sizeof n);
    }
    // POLLHUP and POLLERR also trigger a read, whose zero or error result marks the input ended.
    if (count == 3 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buffer[512];
      const ssize_t n = ::read(input, buffer, sizeof buffer);
      if (n > 0) {
        pending_.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        inputEnded_ = true;
        // A last line without its line end still counts.
        if (!pending_.empty()) pending_.push_back('\n');
      }
    }
  }
}

// ---- prompts ----

std::optional<std::string> prompt(Output& out, int in, std::string_view text, bool secret) {
  const bool tty = ::isatty(in) == 1;
  termios saved = {};
  // Echo goes off only for a secret answer on a terminal whose settings could be read; ECHONL
  // still echoes the newline so the cursor leaves the prompt's line.
  const bool hide = secret && tty && ::tcgetattr(in, &saved) == 0;
  if (hide) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(in, TCSAFLUSH, &quiet);
  }
  // The prompt stays on the line the answer is typed on; a script that pipes the answers in sees none.
  if (tty) out.ask(text);
  std::string line;
  std::optional<std::string> answer;
  // Reads one byte at a time so nothing past the line end is taken from the descriptor.
  for (;;) {
    pollfd fds[2] = {{in, POLLIN, 0}, {interruptPipe[0], POLLIN, 0}};
    const int ready = ::poll(fds, interruptPipe[0] >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    // A Ctrl-C ends the wait without an answer; its byte stays in the pipe, so the next Next also
    // returns kInterrupt.
    if (ready < 0 || (interruptPipe[0] >= 0 && (fds[1].revents & POLLIN))) break;
    char c = 0;
    const ssize_t n = ::read(in, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // At end of input a partial line still counts as the answer, but an empty one gives none.
    if (n <= 0) {
      if (!line.empty()) answer = line;
      break;
    }
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      answer = line;
      break;
    }
    line.push_back(c);
  }
  if (hide) ::tcsetattr(in, TCSAFLUSH, &saved);
  return answer;
}

// ---- formatting ----

std::string formatBytes(double bytes) {
  static constexpr std::array<const char*, 5> kUnits = {"B", "KB", "MB", "GB", "TB"};
  double value = std::max(0.0, bytes);
  std::size_t unit = 0;
  // Stops at TB, so larger values stay in TB; under 1000 bytes the count is always whole. 9,960
  // bytes gives 9.96, which rounds to "10.0 KB".
  while (value >= 1000 && unit + 1 < kUnits.size()) {
    value /= 1000;
    ++unit;
  }
  if (unit == 0 || value >= 10) return fmt::format("{:.0f} {}", std::round(value), kUnits[unit]);
  return fmt::format("{:.1f} {}", std::round(value * 10) / 10, kUnits[unit]);
}

// NaN or a negative amount fails these tests and gives empty text. 3,900 s gives 65 min, "1 h 5
// min left"; 3,570 s rounds 59.5 to 60 and gives "1 h 0 min left".
std::string formatTimeLeft(double bytesLeft, double bytesPerSecond) {
  if (!(bytesPerSecond > 0) || !(bytesLeft >= 0)) return {};
  const auto seconds = static_cast<long long>(std::ceil(bytesLeft / bytesPerSecond));
  if (seconds < 60) return fmt::format("{} s left", seconds);
  const auto minutes = static_cast<long long>(std::llround(static_cast<double>(seconds) / 60));
  if (minutes < 60) return fmt::format("{} min left", minutes);
  return fmt::format("{} h {} min left", minutes / 60, minutes % 60);
}

namespace {
// A missing or non-number key reads as 0, so a partial event still formats.
double number(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0.0;
}
}  // namespace

std::string progressText(const Json& event) {
  const double done = number(event, "bytesDone");
  const double total = number(event, "bytesTotal");
  const double speed = number(event, "bytesPerSecond");
  const double reused = number(event, "bytesReused");
  std::string text = fmt::format("{} of {}", formatBytes(done), formatBytes(total));
  // Bytes taken from the versions already on disk move nothing over the network.
  if (reused > 0) text += fmt::format(", fetched {}, reused {}", formatBytes(std::max(0.0, done - reused)), formatBytes(reused));
  if (speed > 0) text += fmt::format(", {}/s", formatBytes(speed));
  // When done exceeds total, the time left is empty and omitted.
  if (auto left = formatTimeLeft(total - done, speed); !left.empty()) text += ", " + left;
  return text;
}

// Width 30 gives 23 inner cells (7 go to the brackets, a space, three digits and %); a fraction of
// 0.42 fills floor(9.66) = 9 cells and shows 42%.
std::string progressBar(double fraction, int width) {
  if (!std::isfinite(fraction)) fraction = 0;
  fraction = std::clamp(fraction, 0.0, 1.0);
  const int inner = std::max(4, width - 7);
  const int filled = static_cast<int>(std::floor(fraction * inner));
  return fmt::format("[{}{}] {:3d}%", std::string(static_cast<std::size_t>(filled), '#'),
                     std::string(static_cast<std::size_t>(inner - filled), '.'),
                     static_cast<int>(std::floor(fraction * 100)));
}

// The first row sets the width; a shorter row reads light past its end, and non-string entries are
// skipped.
std::string drawQr(const Json& rows, bool colour) {
  std::vector<std::string> grid;
  if (rows.is_array()) {
    for (const auto& r : rows) {
      if (r.is_string()) grid.push_back(r.get<std::string>());
    }
  }
  if (grid.empty()) return {};
  constexpr int kQuiet = 2;
  const int width = static_cast<int>(grid.front().size());
  const int size = width + 2 * kQuiet;
  auto dark = [&](int x, int y) {
    x -= kQuiet;
    y -= kQuiet;
    if (y < 0 || y >= static_cast<int>(grid.size()) || x < 0 || x >= width) return false;
    const std::string& row = grid[static_cast<std::size_t>(y)];
    return static_cast<std::size_t>(x) < row.size() && row[static_cast<std::size_t>(x)] == '1';
  };
  // With colour the code is black on white whatever the terminal's own colours; without, the light
  // modules are drawn, which reads right on the usual light-on-dark terminal.
  auto ink = [&](int x, int y) { return colour ? dark(x, y) : !dark(x, y); };
  std::string out;
  for (int y = 0; y < size; y += 2) {
    if (colour) out += "\x1b[30;47m";
    for (int x = 0; x < size; ++x) {
      const bool top = ink(x, y);
      // A row past the end counts as a light quiet-zone module in either mode; width 21 gives size
      // 25, so the last of 13 lines has only a top row.
      const bool bottom = y + 1 < size ? ink(x, y + 1) : !colour;
      out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
    if (colour) out += "\x1b[0m";
    out += "\n";
  }
  return out;
}

}  // namespace cli
