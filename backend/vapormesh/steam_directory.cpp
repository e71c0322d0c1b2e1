/*
 * Fetches the list of TCP connection managers from the Steam Web API once, then hands out a random
 * entry on each request. Initialize sends one GET through the HTTP client built from the settings
 * and decodes the JSON body field by field into a DirectoryResponse. It stores the list and marks
 * the directory ready only after the status, the result code and a non-empty list have all passed.
 * Initialized and GetRandomCM read that state under the shared lock, and GetRandomCM refuses until
 * Initialize has succeeded.
 */
#include "vapormesh/steam_directory.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

namespace vapormesh {
namespace {

utils::HttpSettings httpSettings(const SteamDirectorySettings& settings) {
  utils::HttpSettings http;
  http.caFile = settings.caFile;
  http.proxy = settings.proxy;
  http.overallTimeout = settings.requestLimit;
  // The connect phase may not outlast the whole request, so a requestLimit below the client's
  // default connect timeout also lowers that timeout.
  http.connectTimeout = std::min(http.connectTimeout, settings.requestLimit);
  http.maxBodyBytes = 1 << 20;  // a few hundred addresses
  return http;
}

struct DirectoryResponse {
  std::vector<std::string> serverlist;
  std::int64_t result = 0;
  std::string message;
};

Result<DirectoryResponse> decode(const std::string& body) {
  // Parsing with exceptions turned off yields a discarded value on malformed text instead of
  // throwing.
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return fail("steam directory: response is not a JSON object");
  DirectoryResponse out;
  auto response = json.find("response");
  // A body without "response" decodes to result 0, which Initialize then refuses as a result other
  // than 1.
  if (response == json.end()) return out;
  if (!response->is_object()) return fail("steam directory: \"response\" is not an object");
  // A null field counts as absent. A present field of the wrong type fails the whole decode.
  if (auto list = response->find("serverlist"); list != response->end() && !list->is_null()) {
    if (!list->is_array()) return fail("steam directory: \"serverlist\" is not a list");
    for (const auto& entry : *list) {
      if (!entry.is_string()) return fail("steam directory: \"serverlist\" holds a value that is not a text");
      out.serverlist.push_back(entry.get<std::string>());
    }
  }
  if (auto result = response->find("result"); result != response->end() && !result->is_null()) {
    if (!result->is_number_integer()) return fail("steam directory: \"result\" is not an integer");
    out.result = result->get<std::int64_t>();
  }
  if (auto message = response->find("message"); message != response->end() && !message->is_null()) {
    if (!message->is_string()) return fail("steam directory: \"message\" is not a text");
    out.message = message->get<std::string>();
  }
  return out;
}

}  // namespace

steamDirectory::steamDirectory(SteamDirectorySettings settings)
    : settings_(std::move(settings)), http_(httpSettings(settings_)) {}

Result<void> steamDirectory::Initialize() {
  base::WriterLock lock(mutex_);
  auto response = http_.Get(settings_.apiBase + "/ISteamDirectory/GetCMList/v1/?cellId=0");
  if (!response) return fail(std::move(response).error());
  if (response->status != 200)
    return failf("steam directory request failed with status {}", response->statusText());
  auto decoded = decode(response->body);
  if (!decoded) return fail(std::move(decoded).error());
  // Only result 1 is accepted; the message is passed through for diagnosis.
  if (decoded->result != 1)
    return failf("Failed to get steam directory, result: {}, message: {}\n", decoded->result, decoded->message);
  if (decoded->serverlist.empty()) return fail("Steam returned zero servers for steam directory request\n");
  // State changes only after every check has passed, so a failed call leaves the previous list and
  // flag as they were.
  servers_ = std::move(decoded->serverlist);
  initialized_ = true;
  return {};
}

bool steamDirectory::Initialized() const {
  base::ReaderLock lock(mutex_);
  return initialized_;
}

Result<std::optional<netutil::PortAddr>> steamDirectory::GetRandomCM() const {
  base::ReaderLock lock(mutex_);
  if (!initialized_) return fail("steam directory is not initialized");
  // Each thread gets its own generator, seeded once, so readers holding the shared lock at the
  // same time never share generator state.
  thread_local std::mt19937_64 random{std::random_device{}()};
  // servers_ is non-empty here because Initialize refuses an empty list, so size() - 1 cannot
  // wrap.
  std::uniform_int_distribution<std::size_t> pick(0, servers_.size() - 1);
  // An entry that does not parse as an address, such as a host name, gives an empty optional
  // rather than an error.
  return netutil::ParsePortAddr(servers_[pick(random)]);
}

}  // namespace vapormesh
