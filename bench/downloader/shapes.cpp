#include "bench/downloader/shapes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace bench {

namespace {

constexpr std::uint32_t kKiB = 1024;
constexpr std::uint32_t kMiB = 1024 * 1024;

// splitmix64: cheap, deterministic, good enough to pick sizes and fill random runs.
struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
  std::uint64_t between(std::uint64_t lo, std::uint64_t hi) { return lo + below(hi - lo + 1); }
};

std::uint64_t scaled(double base, double scale, std::uint64_t minimum = 1) {
  return std::max<std::uint64_t>(minimum, static_cast<std::uint64_t>(std::llround(base * scale)));
}

class Builder {
 public:
  explicit Builder(ShapeSpec& shape) : shape_(shape) {}

  DepotSpec& depot(std::uint32_t id, bool encryptedNames) {
    DepotSpec d;
    d.id = id;
    d.manifest = 7000000000000000000ull + id * 1000003ull;
    d.requestCode = 900000000000ull + id * 77ull;
    d.encryptedNames = encryptedNames;
    shape_.depots.push_back(std::move(d));
    return shape_.depots.back();
  }

  std::uint32_t chunk(std::uint32_t size) {
    ChunkSpec c;
    c.seed = (static_cast<std::uint64_t>(shape_.depots.size()) << 40) ^
             (shape_.chunks.size() * 0x2545f4914f6cdd1dull);
    c.size = size;
    c.depot = static_cast<std::uint32_t>(shape_.depots.size() - 1);
    shape_.chunks.push_back(c);
    return static_cast<std::uint32_t>(shape_.chunks.size() - 1);
  }

  std::vector<std::uint32_t> pool(std::size_t count, std::uint32_t size) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(chunk(size));
    return out;
  }

  void file(std::string name, std::vector<std::uint32_t> chunks) {
    FileSpec f;
    f.name = std::move(name);
    for (auto c : chunks) {
      f.size += shape_.chunks[c].size;
      ++shape_.chunks[c].uses;
    }
    f.chunks = std::move(chunks);
    shape_.depots.back().files.push_back(std::move(f));
  }

  // A file of whole pool chunks plus a tail of its own.
  void pooledFile(std::string name, std::uint64_t size, const std::vector<std::uint32_t>& pool, Rng& rng) {
    std::vector<std::uint32_t> chunks;
    std::uint64_t left = size;
    for (; left >= kMiB; left -= kMiB) chunks.push_back(pool[rng.below(pool.size())]);
    if (left > 0) chunks.push_back(chunk(static_cast<std::uint32_t>(left)));
    file(std::move(name), std::move(chunks));
  }

  void smallFiles(std::string_view prefix, std::uint64_t count, std::size_t folders, Rng& rng) {
    auto& d = shape_.depots.back();
    for (std::size_t i = 0; i < folders; ++i) d.folders.push_back(fmt::format("{}/d{:03}", prefix, i));
    for (std::uint64_t i = 0; i < count; ++i) {
      auto size = static_cast<std::uint32_t>(rng.between(4 * kKiB, 64 * kKiB));
      file(fmt::format("{}/d{:03}/f{:06}.bin", prefix, i % folders, i), {chunk(size)});
    }
  }

 private:
  ShapeSpec& shape_;
};

// A word list for the text runs: configuration, scripts and localisation files are a good part of
// a game's bytes.
constexpr const char* kWords[] = {
    "texture", "model",  "level",  "sound",    "shader", "player", "weapon", "vertex", "normal", "index",
    "true",    "false",  "return", "function", "local",  "end",    "if",     "then",   "else",   "value",
    "name",    "id",     "width",  "height",   "color",  "alpha",  "scale",  "offset", "the",    "of",
    "and",     "to",     "in",     "is",       "for",    "with",   "on",     "as",     "mesh",   "anim",
    "bone",    "frame",  "speed",  "damage",   "health", "armor",  "item",   "quest",  "dialog", "menu",
    "button",  "label",  "font",   "size",     "map",    "zone",   "spawn",  "enemy",  "ally",   "door",
    "light",   "shadow", "fog",    "water"};

}  // namespace

std::vector<std::uint8_t> DepotSpec::key() const {
  Rng rng{0x6b65790000000000ull ^ id};
  std::vector<std::uint8_t> key(32);
  for (auto& b : key) b = static_cast<std::uint8_t>(rng.next());
  return key;
}

std::uint64_t ShapeSpec::totalBytes() const {
  std::uint64_t total = 0;
  for (const auto& d : depots) {
    for (const auto& f : d.files) total += f.size;
  }
  return total;
}

std::uint64_t ShapeSpec::totalFiles() const {
  std::uint64_t total = 0;
  for (const auto& d : depots) total += d.files.size();
  return total;
}

std::uint64_t ShapeSpec::servedBytes() const {
  std::uint64_t total = 0;
  for (const auto& c : chunks) total += c.uses * c.size;
  return total;
}

// Three builds of the mixed shape's depots. B is the mixed shape with 8 % of its chunk places
// changed (spread over all files), 2 % of its files removed and new files of up to 2 % of each
// depot's bytes (none in the archives' depot, whose files are larger): about 90 % of its bytes are
// in the base build. A (a stored version) and the live install are the base
// build with other 5 % of places changed each, apart from each other and from B's, so that every
// byte of B found in the base build is in A or in the live install.
ShapeSpec updateShape(double scale) {
  ShapeSpec base = makeShape("mixed", scale);
  ShapeSpec shape;
  shape.name = "update";
  shape.scale = scale;
  shape.chunks = std::move(base.chunks);
  std::uint64_t seed = 0x757064617465ull << 20;
  auto newChunk = [&](std::uint32_t size, std::uint32_t depot) {
    ChunkSpec c;
    c.seed = seed++;
    c.size = size;
    c.depot = depot;
    shape.chunks.push_back(c);
    return static_cast<std::uint32_t>(shape.chunks.size() - 1);
  };
  // The same draw for a place in every build.
  auto draw = [](std::uint64_t depot, std::uint64_t file, std::uint64_t place) {
    Rng r{(depot << 48) ^ (file << 20) ^ place};
    return static_cast<double>(r.next() % 1000000) / 1e6;
  };
  const std::pair<const char*, double> builds[] = {{"B", 0.0}, {"A", 0.08}, {"live", 0.13}};
  for (std::uint32_t v = 0; v < 3; ++v) {
    const auto [version, from] = builds[v];
    const double to = v == 0 ? 0.08 : from + 0.05;
    for (const DepotSpec& d : base.depots) {
      DepotSpec out = d;
      out.version = version;
      out.manifest = d.manifest + 1 + v;
      out.requestCode = d.requestCode + 1 + v;
      out.files.clear();
      const auto index = static_cast<std::uint32_t>(shape.depots.size());
      std::uint64_t bytes = 0;
      for (std::size_t f = 0; f < d.files.size(); ++f) {
        FileSpec file = d.files[f];
        if (v == 0 && draw(d.id, f, 1u << 19) < 0.02) continue;  // gone in B
        for (std::size_t k = 0; k < file.chunks.size(); ++k) {
          const double u = draw(d.id, f, k);
          if (u >= from && u < to) file.chunks[k] = newChunk(shape.chunks[file.chunks[k]].size, index);
        }
        bytes += file.size;
        out.files.push_back(std::move(file));
      }
      if (v == 0) {
        // New files of B: sizes of existing ones that fit 2 % of the depot, all their chunks new.
        std::uint64_t added = 0;
        for (std::size_t f = 0; f < d.files.size() && added < bytes / 50; f += 37) {
          if (added + d.files[f].size > bytes / 50) continue;
          FileSpec file;
          const auto slash = d.files[f].name.rfind('/');
          file.name = d.files[f].name.substr(0, slash + 1) + "new-" + d.files[f].name.substr(slash + 1);
          for (auto c : d.files[f].chunks) {
            const auto size = shape.chunks[c].size;
            file.chunks.push_back(newChunk(size, index));
            file.size += size;
          }
          added += file.size;
          out.files.push_back(std::move(file));
        }
      }
      shape.depots.push_back(std::move(out));
    }
  }
  for (auto& c : shape.chunks) c.uses = 0;
  for (const auto& d : shape.depots) {
    for (const auto& f : d.files) {
      for (auto c : f.chunks) ++shape.chunks[c].uses;
    }
  }
  return shape;
}

ShapeSpec makeShape(std::string_view name, double scale) {
  if (name == "update") return updateShape(scale);
  if (name == "zstd") {
    // The same files and chunk bytes as the mixed shape: only the container differs.
    ShapeSpec shape = makeShape("mixed", scale);
    shape.name = "zstd";
    shape.zstd = true;
    return shape;
  }
  ShapeSpec shape;
  shape.name = std::string(name);
  shape.scale = scale;
  Builder b(shape);
  Rng rng{0x5eed0000ull + std::hash<std::string_view>{}(name)};
  if (name == "small") {
    b.depot(1001, false);
    b.smallFiles("data", scaled(20000, scale), 100, rng);
  } else if (name == "large") {
    b.depot(1002, false);
    const std::uint64_t size = scaled(1024, scale) * kMiB;
    const auto pool = b.pool(std::min<std::uint64_t>(64, 4 * size / kMiB), kMiB);
    for (int i = 0; i < 4; ++i) b.pooledFile(fmt::format("packs/pack{}.pak", i), size, pool, rng);
  } else if (name == "mixed") {
    // Small and medium files with encrypted names in one depot, two big archives in another.
    b.depot(1003, true);
    b.smallFiles("assets", scaled(6000, scale), 60, rng);
    const auto pool = b.pool(32, kMiB);
    shape.depots.back().folders.push_back("media");
    for (std::uint64_t i = 0, n = scaled(120, scale); i < n; ++i) {
      b.pooledFile(fmt::format("media/m{:04}.bik", i), rng.between(256 * kKiB, 8 * kMiB), pool, rng);
    }
    b.depot(1004, false);
    shape.depots.back().folders.push_back("archives");
    const auto bigPool = b.pool(32, kMiB);
    const std::uint64_t size = scaled(512, scale) * kMiB;
    for (int i = 0; i < 2; ++i) b.pooledFile(fmt::format("archives/a{}.vpk", i), size, bigPool, rng);
  } else if (name == "resume-cut") {
    // One 1 GiB file; the run cuts it at 60 % and resumes.
    b.depot(1010, false);
    const auto pool = b.pool(64, kMiB);
    b.pooledFile("big/one.pak", scaled(1024, scale) * kMiB, pool, rng);
  } else if (name == "resume") {
    b.depot(1009, false);
    auto& d = shape.depots.back();
    for (int i = 0; i < 1000; ++i) d.folders.push_back(fmt::format("r/{:03}", i));
    std::vector<std::uint32_t> sizes;
    for (std::uint32_t s = 0; s < 16; ++s) sizes.push_back(b.chunk(256 + 64 * s));
    for (std::uint64_t i = 0, n = scaled(100000, scale); i < n; ++i) {
      b.file(fmt::format("r/{:03}/s{:06}.txt", i % 1000, i), {sizes[i % 16]});
    }
  }
  return shape;
}

std::vector<std::uint8_t> chunkPlain(const ChunkSpec& chunk) {
  Rng rng{chunk.seed};
  std::vector<std::uint8_t> out;
  out.reserve(chunk.size);
  auto put = [&](std::uint8_t b) {
    if (out.size() < chunk.size) out.push_back(b);
  };
  while (out.size() < chunk.size) {
    const auto kind = rng.below(100);
    const std::size_t len = static_cast<std::size_t>(rng.between(64, 4096));
    const std::size_t end = std::min<std::size_t>(chunk.size, out.size() + len);
    if (kind < 30) {
      // Already compressed data (textures, audio).
      while (out.size() < end) {
        std::uint64_t r = rng.next();
        for (int i = 0; i < 8; ++i) put(static_cast<std::uint8_t>(r >> (8 * i)));
      }
    } else if (kind < 55) {
      while (out.size() < end) {
        const char* word = kWords[rng.below(std::size(kWords))];
        for (const char* c = word; *c != '\0'; ++c) put(static_cast<std::uint8_t>(*c));
        put(rng.below(8) == 0 ? '\n' : ' ');
      }
    } else if (kind < 75) {
      // Tables of records: a counter and slowly varying values.
      std::uint32_t counter = static_cast<std::uint32_t>(rng.next());
      float value = static_cast<float>(rng.below(1000));
      while (out.size() < end) {
        std::uint8_t record[12];
        ++counter;
        value += static_cast<float>(rng.below(16)) * 0.25f;
        const std::uint32_t flags = static_cast<std::uint32_t>(rng.below(4));
        std::memcpy(record, &counter, 4);
        std::memcpy(record + 4, &value, 4);
        std::memcpy(record + 8, &flags, 4);
        for (auto b : record) put(b);
      }
    } else if (kind < 90 && out.size() > 1024) {
      // A repeat of earlier bytes with a few changes.
      const std::size_t from = static_cast<std::size_t>(rng.below(out.size() - 512));
      for (std::size_t i = from; out.size() < end; ++i) {
        put(rng.below(64) == 0 ? static_cast<std::uint8_t>(rng.next()) : out[i]);
      }
    } else {
      const auto fill = static_cast<std::uint8_t>(rng.below(3) == 0 ? rng.next() : 0);
      while (out.size() < end) put(fill);
    }
  }
  return out;
}

}  // namespace bench
