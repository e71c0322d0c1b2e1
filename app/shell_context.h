#pragma once

// What the application needs of the shell that shows it: events to the page, the native folder
// chooser and desktop notifications. The window implements it with GTK; the loopback test bridge
// with Server-Sent Events and a scripted chooser.
//
// Called from any thread (page calls, the product fetcher's worker, downloads): implementations
// are safe for concurrent access.

#include <string>

#include "steam/session.h"

namespace app {

class ShellContext : public steam::EventSink {
 public:
  // Blocks the calling (page-call) thread while the chooser runs; "" when cancelled.
  virtual std::string PickFolder(const std::string& title) = 0;
  // A desktop notice for work that ended while the person may look elsewhere; the shell decides
  // whether to show it (the window only while it is not the active one). Shells without one drop it.
  virtual void Notify(const std::string& title, const std::string& body) {
    (void)title;
    (void)body;
  }
};

}  // namespace app
