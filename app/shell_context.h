#pragma once

// What the application needs of the shell that shows it: events to the page and the native folder
// chooser. The window implements it with GTK; the loopback test bridge with Server-Sent Events and a
// scripted chooser.

#include <string>

#include "steam/session.h"

namespace app {

class ShellContext : public steam::EventSink {
 public:
  // Blocks the calling (page-call) thread while the chooser runs; "" when cancelled.
  virtual std::string PickFolder(const std::string& title) = 0;
};

}  // namespace app
