#include "steam/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <utility>

#include <fmt/format.h>

namespace steam {

namespace {

// Local time in RFC 3339 with whole seconds: "2026-12-15T16:41:51+01:00", "Z" for UTC.
std::string rfc3339(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(stamp) + "Z";
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return fmt::format("{}{}{:02}:{:02}", stamp, sign, offset / 3600, offset / 60 % 60);
}

}  // namespace

// Sign-in state; filled in by the sign-in worker's implementation.
struct Client::SignIn {
  mutable std::mutex mutex;
  std::string username;
};

Client::Client(SessionSettings settings)
    : settings_(std::move(settings)),
      steamClient_(std::make_unique<vapormesh::Client>(settings_.client)),
      webApi_(NewWebAPIAuth(settings_.webApi)),
      content_(settings_.content),
      signIn_(std::make_unique<SignIn>()) {
  handlers_ = vapormesh::AddDefaultHandlers(*steamClient_, settings_.web);
}

Client::~Client() = default;

void Client::SetContext(std::shared_ptr<EventSink> ctx) {
  std::lock_guard lock(ctxMutex_);
  ctx_ = std::move(ctx);
}

std::shared_ptr<EventSink> Client::context() const {
  std::lock_guard lock(ctxMutex_);
  return ctx_;
}

void Client::emit(const std::string& name, const nlohmann::json& data) const {
  if (auto ctx = context()) ctx->EmitEvent(name, data);
}

vapormesh::Result<void> Client::ConnectAndLogin(const std::string& username, const std::string&,
                                                const std::string&, const std::string&) {
  std::lock_guard lock(signIn_->mutex);
  signIn_->username = username;
  return {};
}

void Client::Disconnect() { steamClient_->Disconnect(); }

std::string Client::Username() const {
  std::lock_guard lock(signIn_->mutex);
  return signIn_->username;
}

void Client::debugLog(std::string_view message) const {
  // Opened per line so that a line survives a crash right after it; every failure is ignored, and
  // the data folder is not created here.
  const auto path = settings_.credentials.dataDir / "debug.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line = fmt::format("{} {}\n", rfc3339(settings_.now()), message);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::unique_ptr<Client> NewClient(SessionSettings settings) {
  return std::make_unique<Client>(std::move(settings));
}

}  // namespace steam
