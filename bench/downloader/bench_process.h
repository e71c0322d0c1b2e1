#pragma once

// What every shape's process does around its downloads: fork the server, pin itself and the server,
// talk to the server over its pipes, and point a client's settings at it.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/downloader/bench_server.h"
#include "bench/downloader/shapes.h"
#include "steam/session.h"

namespace bench {

void writeAllFd(int fd, const std::string& text);
// One line from a pipe; empty at end of file.
std::string readLine(int fd);
std::vector<std::string> splitWords(const std::string& text, char sep);

// Pins the calling process to cpus (or to every other CPU); no list leaves it as it is.
void pinTo(const std::vector<int>& cpus, bool complement);
long peakRssKiB();

// A server process of the shape; forked while the caller has no thread, and kept off the given
// CPUs (the client's).
struct ServerProcess {
  pid_t pid = -1;
  int report = -1;
  int control = -1;
  std::string host;
  std::string cmUrl;

  struct Stats {
    unsigned long long chunkRequests = 0;
    unsigned long long chunkBytes = 0;
    unsigned long long connections = 0;
  };
  // The server's counts so far.
  Stats stats() const;
  // Closes the pipes (the server leaves) and waits for it.
  void stop();
};

ServerProcess startServer(const ShapeSpec& shape, const std::filesystem::path& cache, const NetShape& net,
                          const std::vector<int>& clientCpus);

// A client of that server, keeping its state under state.
steam::SessionSettings settingsFor(const ServerProcess& server, const std::filesystem::path& state);

// The depots and manifests of the shape, in its order.
struct DepotList {
  std::vector<std::uint32_t> depots;
  std::vector<std::uint64_t> manifests;
};
DepotList depotsOf(const ShapeSpec& shape);

}  // namespace bench
