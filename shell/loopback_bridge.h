#pragma once

// The page bridge over loopback HTTP, for browser tests: serves the built-in page on 127.0.0.1 at a
// random port, runs calls through the operation table and streams events as Server-Sent Events.
//
//   GET  /, /<page file>     the page files (no token needed; they are public)
//   POST /bridge/call        {"method": ..., "args": [...]} -> 200 {"result": ...} or 200 {"error": {"text", "kind", "field"?}}
//                            when the operation fails; 400 malformed call, 404 unknown method,
//                            413 body over 1 MiB
//   GET  /bridge/events      Server-Sent Events: "event: <name>", "data: <JSON>", an increasing "id";
//                            events emitted while nobody listens are held for the next listener
//   extra routes             added by the owner (test-only scripting), under /test/
//
// Every /bridge/ and /test/ request needs the run's token in X-Kv-Token (the event stream may pass it
// as ?token=, since EventSource cannot set headers). Any request whose Host is not this loopback
// address, or that carries an Origin other than the page's, is refused with 403 (DNS rebinding).
// Refusals have the same JSON shape, {"error": {"text": ..., "kind": ...}}.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/operations.h"
#include "app/shell_context.h"
#include "base/result.h"

namespace httplib {
class Server;
}

namespace shell {

struct LoopbackBridgeOptions {
  std::string token;                  // random when empty
  std::size_t maxBodyBytes = 1 << 20;
  std::size_t maxHeldEvents = 4096;   // kept while no page listens; the oldest go first
  // One line per answered request ("POST /bridge/call 200"), per call begun and ended (its method
  // and time) and per event emitted (its name); never a body, an argument or the token.
  std::function<void(const std::string& line)> log;
};

class LoopbackBridge {
 public:
  // A test route: the JSON body (POST) or the query parameters as an object (GET) -> the JSON answer;
  // an error becomes 400 {"error": {"text": ..., "kind": ...}}.
  using Route = std::function<base::Result<nlohmann::ordered_json>(const nlohmann::ordered_json& input)>;

  LoopbackBridge(std::shared_ptr<const app::OperationTable> operations, LoopbackBridgeOptions options = {});
  ~LoopbackBridge();
  LoopbackBridge(const LoopbackBridge&) = delete;
  LoopbackBridge& operator=(const LoopbackBridge&) = delete;

  // Before Start. path must begin with "/test/".
  void AddRoute(const std::string& method, const std::string& path, Route route);

  // Binds 127.0.0.1 on a free port and serves on a thread of its own.
  base::Result<void> Start();
  void Stop();

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // "http://127.0.0.1:<port>/?token=<token>"
  std::string url() const;

  // What the application gets as its shell: events to the listeners, and a chooser answered from
  // the queue below ("" when it is empty, as a cancelled chooser).
  std::shared_ptr<app::ShellContext> context() const;
  void QueuePickerAnswer(std::string folder);
  std::vector<std::string> pickerTitles() const;

  struct Hub;

 private:
  void installRoutes();

  std::shared_ptr<const app::OperationTable> operations_;
  LoopbackBridgeOptions options_;
  std::string token_;
  int port_ = 0;
  std::shared_ptr<Hub> hub_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  struct Extra {
    std::string method, path;
    Route route;
  };
  std::vector<Extra> routes_;
};

}  // namespace shell
