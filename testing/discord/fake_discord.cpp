/*
 * Runs a fake Discord IPC endpoint on a Unix socket at dir/"discord-ipc-0" for tests. The
 * constructor binds the socket, opens a wake pipe and starts one thread in serve. serve accepts
 * one connection at a time and passes it to handle. handle splits the byte stream into frames (an
 * 8-byte little-endian header of opcode and length, then the JSON), records each frame under mu_,
 * wakes the waiters on changed_ and answers in the current Reply mode. The destructor writes to
 * the pipe, which ends both loops, then joins the thread.
 */
#include "testing/discord/fake_discord.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace kvtest {
namespace {

// Least significant byte first, so 2 becomes 02 00 00 00, the order the frame header uses.
void appendLe32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint32_t le32(const unsigned char* b) {
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
         std::uint32_t{b[3]} << 24;
}

// Loops because send may write only part of the buffer. MSG_NOSIGNAL turns a peer that hung up
// into an error return instead of SIGPIPE, and any failure simply drops the rest.
void sendBytes(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

FakeDiscord::FakeDiscord(std::filesystem::path dir, Reply reply) : dir_(std::move(dir)), reply_(reply) {
  const std::string path = (dir_ / "discord-ipc-0").string();
  // Removes a socket file left by an earlier run, since bind fails on an existing path.
  std::filesystem::remove(path);
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL that memcpy copies, hence >=.
  if (listenFd_ < 0 || path.size() >= sizeof addr.sun_path) throw std::runtime_error("fake discord: socket");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 8) != 0)
    throw std::runtime_error("fake discord: bind " + path);
  // The destructor writes a byte to this pipe. Nobody reads it, so it stays readable and stops
  // whichever poll loop is running.
  if (::pipe2(wakeFd_, O_CLOEXEC) != 0) throw std::runtime_error("fake discord: pipe");
  thread_ = std::thread([this] { serve(); });
}

FakeDiscord::~FakeDiscord() {
  // Closing the descriptors only after join keeps the thread from polling closed fds.
  char c = 'x';
  (void)!::write(wakeFd_[1], &c, 1);
  thread_.join();
  ::close(listenFd_);
  ::close(wakeFd_[0]);
  ::close(wakeFd_[1]);
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing if the file is already gone.
  std::filesystem::remove(dir_ / "discord-ipc-0", ec);
}

void FakeDiscord::SetReply(Reply reply) {
  // Takes effect from the next frame, because handle copies reply_ under mu_ once per frame.
  std::lock_guard lock(mu_);
  reply_ = reply;
}

std::vector<DiscordConnection> FakeDiscord::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

bool FakeDiscord::WaitForClosed(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // False when limit passes before enough connections are marked closed.
  return changed_.wait_for(lock, limit, [&] {
    std::size_t closed = 0;
    for (const auto& c : connections_) closed += c.closed ? 1 : 0;
    return closed >= count;
  });
}

bool FakeDiscord::WaitForFrames(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] {
    std::size_t frames = 0;
    for (const auto& c : connections_) frames += c.frames.size();
    return frames >= count;
  });
}

// One connection at a time is enough: the client holds one presence connection.
void FakeDiscord::serve() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    // A failed poll, such as one cut short by a signal, is retried.
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::size_t index;
    {
      std::lock_guard lock(mu_);
      // The connection is recorded before any frame arrives, so waiters see it at once.
      connections_.emplace_back();
      index = connections_.size() - 1;
    }
    changed_.notify_all();
    // Runs synchronously: other clients wait in the listen backlog of 8 until this one ends.
    handle(fd, index);
    ::close(fd);
  }
}

void FakeDiscord::handle(int fd, std::size_t index) {
  std::string pending;
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero (orderly close) and errors both count as the client closing.
    if (n <= 0) {
      std::lock_guard lock(mu_);
      connections_[index].closed = true;
      changed_.notify_all();
      return;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    // Handles several frames from one recv. A partial frame stays in pending: with op=1 and len=10
    // but only 13 bytes buffered, 13 < 18, so the loop breaks and waits for more.
    while (pending.size() >= 8) {
      const auto* b = reinterpret_cast<const unsigned char*>(pending.data());
      std::uint32_t op = le32(b), len = le32(b + 4);
      if (pending.size() < 8 + std::size_t{len}) break;
      DiscordFrame frame{op, pending.substr(8, len)};
      pending.erase(0, 8 + std::size_t{len});
      Reply reply;
      {
        std::lock_guard lock(mu_);
        connections_[index].frames.push_back(frame);
        reply = reply_;
      }
      changed_.notify_all();
      std::string answer;
      switch (reply) {
        case Reply::kAnswer: {
          // Opcode 0, the handshake, gets a READY dispatch; any other opcode gets an empty
          // SET_ACTIVITY answer. Both are sent with opcode 1.
          std::string json = op == 0 ? R"({"cmd":"DISPATCH","evt":"READY","data":{"v":1}})"
                                     : R"({"cmd":"SET_ACTIVITY","evt":null,"data":{}})";
          appendLe32(answer, 1);
          appendLe32(answer, static_cast<std::uint32_t>(json.size()));
          answer += json;
          break;
        }
        case Reply::kSilent:
          break;
        case Reply::kSilentAfterHandshake:
          // Only the handshake is answered, with a 2-byte "{}" body; later frames get nothing.
          if (op == 0) {
            std::string json = "{}";
            appendLe32(answer, 1);
            appendLe32(answer, 2);
            answer += json;
          }
          break;
        case Reply::kHugeLength:
          appendLe32(answer, 1);
          // The header promises 0xffffffff bytes but only one byte follows.
          appendLe32(answer, 0xffffffffu);
          answer += "{";
          break;
        // Returning here lets serve close the socket without any answer.
        case Reply::kHangUp: {
          std::lock_guard lock(mu_);
          connections_[index].closed = true;
          changed_.notify_all();
          return;
        }
      }
      if (!answer.empty()) sendBytes(fd, answer);
    }
  }
}

}  // namespace kvtest
