#pragma once

// The shapes that measure what a download does not fetch: "update" (a build whose bytes are mostly
// on disk already, in a stored version and the live install) and "resume-cut" (a 1 GiB file whose
// client is killed at 60 %, then resumed). Each runs in its own process, like the other shapes.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/downloader/bench_server.h"

namespace bench {

struct DeltaOptions {
  std::filesystem::path scratch;
  double scale = 1;
  std::vector<int> clientCpus;
  NetShape shaped;  // the network of the shaped pair
};

// update: bytes fetched=<B's bytes fetched> wall_s full_wall_s peak_rss_kib, and the same with
// "shaped_" before them; bad_files counts files of B that fail their manifest.
std::map<std::string, std::string> runUpdateShape(const DeltaOptions& options);

// resume-cut: bytes (the file) cut_at (share written when the client was killed) fetched
// fetched_ratio wall_s (of the resumed call) bad_files.
std::map<std::string, std::string> runResumeCutShape(const DeltaOptions& options);

}  // namespace bench
