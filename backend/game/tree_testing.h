#pragma once

// Trees of real files in a temporary folder, and snapshots of them to compare before and after.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "game/file_ops.h"

namespace game::testing {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed again at the end.
class TempDir {
 public:
  explicit TempDir(const fs::path& base = fs::temp_directory_path()) {
    std::string pattern = (base / "kv-game-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // Read-only folders inside would stop a normal user's removal.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(path_.c_str(), 0700);
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

inline void writeFile(const fs::path& p, const std::string& content, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  { std::ofstream(p, std::ios::binary | std::ios::trunc) << content; }
  ::chmod(p.c_str(), mode);
}

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline struct stat lstatOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

inline bool sameFile(const fs::path& a, const fs::path& b) {
  struct stat sa = lstatOf(a), sb = lstatOf(b);
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// One entry of a tree: its kind, mode and content (a link's target).
struct Entry {
  char kind;  // 'd', 'f' or 'l'
  mode_t mode;
  std::string content;
  bool operator==(const Entry&) const = default;
};
using Snapshot = std::map<std::string, Entry>;

inline std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << e.kind << std::oct << e.mode << std::dec << ":" << e.content.substr(0, 40);
}

// Every entry beneath `root` (the root itself as "."), links not followed.
inline Snapshot snapshot(const fs::path& root) {
  Snapshot snap;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return snap;
  snap["."] = Entry{'d', lstatOf(root).st_mode & 07777, ""};
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    std::string rel = p.lexically_relative(root).string();
    struct stat st = lstatOf(p);
    if (S_ISLNK(st.st_mode)) {
      snap[rel] = Entry{'l', 0, fs::read_symlink(p).string()};
    } else if (S_ISDIR(st.st_mode)) {
      snap[rel] = Entry{'d', st.st_mode & 07777, ""};
    } else {
      snap[rel] = Entry{'f', st.st_mode & 07777, readFile(p)};
    }
  }
  return snap;
}

// A game tree with nested folders, an executable, a read-only file in a read-only folder (games
// ship those), a link and a dangling link.
inline void writeModernTree(const fs::path& root, const std::string& flavour = "modern") {
  writeFile(root / "game.exe", flavour + " exe", 0755);
  writeFile(root / "data" / "a.pak", flavour + " a " + std::string(3000, 'a'));
  writeFile(root / "data" / "b.pak", flavour + " b", 0600);
  writeFile(root / "data" / "deep" / "er" / "c.bin", flavour + " c");
  writeFile(root / ("only_" + flavour + ".txt"), flavour);
  writeFile(root / "readonly" / "notes.txt", flavour + " notes", 0444);
  ::chmod((root / "readonly").c_str(), 0555);
  fs::create_directories(root / "empty");
  ::chmod((root / "data" / "deep").c_str(), 0750);
  fs::create_symlink("data/a.pak", root / "link.pak");
  fs::create_symlink("missing/target", root / "dangling");
}

// The names in a folder, sorted.
inline std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace game::testing

namespace game::testing {

inline bool isSyncOp(FsOp op) { return op == FsOp::Sync || op == FsOp::SyncFolder || op == FsOp::SyncFs; }
// What a hook that lets every step run returns in tests that kill processes: the syncs are steps
// there too, but their cost buys nothing (a killed process loses nothing the kernel holds).
inline int runSkippingSyncs(FsOp op) { return isSyncOp(op) ? kFsSkip : 0; }

// Counts the steps through the file-system seam and fails the k-th one (1-based; 0 never) with
// `err`, optionally counting only steps of one kind.
class FaultAt {
 public:
  FaultAt(int k, int err, std::optional<FsOp> only = std::nullopt) : k_(k), err_(err), only_(only) {}
  FsHook hook() {
    return [this](FsOp op, const std::string&) {
      if (only_ && op != *only_) return 0;
      return ++count_ == k_ ? err_ : 0;
    };
  }
  int count() const { return count_; }

 private:
  int k_, err_;
  std::optional<FsOp> only_;
  int count_ = 0;
};

}  // namespace game::testing
