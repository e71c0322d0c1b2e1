#pragma once

// What a command needs of its terminal: results on standard output, messages (and the progress bar)
// on standard error, prompts, and one wait for whatever comes next: an event of the App, the end of
// an operation that runs on a thread of its own, Ctrl-C, a typed line or a timeout.

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/operations.h"
#include "app/shell_context.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "base/result.h"

namespace cli {

using app::Json;

struct Streams {
  int in = 0;
  int out = 1;
  int err = 2;
  bool noColour = false;  // NO_COLOR was set
};

// Writes whole texts; the progress bar is one line on a terminal, redrawn in place, which a message
// first clears. Safe for concurrent use (the App prints from its own threads).
class Output {
 public:
  explicit Output(const Streams& streams);

  void result(std::string_view text);             // stdout, a line end added
  void message(std::string_view text);            // stderr, a line end added
  void error(std::string_view text);              // "Error: text" on stderr, red on a colour terminal
  void ask(std::string_view text);                // a prompt on stderr, no line end
  void bar(std::string_view text);                // the bar's line on a terminal; nothing otherwise
  void endBar();                                  // leaves the bar's line as it is, on a line of its own
  bool errTerminal() const { return errTty_; }
  bool inTerminal() const { return inTty_; }
  int columns() const;
  std::string green(std::string_view text) const;
  bool colour() const { return colour_; }

 private:
  // Called under mu_, so texts of two threads never interleave.
  void writeAll(int fd, std::string_view text) REQUIRES(mu_);
  void clearBarLocked() REQUIRES(mu_);

  const Streams streams_;
  const bool errTty_;
  const bool inTty_;
  const bool colour_;
  base::Mutex mu_;
  bool barShown_ GUARDED_BY(mu_) = false;
};

// One thing a wait returns.
struct Happening {
  enum Kind { kEvent, kDone, kInterrupt, kLine, kEndOfInput, kTimeout } kind = kTimeout;
  std::string name;                     // kEvent: the event's name
  Json data;                            // kEvent: its data
  std::optional<base::Result<Json>> result;  // kDone: the operation's answer
  std::string line;                     // kLine: without its line end
};

// The shell context of a command: events from the App, queued for the command's one thread, and the
// ends of operations run in the background. No folder chooser (a command names its folders) and no
// desktop notices.
class TerminalContext : public app::ShellContext, public std::enable_shared_from_this<TerminalContext> {
 public:
  TerminalContext();
  void EmitEvent(const std::string& name, const nlohmann::json& data) override EXCLUDES(mu_);
  std::string PickFolder(const std::string& title) override;

  // Runs table.Call(name, args) on a thread of its own; its answer comes back as kDone.
  void CallInBackground(std::shared_ptr<const app::OperationTable> table, std::string name, Json args);

  // The next happening: queued ones first, then whichever comes first of an event, Ctrl-C (SIGINT
  // or SIGTERM, once InstallInterrupts ran), a line on `input` (when >= 0) and the timeout.
  Happening Next(std::chrono::milliseconds timeout, int input = -1) EXCLUDES(mu_);

 private:
  void post(Happening h) EXCLUDES(mu_);

  base::UniqueFd wake_;  // an eventfd
  base::Mutex mu_;
  std::deque<Happening> queue_ GUARDED_BY(mu_);
  std::string pending_;  // bytes of input past the last line end (only the command's thread)
  bool inputEnded_ = false;
};

// Ctrl-C and SIGTERM end up in TerminalContext::Next as kInterrupt from now on.
void InstallInterrupts();

// A prompt on stderr and a line from `in`; `secret`: without echo when `in` is a terminal. None at
// the end of the input or on Ctrl-C.
std::optional<std::string> prompt(Output& out, int in, std::string_view text, bool secret);

// "412 MB", "1.9 GB": decimal units, one decimal below ten (as the page shows them).
std::string formatBytes(double bytes);
// "45 s left", "3 min left", "1 h 5 min left"; "" while the speed is unknown.
std::string formatTimeLeft(double bytesLeft, double bytesPerSecond);
// "1.2 MB of 3 MB, 800 KB/s, 2 s left" of a "download-progress" event.
std::string progressText(const Json& event);
// "[#######.......]  42%" in `width` columns.
std::string progressBar(double fraction, int width);

// A QR code's module rows ("1" dark) as text: two rows per line in half blocks, a quiet zone of 2
// around, light on dark inverted so a phone reads it off a dark terminal too.
std::string drawQr(const Json& rows, bool colour);

}  // namespace cli
