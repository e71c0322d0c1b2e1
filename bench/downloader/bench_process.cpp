/*
 * Runs the benchmark's server as a forked child and talks to it over two pipes. startServer forks,
 * keeps the child off the client's CPUs, and blocks on the report pipe until the child writes
 * "ready <port> <cm url>", which fills in host and cmUrl. stats() sends "stats" on the control
 * pipe and parses the reply on the report pipe, so each request is answered before the next.
 * stop() closes both pipes, which ends the child, and then reaps it.
 */
#include "bench/downloader/bench_process.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "testing/tls/test_pki.h"

namespace bench {

// Loops because a pipe write may take only part of the text; EINTR retries, and any other failure
// or a zero-byte write gives up on the rest.
void writeAllFd(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Reads one byte at a time so nothing past the newline leaves the pipe, which keeps the next reply
// whole for the next call; end of file or an error returns what was gathered.
std::string readLine(int fd) {
  std::string line;
  char c;
  for (ssize_t n; (n = ::read(fd, &c, 1)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

// Empty pieces are skipped, so runs of sep count as one: "a  b" split on ' ' gives {"a", "b"}.
std::vector<std::string> splitWords(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, sep);) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// A CPU among 0..online-1 goes into the mask when its being listed differs from complement: with
// {0,1} on 4 CPUs, plain gives {0,1} and complemented gives {2,3}. An empty mask leaves the
// affinity unchanged.
void pinTo(const std::vector<int>& cpus, bool complement) {
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  const int count = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
  for (int c = 0; c < count; ++c) {
    const bool listed = std::find(cpus.begin(), cpus.end(), c) != cpus.end();
    if (listed != complement) CPU_SET(c, &set);
  }
  if (CPU_COUNT(&set) > 0) ::sched_setaffinity(0, sizeof set, &set);
}

// ru_maxrss is reported in kilobytes on Linux, for this process alone.
long peakRssKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

ServerProcess::Stats ServerProcess::stats() const {
  writeAllFd(control, "stats\n");
  const auto words = splitWords(readLine(report), ' ');
  // Only the word count is checked, not the leading "stats".
  if (words.size() != 4) throw std::runtime_error("the server sent no stats");
  return {std::strtoull(words[1].c_str(), nullptr, 10), std::strtoull(words[2].c_str(), nullptr, 10),
          std::strtoull(words[3].c_str(), nullptr, 10)};
}

void ServerProcess::stop() {
  if (pid < 0) return;
  ::close(control);
  ::close(report);
  ::waitpid(pid, nullptr, 0);
  // Setting pid to -1 makes a second call do nothing.
  pid = -1;
}

ServerProcess startServer(const ShapeSpec& shape, const std::filesystem::path& cache, const NetShape& net,
                          const std::vector<int>& clientCpus) {
  int report[2], control[2];
  if (::pipe(report) != 0 || ::pipe(control) != 0) throw std::runtime_error("pipe");
  // Flushes stdio so text buffered before the fork is not written by both processes.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::close(report[0]);
    ::close(control[1]);
    // 2 stays the exit code when runServer throws; _exit skips the atexit handlers and static
    // destructors the child shares with the parent.
    int rc = 2;
    pinTo(clientCpus, /*complement=*/true);
    try {
      rc = runServer(shape, cache, report[1], control[0], net);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "server: %s\n", e.what());
    }
    std::fflush(nullptr);
    ::_exit(rc);
  }
  ::close(report[1]);
  ::close(control[0]);
  ServerProcess s;
  s.pid = pid;
  s.report = report[0];
  s.control = control[1];
  // Blocks until the child reports; if it dies first, readLine returns empty, the word count fails
  // and this throws.
  const auto ready = splitWords(readLine(s.report), ' ');
  if (ready.size() != 3 || ready[0] != "ready") throw std::runtime_error("the server did not start");
  // Loopback, because runServer binds 127.0.0.1.
  s.host = "127.0.0.1:" + ready[1];
  s.cmUrl = ready[2];
  return s;
}

steam::SessionSettings settingsFor(const ServerProcess& server, const std::filesystem::path& state) {
  steam::SessionSettings settings;
  settings.client.cmUrl = server.cmUrl;
  settings.client.extraCaFile = kvtest::testPki().caCertFile;
  // Every environment lookup for the client finds nothing.
  settings.client.environment = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  settings.content.host = server.host;
  settings.content.caFile = kvtest::testPki().caCertFile;
  settings.credentials.dataDir = state;
  return settings;
}

DepotList depotsOf(const ShapeSpec& shape) {
  DepotList out;
  for (const auto& d : shape.depots) {
    out.depots.push_back(d.id);
    out.manifests.push_back(d.manifest);
  }
  return out;
}

}  // namespace bench
