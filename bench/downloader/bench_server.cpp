/*
 * Serves one run's content over loopback HTTPS, together with a fake CM, in the child that
 * startServer forks. runServer builds or reuses the chunk cache, loads every encrypted body into
 * one string, and maps each chunk and manifest URL path to its bytes, so answering never reads the
 * disk. Chunk handlers count requests, bytes and distinct client ports, and add latency and pacing
 * per NetShape. Once the listener and the CM are both up, it reports "ready", then answers "stats"
 * lines from the control pipe until end of file, and exits the process directly.
 */
#include "bench/downloader/bench_server.h"

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "bench/downloader/chunk_cache.h"
#include "testing/cm/fake_cm.h"
#include "testing/content/content_jobs_script.h"
#include "testing/tls/test_pki.h"

namespace bench {

namespace {

// Two lowercase hex digits per byte, high nibble first, so the 20 SHA-1 bytes become 40
// characters, the form the chunk route pattern accepts.
std::string hexLower(const std::array<std::uint8_t, 20>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Adds the newline that the parent's readLine waits for; a failed write drops the rest of the
// line.
void writeLine(int fd, const std::string& line) {
  std::string text = line + "\n";
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int runServer(const ShapeSpec& shape, const std::filesystem::path& cache, int reportFd, int controlFd,
              const NetShape& net) {
  // One encoding thread per hardware thread, or one when that count is unknown; a cache already
  // marked complete is reused.
  buildCache(shape, cache, std::max(1u, std::thread::hardware_concurrency()));
  const auto entries = loadIndex(shape, cache);
  // The string_views in routes point into this string, so it must outlive the server.
  const std::string bodies = readWholeFile(cache / "chunks.bin");

  std::unordered_map<std::string, std::string_view> routes;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Entry i belongs to chunk i, because loadIndex keeps the shape's order; two chunks with the
    // same depot and SHA-1 share one route, and the later one wins.
    const auto& d = shape.depots[shape.chunks[i].depot];
    routes[fmt::format("/depot/{}/chunk/{}", d.id, hexLower(entries[i].sha))] =
        std::string_view(bodies).substr(entries[i].offset, entries[i].length);
  }
  std::map<std::string, std::string> manifests;
  for (const auto& d : shape.depots) {
    // The path carries depot id, manifest id and request code, so a request with another code
    // misses the map and gets 404.
    manifests[fmt::format("/depot/{}/manifest/{}/5/{}", d.id, d.manifest, d.requestCode)] =
        readWholeFile(cache / fmt::format("depot-{}-{}.zip", d.id, d.manifest));
  }

  // Atomic because handlers run on many pool threads at once.
  std::atomic<long long> chunkRequests{0};
  std::atomic<long long> chunkBytes{0};
  // Distinct client ports seen: the connections the downloader opened (each costs a TLS handshake).
  std::mutex portsMutex;
  std::set<int> ports;
  const auto& pki = kvtest::testPki();
  httplib::SSLServer server(pki.serverCertFile.c_str(), pki.serverKeyFile.c_str());
  // Exit code 2 when the test certificate or key does not load.
  if (!server.is_valid()) return 2;
  // Enough workers for every connection the downloader may hold open, and long keep-alive like a
  // CDN edge: the figures must not show the fake's limits.
  server.new_task_queue = [] { return new httplib::ThreadPool(256); };
  server.set_keep_alive_max_count(1000000);
  server.set_keep_alive_timeout(60);
  // Without Nagle's delay, the small paced slices leave at once.
  server.set_tcp_nodelay(true);
  // Only lowercase hex matches, as hexLower writes it; a matching but unknown path gets 404 and is
  // not counted.
  server.Get(R"(/depot/\d+/chunk/[0-9a-f]+)", [&](const httplib::Request& req, httplib::Response& res) {
    auto it = routes.find(req.path);
    if (it == routes.end()) {
      res.status = 404;
      return;
    }
    // Counted before the latency sleep, so stats include answers still under way.
    ++chunkRequests;
    {
      std::lock_guard lock(portsMutex);
      ports.insert(req.remote_port);
    }
    chunkBytes += static_cast<long long>(it->second.size());
    const std::string_view body = it->second;
    // The sleep holds this pool worker, so it delays this answer and, with it, the next one on the
    // same connection.
    if (net.latencyMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(net.latencyMs));
    if (net.bytesPerSecond <= 0) {
      // Unshaped: each call writes the requested range straight from the in-memory body.
      res.set_content_provider(body.size(), "application/octet-stream",
                               [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(body.data() + offset, length);
                               });
      return;
    }
    // Paced in slices: a keep-alive connection carries one answer at a time, so this caps the
    // connection's rate.
    const double rate = net.bytesPerSecond;
    res.set_content_provider(
        body.size(), "application/octet-stream",
        [body, rate, started = std::chrono::steady_clock::now()](std::size_t offset, std::size_t length,
                                                                 httplib::DataSink& sink) {
          // Each call writes at most 16 KiB, then sleeps until the bytes sent so far are due at
          // rate since the provider was made: at 1e6 B/s, after 16384 bytes it waits until 16.384
          // ms. started is taken after the latency sleep, so that sleep does not count against the
          // rate.
          const std::size_t slice = std::min<std::size_t>(length, 16 * 1024);
          if (!sink.write(body.data() + offset, slice)) return false;
          std::this_thread::sleep_until(
              started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(static_cast<double>(offset + slice) / rate)));
          return true;
        });
  });
  server.Get(R"(/depot/\d+/manifest/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    auto it = manifests.find(req.path);
    if (it == manifests.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second, "application/octet-stream");
  });
  // Binding first yields the port to report; 0 or below means no port could be had.
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 2;
  // Listens on its own thread; the loop after it waits until the listener runs, so "ready" never
  // comes before it.
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  kvtest::FakeCm cm;
  std::vector<kvtest::ContentFixture> fixtures;
  for (const auto& d : shape.depots) {
    kvtest::ContentFixture f;
    f.depotId = d.id;
    f.manifestId = d.manifest;
    f.requestCode = d.requestCode;
    f.key = d.key();
    fixtures.push_back(std::move(f));
  }
  kvtest::ContentJobOptions jobOptions;
  jobOptions.appId = kApp;
  // Registers every depot's key, manifest and request code with the fake CM for the app kApp.
  kvtest::answerContentJobs(cm, fixtures, jobOptions);
  // Written only after both the content host and the CM answer, since startServer treats this line
  // as the sign that the server is serving.
  writeLine(reportFd, fmt::format("ready {} {}", port, cm.url()));

  std::string pending;
  char buffer[256];
  // Runs until end of file, which comes when the parent closes control or exits; a read error also
  // ends it.
  for (ssize_t n; (n = ::read(controlFd, buffer, sizeof buffer)) > 0;) {
    pending.append(buffer, static_cast<std::size_t>(n));
    // Handles each complete line gathered so far, while a partial line waits in pending for the
    // next read; lines other than "stats" get no reply.
    for (auto eol = pending.find('\n'); eol != std::string::npos; eol = pending.find('\n')) {
      if (pending.substr(0, eol) == "stats") {
        std::size_t connections = 0;
        {
          std::lock_guard lock(portsMutex);
          connections = ports.size();
        }
        writeLine(reportFd,
                  fmt::format("stats {} {} {}", chunkRequests.load(), chunkBytes.load(), connections));
      }
      pending.erase(0, eol + 1);
    }
  }
  // The parent has gone or is done: leave without waiting for idle keep-alive connections.
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace bench
