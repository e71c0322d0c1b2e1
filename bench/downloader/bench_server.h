#pragma once

// The server process of a run: the shape's depots on one loopback HTTPS content host and a fake
// CM answering depot-key and manifest request-code jobs. It lives in its own process so that the
// downloader's CPU and memory figures are its own.

#include <filesystem>

#include "bench/downloader/shapes.h"

namespace bench {

// The shape of a network between client and content server, applied by the server.
struct NetShape {
  int latencyMs = 0;          // before every chunk answer
  double bytesPerSecond = 0;  // each answer's (so each connection's) rate; 0 = unlimited
  bool shaped() const { return latencyMs > 0 || bytesPerSecond > 0; }
};

// Writes "ready <content port> <cm url>" to reportFd once both serve; then answers "stats" lines
// on controlFd with "stats <chunk requests> <chunk bytes> <connections>" and returns at end of file there.
int runServer(const ShapeSpec& shape, const std::filesystem::path& cache, int reportFd, int controlFd,
              const NetShape& net = {});

}  // namespace bench
