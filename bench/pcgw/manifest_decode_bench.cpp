// Decode time and peak memory of the save-path manifest: the committed sample and a synthetic
// manifest of the published size (about 17 MB) made by repeating the sample's entries under new
// names. Each measurement runs in a fresh process (this program started again), so its peak
// resident size is its own.
//
//   manifest_decode_bench [manifest.yaml]   (default: the built-in copy, i.e. the sample)

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml.h>

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "game/embedded_manifest.h"
#include "game/pcgw.h"
#include "game/pcgw_manifest.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPublishedSize = 17'397'188;
constexpr int kRounds = 3;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The sample's top-level entries again and again, each copy under a name of its own, up to `size`.
std::string synthetic(const std::string& sample, std::size_t size) {
  std::vector<std::string> bodies;
  std::istringstream in(sample);
  std::string line;
  std::string body;
  bool inEntry = false;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] != ' ') {
      if (inEntry) bodies.push_back(body);
      body.clear();
      inEntry = true;
      continue;
    }
    body += line + "\n";
  }
  if (inEntry) bodies.push_back(body);
  std::string out;
  out.reserve(size + 4096);
  for (std::size_t copy = 0; out.size() < size; ++copy) {
    for (std::size_t i = 0; i < bodies.size() && out.size() < size; ++i) {
      out += fmt::format("\"Game {} copy {}\":\n", i, copy);
      out += bodies[i];
    }
  }
  return out;
}

// A plain DOM load with libyaml's document API, for comparison.
bool domLoad(const std::string& yaml, std::size_t& nodes) {
  yaml_parser_t parser;
  yaml_document_t doc;
  if (!yaml_parser_initialize(&parser)) return false;
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(yaml.data()), yaml.size());
  const bool ok = yaml_parser_load(&parser, &doc) != 0;
  if (ok) {
    nodes = static_cast<std::size_t>(doc.nodes.top - doc.nodes.start);
    yaml_document_delete(&doc);
  }
  yaml_parser_delete(&parser);
  return ok;
}

// The measurement inside the child: prints "<best seconds> <entries or nodes>".
int runChild(const std::string& mode, const std::string& path) {
  double best = 1e9;
  std::size_t count = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    if (mode == "idle") {
      count = 0;
    } else if (mode == "stream-file") {
      // What the resolver does with its cache: the file streams through the decoder.
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return 2;
      game::ManifestReader reader = [fd](char* buf, std::size_t size) -> base::Result<std::size_t> {
        const ssize_t got = ::read(fd, buf, size);
        if (got < 0) return base::fail("read failed");
        return static_cast<std::size_t>(got);
      };
      auto m = game::decodeManifest(reader);
      ::close(fd);
      if (!m) return 3;
      count = m->size();
    } else if (mode == "stream-memory") {
      // The built-in copy: bytes already in memory.
      const std::string yaml = readFile(path);
      auto m = game::decodeManifest(yaml);
      if (!m) return 3;
      count = m->size();
    } else if (mode == "lookup") {
      // One GetSavePaths for an id no entry carries: a scan of every entry.
      static const game::ManifestMap m = [&] {
        auto decoded = game::decodeManifest(readFile(path));
        return decoded ? std::move(decoded).value() : game::ManifestMap{};
      }();
      const auto table = game::posixPlaceholders("/home/u", "/home/u/.steam/steam", "", "");
      const auto lookupStart = Clock::now();
      count = game::resolveSavePaths(m, "4294967295", table).size() + m.size();
      best = std::min(best, std::chrono::duration<double>(Clock::now() - lookupStart).count());
      continue;
    } else if (mode == "dom") {
      const std::string yaml = readFile(path);
      if (!domLoad(yaml, count)) return 3;
    } else {
      return 4;
    }
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  fmt::print("{:.4f} {}\n", best, count);
  return 0;
}

struct Measured {
  double seconds = 0;
  std::size_t count = 0;
  long maxRssKiB = 0;
};

bool measure(const std::string& mode, const std::string& path, Measured& out) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], STDOUT_FILENO);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    ::execl("/proc/self/exe", "manifest_decode_bench", "--child", mode.c_str(), path.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipefd[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  out.maxRssKiB = usage.ru_maxrss;
  return std::sscanf(text.c_str(), "%lf %zu", &out.seconds, &out.count) == 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return runChild(argv[2], argv[3]);

  const fs::path dir = fs::temp_directory_path() / fmt::format("kv-pcgw-bench-{}", ::getpid());
  fs::create_directories(dir);
  const std::string sample = argc > 1 ? readFile(argv[1]) : std::string(game::embeddedManifest());
  const fs::path samplePath = dir / "sample.yaml";
  const fs::path bigPath = dir / "synthetic.yaml";
  { std::ofstream(samplePath, std::ios::binary) << sample; }
  {
    const std::string big = sample.size() >= kPublishedSize ? sample : synthetic(sample, kPublishedSize);
    std::ofstream(bigPath, std::ios::binary) << big;
  }

  Measured idle;
  if (!measure("idle", samplePath.string(), idle)) {
    fmt::print(stderr, "the idle run failed\n");
    return 1;
  }
  fmt::print("process baseline: peak RSS {:.1f} MB\n\n", idle.maxRssKiB / 1024.0);
  fmt::print("{:<16} {:<14} {:>10} {:>10} {:>14} {:>12}\n", "input", "decode", "bytes", "seconds",
             "peak RSS MB", "entries");
  for (const auto& [label, path] : {std::pair{"sample", samplePath}, std::pair{"synthetic 17 MB", bigPath}}) {
    for (const char* mode : {"stream-file", "stream-memory", "dom", "lookup"}) {
      Measured m;
      if (!measure(mode, path.string(), m)) {
        fmt::print("{:<16} {:<14} failed\n", label, mode);
        continue;
      }
      fmt::print("{:<16} {:<14} {:>10} {:>10.3f} {:>14.1f} {:>12}\n", label, mode, fs::file_size(path),
                 m.seconds, m.maxRssKiB / 1024.0,
                 std::string(mode) == "dom" ? fmt::format("{} nodes", m.count) : std::to_string(m.count));
    }
  }
  fs::remove_all(dir);
  return 0;
}
