#pragma once

// A fake Discord for tests: listens on "discord-ipc-0" in a folder, records every frame of every
// connection and answers each frame in the way it is told to.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvtest {

struct DiscordFrame {
  std::uint32_t opcode = 0;
  std::string json;
};

struct DiscordConnection {
  std::vector<DiscordFrame> frames;
  bool closed = false;  // the connection ended: closed by the client (or hung up by a kHangUp fake)
};

class FakeDiscord {
 public:
  enum class Reply {
    kAnswer,  // a small frame after every frame
    kSilent,  // never answers
    kSilentAfterHandshake,
    kHugeLength,  // a header that announces 4 GiB
    kHangUp,      // closes the connection instead of answering
  };

  // Listens at dir/"discord-ipc-0"; dir must exist.
  explicit FakeDiscord(std::filesystem::path dir, Reply reply = Reply::kAnswer);
  ~FakeDiscord();
  FakeDiscord(const FakeDiscord&) = delete;
  FakeDiscord& operator=(const FakeDiscord&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  void SetReply(Reply reply);

  std::vector<DiscordConnection> connections() const;
  // Waits until count connections were seen closed by the client.
  bool WaitForClosed(std::size_t count, std::chrono::milliseconds limit) const;
  // Waits until the frames of all connections together reach count.
  bool WaitForFrames(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  void serve();
  void handle(int fd, std::size_t index);

  std::filesystem::path dir_;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Reply reply_;
  std::vector<DiscordConnection> connections_;
};

}  // namespace kvtest
