/*
 * The command-line front end of the program. Run sorts the arguments into a Words record, finds
 * the command in kCommands and hands both to a CommandRun. CommandRun::go checks options and
 * argument counts, takes the instance lock for commands that change the data folder, builds the
 * App through the host and calls one method per command. Each command reaches the backend only by
 * calling operations of the App's table by name with a JSON argument array, and prints through one
 * shared Output. Long operations run in the background of the TerminalContext, whose Next hands
 * back events, typed lines, Ctrl-C, timeouts and the final answer; follow, login, signIn and play
 * each loop on it.
 */
#include "cli/cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include <fmt/core.h>

#include "app/instance_lock.h"
#include "app/play_session.h"
#include "app/version_list.h"
#include "base/log.h"
#include "base/result.h"

namespace cli {

namespace {

using namespace std::chrono_literals;
using app::Json;

// Everything a command line holds: the words and the options every command knows.
struct Words {
  // The first argument; "help X" turns it into X.
  std::string command;
  // Words that are not options, plus every word after "--" taken as it stands.
  std::vector<std::string> args;
  bool json = false;
  bool help = false;
  bool qr = false;
  bool dryRun = false;
  std::vector<std::string> unknown;  // options no command takes
};

// One row of the command table: go uses it for dispatch, help text and the argument-count check.
struct CommandInfo {
  const char* name;
  const char* synopsis;  // after "kavrimonde <name>"
  const char* summary;   // one line
  const char* details;   // the rest of its --help
  bool acts;             // changes the data folder: holds the instance lock
  // Bounds on the count of words_.args, checked in go before any lock is taken; saves narrows them
  // further there.
  std::size_t minArgs;
  std::size_t maxArgs;   // SIZE_MAX: any number
};

// -1 converted to size_t is the largest size_t, so the check args.size() > maxArgs can never fail
// for these commands.
constexpr std::size_t kMany = static_cast<std::size_t>(-1);

// UsageText lists the commands in this order. Each name must also have a branch in the dispatch
// chain at the end of go; a name without one falls through to play().
constexpr CommandInfo kCommands[] = {
    {"login", "[ACCOUNT] [--qr]", "sign in to Steam",
     "Asks for the account name (unless given) and the password, which is not shown as it is typed,\n"
     "then for a Steam Guard code when Steam sends one by e-mail. When Steam offers approval in the\n"
     "Steam Mobile App it waits for it; the code the app shows may be typed instead. With --qr it draws\n"
     "a QR code to scan with the Steam Mobile App instead. The sign-in is kept for later commands and\n"
     "for the window.",
     true, 0, 1},
    {"logout", "", "forget the saved sign-in", "Deletes the saved sign-in of this computer.", true, 0, 0},
    {"status", "", "who is signed in, the Steam folder, the data and install folders",
     "Reads only: it runs beside a window or another command.", false, 0, 0},
    {"games", "", "the installed games Kavrimonde offers",
     "Each with its Steam app id, folder name and how many of its versions are downloaded.\n"
     "Reads only: it runs beside a window or another command.",
     false, 0, 0},
    {"versions", "GAME", "the versions of a game",
     "Each with its id, name, source (catalogue, steam or custom), branch, date and size where they\n"
     "are known, and whether it is downloaded. GAME is the game's folder name, app id or name.\n"
     "Reads only: it runs beside a window or another command.",
     false, 1, 1},
    {"add-version", "GAME NAME DEPOT:MANIFEST...", "add a version by its depot and manifest ids",
     "Adds a version named NAME to GAME, made of the given depots at the given manifests.", true, 3, kMany},
    {"import", "GAME FILE|- [--dry-run]", "add the versions of a list of builds",
     "Reads a list of old builds from FILE (- for standard input): the Steam console's download_depot\n"
     "lines, depot,manifest lines under version labels (# 1.2.3), or a JSON list of\n"
     "{\"name\", \"branch\", \"date\", \"depots\": {depot: manifest}}. Lines it cannot use are named on\n"
     "standard error; the others become versions of GAME. --dry-run only shows what would be added.",
     true, 2, 2},
    {"download", "GAME VERSION", "download a version from Steam",
     "Shows a progress bar with the bytes, the speed and the time left on a terminal, and a plain line\n"
     "every few seconds otherwise. Ctrl-C pauses the download in the download queue (the window shows\n"
     "it paused) and keeps what has arrived: the next download of the same version goes on from there.\n"
     "Needs a sign-in (kavrimonde login).",
     true, 2, 2},
    {"verify", "GAME VERSION", "check a downloaded version's files against Steam's manifests",
     "Fails (exit code 1) when files are damaged: kavrimonde repair fetches them again.", true, 2, 2},
    {"repair", "GAME VERSION", "fetch again the damaged files of a version",
     "Needs a sign-in (kavrimonde login).", true, 2, 2},
    {"uninstall", "GAME VERSION", "delete a downloaded version", "Its isolated saves are kept.", true, 2, 2},
    {"optimize", "GAME", "share identical files between a game's downloaded versions",
     "Files with the same contents in several versions are stored once.", true, 1, 1},
    {"saves", "history GAME | restore GAME SNAPSHOT", "the dated snapshots of a game's saves, and putting one back",
     "Kavrimonde keeps a snapshot of a game's saves before and after every session. history lists them,\n"
     "newest first; restore puts one back, after keeping what the save folders hold now as a snapshot of\n"
     "its own. history only reads: it runs beside a window or another command.",
     true, 2, 3},
    {"play", "GAME VERSION", "play a downloaded version in place of the installed one",
     "Swaps the version in, starts the game and waits for it to end, then puts the installed game and\n"
     "its saves back; each step is printed. Ctrl-C ends the session the same way.",
     true, 2, 2},
};

// Linear, case-sensitive exact match; null for an unknown name, which Run turns into exit code
// kBadUsage.
const CommandInfo* findCommand(std::string_view name) {
  for (const auto& c : kCommands) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// The middle placeholder adds a space only when the synopsis is non-empty, so logout gets "Usage:
// kavrimonde logout [--json]" with no double space.
std::string commandHelp(const CommandInfo& c) {
  return fmt::format("Usage: kavrimonde {} {}{}[--json]\n\n{}.\n\n{}\n\n  --json  the result as JSON on standard output\n"
                     "  --help  this text\n",
                     c.name, c.synopsis, *c.synopsis ? " " : "", c.summary, c.details);
}

// Only a cancellation and a missing sign-in get their own exit codes; every other kind, invalid
// arguments included, becomes kFailed (usage substitutes kBadUsage itself).
int codeOf(const base::Error& error) {
  switch (error.kind()) {
    case base::ErrorKind::kCancelled:
      return kCancelled;
    case base::ErrorKind::kNotSignedIn:
      return kNeedsSignIn;
    default:
      return kFailed;
  }
}

// What one command run has: its output, the App, the table and the terminal's shell context.
class CommandRun {
 public:
  // output_ lives on the heap and out_ is a reference to it; out_ is declared after output_, so it
  // binds once the pointer is set. The App's printer and the log sink keep copies of output_, so
  // the Output can outlive this object.
  CommandRun(const Host& host, Words words)
      : host_(host), words_(std::move(words)), output_(std::make_shared<Output>(host.streams)), out_(*output_) {}

  int go(const CommandInfo& info);

 private:
  // ---- around the operations ----
  void startApp(bool startup);
  // A synchronous call through the operation table; table_ is only set by startApp, so no command
  // may call before it.
  base::Result<Json> call(std::string_view name, Json args) { return table_->Call(name, args); }
  // The reason on stderr; with --json also the error as the bridges answer it, on stdout.
  int failed(const base::Error& error) {
    // The progress bar is closed first, so the error starts on a line of its own and not after a
    // half-drawn bar.
    out_.endBar();
    out_.error(error.text());
    if (words_.json) {
      // The error object carries text and kind, a single field when set, and a list of per-field
      // texts when there are any.
      Json e = {{"text", error.text()}, {"kind", base::kindName(error.kind())}};
      if (!error.field().empty()) e["field"] = error.field();
      if (!error.fields().empty()) {
        Json fields = Json::array();
        for (const auto& f : error.fields()) fields.push_back(Json{{"field", f.field}, {"text", f.text}});
        e["fields"] = std::move(fields);
      }
      printJson(Json{{"error", e}});
    }
    return codeOf(error);
  }
  // The exit code from failed is thrown away so that usage errors always exit with kBadUsage, not
  // kFailed.
  int usage(std::string_view text) {
    (void)failed(base::Error(base::ErrorKind::kInvalidArgument, std::string(text)));
    out_.message(fmt::format("See: kavrimonde {} --help", words_.command));
    return kBadUsage;
  }
  // Indented by two spaces.
  void printJson(const Json& j) { out_.result(j.dump(2)); }

  // The game a word names (folder name, app id, catalogue id, then name without regard to case).
  base::Result<Json> findGame(const std::string& word);
  // Exact id first, then a name compared without regard to ASCII case; a name shared by several
  // versions is an error.
  base::Result<Json> findVersion(const Json& game, const std::string& word);
  // Filled from the GetVersionRequest answer; depots and manifests stay in the order the operation
  // returns them, and DownloadDepots gets both lists as they are.
  struct Request {
    std::string appId, folderName, versionName, path, executable;
    std::vector<std::string> depots, manifests;
  };
  base::Result<Request> request(const Json& game, const Json& version);
  // The game and version the command's words GAME VERSION name, with the version's request.
  struct Target {
    Json game, version;
    Request req;
  };
  // Reads words_.args[0] and [1]: only commands whose table row requires at least two arguments
  // may call it.
  base::Result<Target> target();
  // The command's answer on standard output: the JSON with --json, else the text.
  int report(const Json& json, const std::string& text) {
    // Either form is the result; both paths return kDone.
    if (words_.json) {
      printJson(json);
    } else {
      out_.result(text);
    }
    return kDone;
  }
  // Signs in with the saved login; a code to return when that fails.
  std::optional<int> signIn();
  // The version's record as the list has it now.
  Json versionNow(const std::string& folderName, const std::string& versionId);

  // ---- the commands ----
  int login();
  int logout();
  int status();
  int games();
  int versions();
  int addVersion();
  int importList();
  int download();
  int check(bool repair);
  int uninstall();
  int optimize();
  int saves();
  int play();

  // Follows a running operation's progress events until its answer comes.
  struct Watch {
    const char* event;          // the progress event to show
    const char* label;          // "Downloading", "Checking"
    Request req;
    std::function<void()> onInterrupt;  // the first Ctrl-C; null: a Ctrl-C ends the command at once
  };
  // interrupted is both read and set: true means a first Ctrl-C has already been handled, so the
  // next one stops at once.
  base::Result<Json> follow(const Watch& w, bool& interrupted);

  // A reference: the Host must outlive the run, as it does when Run builds the CommandRun on its
  // own stack.
  const Host& host_;
  Words words_;
  // Shared with the App's printer and the log sink, which threads of the App may call to the end.
  std::shared_ptr<Output> output_;
  Output& out_;
  std::shared_ptr<app::App> app_;
  // Built by startApp from app_, so whoever holds the table also keeps the App alive.
  std::shared_ptr<const app::OperationTable> table_;
  // Made at construction and shared with the startup thread and the background calls.
  std::shared_ptr<TerminalContext> ctx_ = std::make_shared<TerminalContext>();
  // Held for the whole run when the command changes the data folder.
  std::unique_ptr<app::InstanceLock> lock_;
};

// Wires printing and logging to the shared Output, builds the App and, when startup is set, runs
// its startup as the window does.
void CommandRun::startApp(bool startup) {
  app::AppServices services;
  std::shared_ptr<Output> out = output_;
  services.print = [out](std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    out->message(text);
  };
  // The backend's printed lines are messages too: standard output holds results only.
  base::setLogSink([out](std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    out->message(text);
  });
  // The play session as in the window; no update task: a command never replaces the program under a
  // script that runs it.
  app::addPlayServices(services);
  // Left empty so that no command ever replaces the program while a script is running it.
  services.updater = nullptr;
  app_ = host_.makeApp(std::move(services));
  // The aliasing constructor: it points at the App's operation table but shares ownership of app_.
  table_ = std::shared_ptr<const app::OperationTable>(app_, &app_->operations());
  // Read-only commands stop here: no context is set and no interrupted session is healed.
  if (!startup) return;
  // As the window does: the context first, then the healing of an interrupted session, which may
  // wait long; the command goes on once the context is set.
  std::thread([app = app_, ctx = ctx_] { app->startup(ctx); }).detach();
  // Polls every 5 ms, at most 2000 times (about 10 seconds), then goes on whether or not the App
  // reports that it has started.
  for (int i = 0; i < 2000 && !app_->started(); ++i) std::this_thread::sleep_for(5ms);
}

int CommandRun::go(const CommandInfo& info) {
  // Help comes before every check, so "kavrimonde verify --help" prints help without GAME or
  // VERSION.
  if (words_.help) {
    out_.result(commandHelp(info));
    return kDone;
  }
  // Only the first unknown option is named.
  if (!words_.unknown.empty()) return usage(fmt::format("unknown option {}", words_.unknown.front()));
  if (words_.qr && std::string_view(info.name) != "login") return usage("--qr is an option of kavrimonde login");
  if (words_.dryRun && std::string_view(info.name) != "import") return usage("--dry-run is an option of kavrimonde import");
  // For example, add-version with two arguments has 2 < minArgs 3 and fails with "kavrimonde
  // add-version takes GAME NAME DEPOT:MANIFEST...".
  if (words_.args.size() < info.minArgs || words_.args.size() > info.maxArgs) {
    return usage(fmt::format("kavrimonde {} takes {}", info.name, *info.synopsis ? info.synopsis : "no arguments"));
  }
  const std::string_view name = info.name;
  // Commands that wait turn Ctrl-C into a clean stop; the others end at once as any program does.
  if (name == "login" || name == "download" || name == "verify" || name == "repair" || name == "play") {
    // Installed before the lock and the App, so that a Ctrl-C at any later point reaches the
    // context as an interrupt.
    InstallInterrupts();
  }
  bool acts = info.acts;
  // args[0] exists because minArgs is 2. history must have exactly 2 words and restore 3, and only
  // restore takes the lock.
  if (name == "saves") {
    const std::string& sub = words_.args[0];
    if (sub != "history" && sub != "restore") return usage(fmt::format("unknown saves command {}", sub));
    if (words_.args.size() != (sub == "history" ? 2u : 3u)) return usage(fmt::format("kavrimonde saves takes {}", info.synopsis));
    acts = sub == "restore";
  }
  // A preview changes nothing.
  if (name == "import" && words_.dryRun) acts = false;
  if (acts) {
    // The lock is described by the command line, e.g. "kavrimonde download GAME VERSION".
    std::string what = fmt::format("kavrimonde {}", info.name);
    for (const auto& a : words_.args) what += " " + a;
    auto lock = app::InstanceLock::Take(host_.dataDir, what);
    // A failed Take ends the command as an ordinary error before any App exists.
    if (!lock) return failed(lock.error());
    lock_ = std::move(*lock);
  }
  // Only commands that change the data folder run the App's startup.
  startApp(acts);
  if (name == "login") return login();
  if (name == "logout") return logout();
  if (name == "status") return status();
  if (name == "games") return games();
  if (name == "versions") return versions();
  if (name == "add-version") return addVersion();
  if (name == "import") return importList();
  if (name == "download") return download();
  if (name == "verify") return check(false);
  if (name == "repair") return check(true);
  if (name == "uninstall") return uninstall();
  if (name == "optimize") return optimize();
  if (name == "saves") return saves();
  // Any name not matched above ends here.
  return play();
}

// ---- lookups ----

std::string lower(std::string s) {
  // Only ASCII letters are folded; any other byte is left as it is, so non-ASCII letters still
  // compare by case.
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// A missing key or a value that is not a string gives the empty string.
std::string text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Elements that are not strings are skipped; a missing key or a non-array gives an empty list.
std::vector<std::string> texts(const Json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Each call fetches the game list again, so the lookup sees any change made by an operation just
// before.
base::Result<Json> CommandRun::findGame(const std::string& word) {
  auto games = call("GetCuratedGames", Json::array());
  if (!games) return base::fail(games.error());
  // Keys form the outer loop: a word that matches one game's folderName and another game's appId
  // returns the first game, since folderName is tried first.
  for (const char* key : {"folderName", "appId", "id"}) {
    for (const auto& g : *games) {
      if (text(g, key) == word) return g;
    }
  }
  std::vector<const Json*> named;
  for (const auto& g : *games) {
    if (lower(text(g, "name")) == lower(word)) named.push_back(&g);
  }
  // A name shared by several games is an error that counts them, rather than a guess.
  if (named.size() == 1) return *named.front();
  if (named.size() > 1) return base::failf("{} names {} games: give the folder name or app id", word, named.size());
  return base::failf("no installed game {} (kavrimonde games lists them)", word);
}

base::Result<Json> CommandRun::findVersion(const Json& game, const std::string& word) {
  // A game without "versions" offers nothing to match, so only the not-found error can result.
  const Json& list = game.contains("versions") ? game["versions"] : Json::array();
  for (const auto& v : list) {
    if (text(v, "id") == word) return v;
  }
  std::vector<const Json*> named;
  for (const auto& v : list) {
    if (lower(text(v, "name")) == lower(word)) named.push_back(&v);
  }
  if (named.size() == 1) return *named.front();
  if (named.size() > 1) return base::failf("{} names {} versions of {}: give its id", word, named.size(), text(game, "name"));
  return base::failf("{} has no version {} (kavrimonde versions {} lists them)", text(game, "name"), word,
                     text(game, "folderName"));
}

// The version's request as the page gets it: its folder, path, depots with their manifests, and
// the program it starts.
base::Result<CommandRun::Request> CommandRun::request(const Json& game, const Json& version) {
  // Positional arguments: the game's folder name, then the version's id.
  auto got = call("GetVersionRequest", Json{text(game, "folderName"), text(version, "id")});
  if (!got) return base::fail(got.error());
  Request r;
  r.appId = text(*got, "appId");
  r.folderName = text(*got, "folderName");
  r.versionName = text(*got, "versionName");
  r.path = text(*got, "path");
  r.executable = text(*got, "executable");
  r.depots = texts(*got, "depotIds");
  r.manifests = texts(*got, "manifestIds");
  return r;
}

base::Result<CommandRun::Target> CommandRun::target() {
  auto game = findGame(words_.args[0]);
  if (!game) return base::fail(game.error());
  auto version = findVersion(*game, words_.args[1]);
  if (!version) return base::fail(version.error());
  auto req = request(*game, *version);
  if (!req) return base::fail(req.error());
  return Target{std::move(*game), std::move(*version), std::move(*req)};
}

// Looked up again after an operation, so the record shows what the operation changed; an empty
// object when the game or version is no longer found.
Json CommandRun::versionNow(const std::string& folderName, const std::string& versionId) {
  auto game = findGame(folderName);
  if (!game) return Json::object();
  for (const auto& v : (*game)["versions"]) {
    if (text(v, "id") == versionId) return v;
  }
  return Json::object();
}

// nullopt means signed in; any other value is the exit code the command should return at once,
// after its message has been printed.
std::optional<int> CommandRun::signIn() {
  auto saved = call("GetSavedUsername", Json::array());
  if (!saved) return failed(saved.error());
  if (!saved->is_string() || saved->get<std::string>().empty()) {
    return failed(base::Error(base::ErrorKind::kNotSignedIn, "not signed in: run kavrimonde login first"));
  }
  // Four empty strings, where login passes the account, the password and the codes.
  if (auto started = call("ConnectToSteam", Json::array({"", "", "", ""})); !started) return failed(started.error());
  for (;;) {
    // Each wait lasts up to ten minutes, and every event restarts it; events other than the two
    // sign-in answers are skipped.
    Happening h = ctx_->Next(10min);
    if (h.kind == Happening::kInterrupt) {
      (void)call("CancelLogin", Json::array());
      out_.message("Sign-in cancelled.");
      return kCancelled;
    }
    if (h.kind == Happening::kTimeout) {
      return failed(base::Error(base::ErrorKind::kTimedOut, "Steam did not answer the sign-in"));
    }
    if (h.kind != Happening::kEvent) continue;
    if (h.name == "steam-logged-in") return std::nullopt;
    if (h.name == "steam-login-failed") {
      // The "message" field, falling back to "text" when it is empty.
      const std::string message = text(h.data, "message").empty() ? text(h.data, "text") : text(h.data, "message");
      // A connection failure exits with kFailed; any other failure is kNotSignedIn, exit code 3,
      // pointing to kavrimonde login.
      if (h.data.value("connection", false)) {
        return failed(base::Error(base::ErrorKind::kConnectionLost, fmt::format("cannot reach Steam: {}", message)));
      }
      return failed(base::Error(base::ErrorKind::kNotSignedIn,
                                fmt::format("the saved sign-in no longer works ({}): run kavrimonde login", message)));
    }
  }
}

// ---- commands ----

int CommandRun::login() {
  std::string user, password;
  bool qr = words_.qr;
  // With --qr the account is whoever scans the code, so an account word is a usage error.
  if (qr) {
    if (!words_.args.empty()) return usage("kavrimonde login --qr takes no account: the one that scans signs in");
    if (auto begun = call("BeginQRLogin", Json::array()); !begun) return failed(begun.error());
  } else {
    if (!words_.args.empty()) {
      user = words_.args.front();
    } else {
      // A prompt that returns nothing, as at end of input, ends the command as cancelled.
      auto typed = prompt(out_, host_.streams.in, "Steam account: ", false);
      if (!typed) return kCancelled;
      user = *typed;
    }
    auto typed = prompt(out_, host_.streams.in, "Password: ", true);
    if (!typed) return kCancelled;
    password = *typed;
    // Both answers are checked only after both prompts, so an empty account still asks for the
    // password.
    if (user.empty() || password.empty()) return usage("both the account name and the password are needed");
    // The four slots are account, password, e-mail code and code from the mobile app, as the two
    // code cases further down fill them.
    if (auto started = call("ConnectToSteam", Json::array({user, password, "", ""})); !started) {
      return failed(started.error());
    }
  }
  // -1 tells Next not to watch standard input.
  int input = -1;  // stdin, once a code from the mobile app may be typed
  for (;;) {
    Happening h = ctx_->Next(15min, input);
    switch (h.kind) {
      case Happening::kInterrupt:
        (void)call("CancelLogin", Json::array());
        out_.message("Sign-in cancelled.");
        return kCancelled;
      case Happening::kTimeout:
        (void)call("CancelLogin", Json::array());
        return failed(base::Error(base::ErrorKind::kTimedOut, "the sign-in took too long"));
      // A typed line is sent in the fourth slot as the mobile app's code; blank lines are ignored.
      // Standard input stops being watched until Steam asks again.
      case Happening::kLine:
        if (h.line.empty()) continue;
        if (auto sent = call("ConnectToSteam", Json::array({user, password, "", h.line})); !sent) {
          return failed(sent.error());
        }
        input = -1;
        continue;
      case Happening::kEndOfInput:
        input = -1;
        continue;
      // No background operation runs during login, so an answer is never expected here.
      case Happening::kDone:
        continue;
      case Happening::kEvent:
        break;
    }
    if (h.name == "steam-qr") {
      out_.message("Scan this code with the Steam Mobile App (Ctrl-C gives up):");
      out_.message(drawQr(h.data.contains("modules") ? h.data["modules"] : Json(), out_.colour()));
    } else if (h.name == "steam-auth-pending") {
      out_.message(h.data.is_string() ? h.data.get<std::string>() : "Waiting for approval in the Steam Mobile App...");
      out_.message("Or type the code the app shows and press Enter.");
      // From now on a typed line arrives as kLine.
      input = host_.streams.in;
    } else if (h.name == "steam-login-failed") {
      const std::string why = text(h.data, "text");
      const std::string message = text(h.data, "message").empty() ? why : text(h.data, "message");
      // Steam sent a code by e-mail.
      const bool needsCode = text(h.data, "kind") == "needs_guard_code";
      // With --qr there is no account or password to send with a code, so this case falls through
      // to the failure below.
      if (needsCode && !qr) {
        const bool device = text(h.data, "field") == "device";
        auto code = prompt(out_, host_.streams.in,
                           device ? "Steam Guard code from the Steam Mobile App: " : "Steam Guard code (sent to your e-mail): ",
                           false);
        if (!code) {
          (void)call("CancelLogin", Json::array());
          return kCancelled;
        }
        // A code from the mobile app goes in the fourth slot, an e-mail code in the third.
        const Json codes = device ? Json::array({user, password, "", *code}) : Json::array({user, password, *code, ""});
        if (auto sent = call("ConnectToSteam", codes); !sent) {
          return failed(sent.error());
        }
        continue;
      }
      const std::string kind = text(h.data, "kind");
      // The kind named in the event, or kOther when it is empty or unknown. Message and text are
      // both shown when they differ: message "A" with text "B" prints "A (B)".
      return failed(base::Error(kind.empty() ? base::ErrorKind::kOther : base::kindFromName(kind).value_or(base::ErrorKind::kOther),
                                why.empty() || why == message ? message : fmt::format("{} ({})", message, why)));
    } else if (h.name == "steam-logged-in") {
      auto name = call("GetSavedUsername", Json::array());
      // The saved name is preferred; the typed account is used only when it cannot be read.
      const std::string who = name && name->is_string() ? name->get<std::string>() : user;
      return report(Json{{"username", who}}, fmt::format("Signed in as {}.", who));
    }
  }
}

int CommandRun::logout() {
  // Read before Logout deletes the sign-in; a failed read only leaves the name blank, while a
  // failed Logout fails the command.
  auto name = call("GetSavedUsername", Json::array());
  if (auto done = call("Logout", Json::array()); !done) return failed(done.error());
  const std::string who = name && name->is_string() ? name->get<std::string>() : "";
  return report(Json{{"signedOut", who.empty() ? Json(nullptr) : Json(who)}},
                who.empty() ? "No one was signed in." : fmt::format("Signed out {}.", who));
}

int CommandRun::status() {
  // Five reads, and any single failure fails the whole command.
  auto name = call("GetSavedUsername", Json::array());
  if (!name) return failed(name.error());
  auto steam = call("GetSteamFolder", Json::array());
  if (!steam) return failed(steam.error());
  auto settings = call("GetSettings", Json::array());
  if (!settings) return failed(settings.error());
  auto version = call("GetAppVersion", Json::array());
  if (!version) return failed(version.error());
  auto session = call("GetPlaySession", Json::array());
  if (!session) return failed(session.error());
  const std::string who = name->is_string() ? name->get<std::string>() : "";
  if (words_.json) {
    printJson(Json{{"username", who.empty() ? Json(nullptr) : Json(who)},
                   {"steamFolder", *steam},
                   {"dataDir", host_.dataDir},
                   {"settings", *settings},
                   {"playSession", *session},
                   {"version", *version}});
    return kDone;
  }
  std::string lines = fmt::format("Signed in:      {}\n", who.empty() ? "no one (kavrimonde login)" : who);
  lines += fmt::format("Steam folder:   {}{}\n", text(*steam, "path"),
                       steam->value("found", false) ? fmt::format(" ({})", text(*steam, "kind")) : " (not found)");
  lines += fmt::format("Data folder:    {}\n", host_.dataDir);
  lines += fmt::format("Install folder: {}\n", text(*settings, "installDir"));
  // A line for a running session only when GetPlaySession answers with an object.
  if (session->is_object()) {
    lines += fmt::format("Playing:        {} {} ({})\n", text(*session, "folderName"), text(*session, "versionName"),
                         text(*session, "state"));
  }
  lines += fmt::format("Kavrimonde {}", version->is_string() ? version->get<std::string>() : "");
  out_.result(lines);
  return kDone;
}

// Columns padded to their widest cell.
std::string table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& r : rows) {
    widths.resize(std::max(widths.size(), r.size()));
    for (std::size_t i = 0; i < r.size(); ++i) widths[i] = std::max(widths[i], r[i].size());
  }
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (std::size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      if (i + 1 < r.size()) line += std::string(widths[i] - r[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  // No newline after the last row.
  if (!out.empty()) out.pop_back();
  return out;
}

int CommandRun::games() {
  auto games = call("GetCuratedGames", Json::array());
  if (!games) return failed(games.error());
  if (words_.json) {
    printJson(*games);
    return kDone;
  }
  if (games->empty()) {
    out_.message("No game that Kavrimonde offers is installed in Steam.");
    return kDone;
  }
  std::vector<std::vector<std::string>> rows = {{"NAME", "APP ID", "FOLDER", "DOWNLOADED"}};
  for (const auto& g : *games) {
    std::size_t total = 0, downloaded = 0;
    // Counts every entry of "versions" and the ones flagged isDownloaded, shown as "2 of 5".
    for (const auto& v : g["versions"]) {
      ++total;
      if (v.value("isDownloaded", false)) ++downloaded;
    }
    rows.push_back({text(g, "name"), text(g, "appId"), text(g, "folderName"), fmt::format("{} of {}", downloaded, total)});
  }
  out_.result(table(rows));
  return kDone;
}

std::string sizeOf(const Json& v) {
  // The size on disk takes precedence over the listed size; a value of zero or below counts as
  // unknown and shows "-".
  if (auto it = v.find("sizeOnDisk"); it != v.end() && it->is_number() && it->get<double>() > 0) {
    return formatBytes(it->get<double>());
  }
  if (auto it = v.find("size"); it != v.end() && it->is_number() && it->get<double>() > 0) {
    return formatBytes(it->get<double>());
  }
  return "-";
}

std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

int CommandRun::versions() {
  auto game = findGame(words_.args[0]);
  if (!game) return failed(game.error());
  const Json& list = (*game)["versions"];
  if (words_.json) {
    printJson(list);
    return kDone;
  }
  std::vector<std::vector<std::string>> rows = {{"ID", "NAME", "SOURCE", "BRANCH", "DATE", "SIZE", "DOWNLOADED"}};
  for (const auto& v : list) {
    std::string downloaded = v.value("isDownloaded", false) ? "yes" : "no";
    // A version needing repair shows "damaged" whether or not it is flagged as downloaded.
    if (v.value("needsRepair", false)) downloaded = "damaged";
    rows.push_back({text(v, "id"), text(v, "name"), orDash(text(v, "source")), orDash(text(v, "branch")),
                    orDash(text(v, "date")), sizeOf(v), downloaded});
  }
  out_.result(table(rows));
  return kDone;
}

int CommandRun::addVersion() {
  auto game = findGame(words_.args[0]);
  if (!game) return failed(game.error());
  const std::string name = words_.args[1];
  std::vector<std::string> depots, manifests;
  for (std::size_t i = 2; i < words_.args.size(); ++i) {
    const std::string& pair = words_.args[i];
    // Split at the first colon: "1:2:3" gives depot "1" and manifest "2:3". Empty halves are not
    // rejected here.
    const auto colon = pair.find(':');
    if (colon == std::string::npos) return usage(fmt::format("{} is not DEPOT:MANIFEST", pair));
    depots.push_back(pair.substr(0, colon));
    manifests.push_back(pair.substr(colon + 1));
  }
  const std::string folder = text(*game, "folderName");
  if (auto added = call("AddCustomVersion", Json::array({folder, name, depots, manifests})); !added) {
    return failed(added.error());
  }
  Json record = Json::object();
  // The answer of AddCustomVersion is not used; the list is read again and the last custom version
  // with this name becomes the record. When none matches, the record is empty and the text shows
  // "-" as its id.
  if (auto now = findGame(folder)) {
    for (const auto& v : (*now)["versions"]) {
      if (text(v, "source") == "custom" && text(v, "name") == name) record = v;
    }
  }
  return report(record,
                fmt::format("Added {} to {} as {}.", name, text(*game, "name"), orDash(text(record, "id"))));
}

int CommandRun::importList() {
  auto game = findGame(words_.args[0]);
  if (!game) return failed(game.error());
  const std::string& source = words_.args[1];
  // One byte past the largest list the operation takes, so that it refuses a longer one itself.
  std::string list;
  {
    // "-" reads the host's standard input, which is never closed here; a file is opened
    // close-on-exec.
    const int fd = source == "-" ? host_.streams.in : ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failed(base::Error(base::ErrorKind::kNotFound, fmt::format("cannot open {}: {}", source, std::strerror(errno))));
    char buffer[65536];
    // Reading stops once more than kMaxListBytes bytes are held; since one read takes up to 64
    // KiB, the list may run past the limit by that much.
    while (list.size() <= app::kMaxListBytes) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      // A read interrupted by a signal is retried.
      if (n < 0 && errno == EINTR) continue;
      // End of input and any other read error both end the loop with what has arrived.
      if (n <= 0) break;
      list.append(buffer, static_cast<std::size_t>(n));
    }
    if (fd != host_.streams.in) ::close(fd);
  }
  const std::string folder = text(*game, "folderName");
  // The first call, with false, only plans; its problems are printed as warnings even when the
  // import goes on to apply.
  auto plan = call("ImportVersions", Json::array({folder, list, false}));
  if (!plan) return failed(plan.error());
  for (const auto& p : (*plan)["problems"]) {
    const int line = p.value("line", 0);
    out_.message(line > 0 ? fmt::format("Warning: line {}: {}", line, text(p, "text")) : fmt::format("Warning: {}", text(p, "text")));
  }
  if (!words_.dryRun) {
    // The same list again with true, to apply it; that answer replaces the plan in what is
    // printed.
    auto applied = call("ImportVersions", Json::array({folder, list, true}));
    if (!applied) return failed(applied.error());
    plan = std::move(applied);
  }
  if (words_.json) {
    printJson(*plan);
    return kDone;
  }
  std::vector<std::vector<std::string>> rows = {{"NAME", "BRANCH", "DATE", "DEPOTS"}};
  for (const auto& v : (*plan)["versions"]) {
    rows.push_back({text(v, "name"), orDash(text(v, "branch")), orDash(text(v, "date")),
                    std::to_string(texts(v, "depotIds").size())});
  }
  // The count leaves out the header row.
  const std::size_t count = rows.size() - 1;
  out_.result(fmt::format("{} {} version{} to {}:\n{}", words_.dryRun ? "Would add" : "Added", count, count == 1 ? "" : "s",
                          text(*game, "name"), table(rows)));
  return kDone;
}

// Returns the operation's answer when kDone arrives, or a cancelled error on a Ctrl-C that cannot
// be handed to onInterrupt.
base::Result<Json> CommandRun::follow(const Watch& w, bool& interrupted) {
  auto lastPlain = std::chrono::steady_clock::now();
  Json last;
  for (;;) {
    // One-second waits keep the loop turning even when no event comes.
    Happening h = ctx_->Next(1s);
    if (h.kind == Happening::kDone) {
      out_.endBar();
      return std::move(*h.result);
    }
    if (h.kind == Happening::kInterrupt) {
      // A second Ctrl-C, or the first one when no onInterrupt is set, abandons the wait at once.
      if (interrupted || !w.onInterrupt) {
        out_.endBar();
        return base::fail(base::ErrorKind::kCancelled, "stopped at once");
      }
      interrupted = true;
      w.onInterrupt();
      continue;
    }
    if (h.kind != Happening::kEvent) continue;
    // A verify watch also takes download-progress, since repair fetches files; such lines carry
    // w.label, while verify-progress lines say "Checking".
    if (h.name != w.event && !(std::string_view(w.event) == "verify-progress" && h.name == "download-progress")) {
      continue;
    }
    // Progress of any other game or version running in the same App is ignored.
    if (text(h.data, "folderName") != w.req.folderName || text(h.data, "versionName") != w.req.versionName) continue;
    last = h.data;
    const std::string what = fmt::format("{} {}", h.name == "verify-progress" ? "Checking" : w.label, progressText(h.data));
    const double fraction = h.data.value("progress", 0.0);
    if (out_.errTerminal()) {
      const std::string bar = progressBar(fraction, 32);
      std::string line = fmt::format("{}  {}", out_.green(bar), what);
      // One line: what does not fit the terminal is cut (the bar itself always fits).
      const std::size_t room = static_cast<std::size_t>(std::max(out_.columns() - 1, 40));
      const std::size_t visible = bar.size() + 2 + what.size();
      if (visible > room) line.resize(line.size() - (visible - room));
      out_.bar(line);
    } else if (std::chrono::steady_clock::now() - lastPlain >= 3s) {
      lastPlain = std::chrono::steady_clock::now();
      // Without a terminal, at most one plain line every three seconds, such as " 42% Downloaded
      // ..." for a fraction of 0.425.
      out_.message(fmt::format("{:3d}% {}", static_cast<int>(fraction * 100), what));
    }
  }
}

int CommandRun::download() {
  auto t = target();
  if (!t) return failed(t.error());
  const auto& [game, version, req] = *t;
  // A version already present skips the sign-in and the transfer but is still reported below.
  auto present = call("IsVersionDownloaded", Json::array({req.path}));
  if (!present) return failed(present.error());
  const std::string label = fmt::format("{} {}", text(game, "name"), text(version, "id"));
  if (present->is_boolean() && present->get<bool>()) {
    out_.message(fmt::format("{} is downloaded already.", label));
  } else {
    if (auto code = signIn()) return *code;
    out_.message(fmt::format("Downloading {} into {}", label, req.path));
    // Runs in the background; its answer comes back to follow as kDone.
    ctx_->CallInBackground(table_, "DownloadDepots",
                           Json::array({req.appId, req.depots, req.manifests, req.path}));
    Watch w{"download-progress", "Downloaded", req, nullptr};
    // Captures its own copy of the request, since the lambda may run on any Ctrl-C during follow.
    w.onInterrupt = [this, r = req] {
      out_.endBar();
      out_.message("Pausing the download; what has arrived is kept (Ctrl-C again quits at once).");
      // Paused in the download queue, where the window shows it too; the next download resumes it.
      auto stopped = call("PauseDownload", Json::array({r.folderName, r.versionName}));
      // When pausing fails, cancelling is tried; a second failure is only printed.
      if (!stopped) stopped = call("CancelDownload", Json::array({r.folderName, r.versionName}));
      if (!stopped) out_.error(stopped.error().text());
    };
    bool interrupted = false;
    auto done = follow(w, interrupted);
    if (!done) {
      // Any cancelled error prints the resume hint and exits with kCancelled.
      if (done.error().is(base::ErrorKind::kCancelled)) {
        out_.message(fmt::format("Download paused. kavrimonde download {} {} goes on from here.",
                                 req.folderName, text(version, "id")));
        return kCancelled;
      }
      return failed(done.error());
    }
    out_.message(fmt::format("Downloaded {}.", label));
  }
  Json record = versionNow(req.folderName, text(version, "id"));
  // The record gains the path, and the plain result is the path alone.
  record["path"] = req.path;
  return report(record, req.path);
}

int CommandRun::check(bool repair) {
  auto t = target();
  if (!t) return failed(t.error());
  const auto& [game, version, req] = *t;
  // Only repair fetches from Steam, so only repair needs a sign-in.
  if (repair) {
    if (auto code = signIn()) return *code;
  }
  ctx_->CallInBackground(table_, repair ? "RepairVersion" : "VerifyVersion",
                         Json::array({req.folderName, req.versionName}));
  // A verify has no onInterrupt, so its first Ctrl-C stops the command at once.
  Watch w{"verify-progress", "Fetched", req, nullptr};
  if (repair) {
    w.onInterrupt = [this, r = req] {
      out_.endBar();
      out_.message("Stopping the repair (Ctrl-C again quits at once).");
      (void)call("CancelDownload", Json::array({r.folderName, r.versionName}));
    };
  }
  bool interrupted = false;
  auto done = follow(w, interrupted);
  if (!done) return failed(done.error());
  if (repair) {
    Json record = versionNow(req.folderName, text(version, "id"));
    return report(record, fmt::format("Repaired {} {}.", text(game, "name"), text(version, "id")));
  }
  // A verify with damaged files prints its result, even as JSON, then exits with kFailed.
  const auto damaged = texts(*done, "damaged");
  if (words_.json) {
    printJson(*done);
  } else if (damaged.empty()) {
    out_.result(fmt::format("{} files checked: all intact.", done->value("checked", 0)));
  } else {
    std::string lines = fmt::format("{} of {} files damaged:", damaged.size(), done->value("checked", 0));
    for (const auto& d : damaged) lines += "\n  " + d;
    out_.result(lines);
  }
  if (damaged.empty()) return kDone;
  out_.error(fmt::format("damaged files: kavrimonde repair {} {} fetches them again", req.folderName,
                         text(version, "id")));
  return kFailed;
}

int CommandRun::uninstall() {
  auto t = target();
  if (!t) return failed(t.error());
  const auto& [game, version, req] = *t;
  if (auto done = call("UninstallVersion", Json::array({req.folderName, req.versionName})); !done) {
    return failed(done.error());
  }
  // The list is read again only for the JSON record.
  return report(words_.json ? versionNow(req.folderName, text(version, "id")) : Json(),
                fmt::format("Uninstalled {} {}.", text(game, "name"), text(version, "id")));
}

int CommandRun::optimize() {
  auto game = findGame(words_.args[0]);
  if (!game) return failed(game.error());
  auto done = call("OptimizeStorage", Json::array({text(*game, "folderName")}));
  if (!done) return failed(done.error());
  // The answer becomes the "message" field; a non-string answer is printed as its JSON text.
  return report(Json{{"message", *done}}, done->is_string() ? done->get<std::string>() : done->dump());
}

int CommandRun::saves() {
  // args[0] is the sub-command, so the game is args[1] and a snapshot id is args[2].
  auto game = findGame(words_.args[1]);
  if (!game) return failed(game.error());
  const std::string folder = text(*game, "folderName");
  if (words_.args[0] == "restore") {
    auto restored = call("RestoreSaveHistory", Json::array({folder, words_.args[2]}));
    if (!restored) return failed(restored.error());
    return report(*restored, fmt::format("Restored the saves of {} from {}.", text(*game, "name"),
                                         text(*restored, "date")));
  }
  auto list = call("GetSaveHistory", Json::array({folder}));
  if (!list) return failed(list.error());
  if (words_.json) {
    printJson(*list);
    return kDone;
  }
  if (list->empty()) {
    out_.message(fmt::format("No snapshot of the saves of {} yet.", text(*game, "name")));
    return kDone;
  }
  std::vector<std::vector<std::string>> rows = {{"SNAPSHOT", "DATE", "SAVES OF", "TAKEN", "SIZE"}};
  for (const auto& snap : *list) {
    // Either "version X" for a version's own saves or "installed game".
    const std::string owner = text(snap, "owner") == "version" ? "version " + text(snap, "version") : "installed game";
    const double bytes = snap.value("bytes", 0.0);
    rows.push_back({text(snap, "id"), text(snap, "date"), owner, text(snap, "reason"), formatBytes(bytes)});
  }
  out_.result(table(rows));
  return kDone;
}

int CommandRun::play() {
  auto t = target();
  if (!t) return failed(t.error());
  const auto& [game, version, req] = *t;
  auto present = call("IsVersionDownloaded", Json::array({req.path}));
  if (!present) return failed(present.error());
  // Anything but a true boolean counts as not downloaded and fails with kFailed, naming the
  // download command to run.
  if (!present->is_boolean() || !present->get<bool>()) {
    return failed(
        base::Error(base::ErrorKind::kNotFound,
                    fmt::format("{} {} is not downloaded: kavrimonde download {} {}", text(game, "name"),
                                text(version, "id"), req.folderName, text(version, "id"))));
  }
  out_.message(fmt::format("Playing {} {}: the installed game comes back when it ends (Ctrl-C ends it).",
                           text(game, "name"), text(version, "id")));
  ctx_->CallInBackground(table_, "PlayVersion",
                         Json::array({req.appId, req.folderName, req.versionName, req.path, req.executable}));
  // Session states shown in words; any other state is printed as it is.
  static const std::map<std::string, std::string> kSteps = {
      {"starting", "Swapped in; starting the game..."},
      {"running", "The game runs."},
      {"restoring", "The game has ended; putting the installed game and its saves back..."},
  };
  std::string shown;
  bool interrupted = false;
  for (;;) {
    // Half-second waits, with the session state read again after every happening, so a state
    // change shows within about 0.5 s.
    Happening h = ctx_->Next(500ms);
    if (h.kind == Happening::kDone) {
      // The operation's answer decides the outcome: an error fails the command, a value ends the
      // loop.
      if (!*h.result) return failed(h.result->error());
      break;
    }
    if (h.kind == Happening::kInterrupt) {
      if (!interrupted) {
        interrupted = true;
        out_.message("Ending the session...");
        // The program's end, as when the window closes: the session ends the way End session ends
        // it. On a thread of its own (co-owning the App), so that the restore's steps still show.
        std::thread([app = app_] { (void)app->shutdown(app::kShutdownLimit); }).detach();
      } else {
        out_.message("Still putting the installed game back: wait for it.");
      }
    }
    auto state = call("GetPlaySession", Json::array());
    // Only a session of this game counts.
    if (state && state->is_object() && text(*state, "folderName") == req.folderName) {
      const std::string now = text(*state, "state");
      if (now != shown) {
        shown = now;
        auto step = kSteps.find(now);
        out_.message(step != kSteps.end() ? step->second : now);
      }
    }
  }
  out_.message("The installed game and its saves are back.");
  (void)report(Json{{"game", req.folderName},
                    {"version", req.versionName},
                    {"ended", interrupted ? "ended" : "exited"}},
               fmt::format("Played {} {}.", text(game, "name"), text(version, "id")));
  return interrupted ? kCancelled : kDone;
}

}  // namespace

// A lone "-" is not a command, and neither is an empty word.
bool IsCommand(std::string_view argument) { return !argument.empty() && argument.front() != '-'; }

int Run(const std::vector<std::string>& args, const Host& host) {
  // An Output of its own for errors that occur before any CommandRun exists.
  Output out(host.streams);
  if (args.empty()) {
    out.error("no command given");
    return kBadUsage;
  }
  Words words;
  words.command = args.front();
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") {
      words.json = true;
    } else if (a == "--help" || a == "-h") {
      words.help = true;
    } else if (a == "--qr") {
      words.qr = true;
    } else if (a == "--dry-run") {
      words.dryRun = true;
    } else if (a == "--") {
      // Every word after "--" is an argument, even one that starts with '-'.
      words.args.insert(words.args.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    } else if (a.size() > 1 && a.front() == '-') {
      words.unknown.push_back(a);
    } else {
      words.args.push_back(a);
    }
  }
  // "help X" becomes "X --help"; words after X are dropped.
  if (words.command == "help") {
    if (words.args.empty()) {
      out.result(UsageText());
      return kDone;
    }
    words.command = words.args.front();
    words.help = true;
    words.args.clear();
  }
  const CommandInfo* info = findCommand(words.command);
  if (!info) {
    out.error(fmt::format("unknown command {}", words.command));
    out.message("See: kavrimonde --help");
    return kBadUsage;
  }
  CommandRun run(host, std::move(words));
  return run.go(*info);
}

std::string UsageText() {
  std::string text =
      "Usage: kavrimonde [--version | --help]\n"
      "       kavrimonde COMMAND [ARGUMENTS] [--json] [--help]\n"
      "\n"
      "Plays earlier versions of your Steam games: sign in, download a version from Steam and play it\n"
      "in place of the current install, which comes back afterwards with its saves.\n"
      "\n"
      "Without a command it opens its window. Commands:\n";
  // Names padded to 12 characters so the summaries line up.
  for (const auto& c : kCommands) text += fmt::format("  {:<12} {}\n", c.name, c.summary);
  text +=
      "\n"
      "  --version  print the version and exit\n"
      "  --help     print this text and exit (kavrimonde COMMAND --help: that command's)\n"
      "\n"
      "Exit codes: 0 done, 1 failed, 2 bad usage, 3 needs sign-in, 4 cancelled.\n"
      "Its settings and state are kept in the folder \"Kavrimonde\" of the user's configuration folder\n"
      "(~/.config); one window or command at a time changes them.\n";
  return text;
}

}  // namespace cli
