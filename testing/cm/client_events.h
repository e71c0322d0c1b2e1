#pragma once

// What the library's own tests need to talk to the fake CM: client settings that trust the test CA
// and read no environment, and a wait for one kind of event.

#include <chrono>
#include <optional>
#include <string>
#include <typeinfo>

#include "testing/cm/fake_cm.h"
#include "testing/support/patience.h"
#include "testing/tls/test_pki.h"
#include "vapormesh/client.h"

namespace kvtest {

inline vapormesh::ClientSettings cmClientSettings(const FakeCm& cm,
                                                  std::chrono::milliseconds jobLimit = std::chrono::milliseconds(200)) {
  vapormesh::ClientSettings settings;
  settings.cmUrl = cm.url();
  settings.extraCaFile = testPki().caCertFile;
  settings.environment = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  settings.jobLimit = jobLimit;
  return settings;
}

// Takes events until one of type T comes (others are dropped), or the limit passes.
template <class T>
std::optional<T> nextEvent(vapormesh::Client& client, std::chrono::milliseconds limit = patient(std::chrono::seconds(30))) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = client.Events().PopFor(deadline - std::chrono::steady_clock::now());
    if (event && event->type() == typeid(T)) return *event->As<T>();
  }
  return std::nullopt;
}

}  // namespace kvtest
