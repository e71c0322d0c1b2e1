/*
 * Records what a swap saw of each hard-linked file and, after the session, finds the files that
 * changed and marks every version folder holding them. writeSwapRecord and readSwapRecord carry a
 * SwapRecord through a line-based text file, with each path escaped onto one line.
 * changedLinkedFiles compares each entry with a fresh lstat. markForRepair searches the version's
 * sibling folders for the changed inodes and merges the finds into each folder's ".needs_repair"
 * list, which needsRepair and filesNeedingRepair read back.
 */
#include "game/version_check.h"

#include <errno.h>
#include <sys/stat.h>

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include "base/file_io.h"
#include "game/file_ops.h"
#include "game/game_lock.h"
#include "utils/paths.h"

namespace game {
namespace {

using base::fail;
using base::failf;
using base::Result;

constexpr std::string_view kRecordHeader = "kavrimonde swap record 1";

// One path per line: "%", control characters and DEL as "%XX", so any file name fits.
std::string escapeLine(std::string_view path) {
  std::string out;
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f || c == '%') {
      // Two uppercase hex digits: a newline becomes "%0A" and "%" becomes "%25", while spaces stay
      // as they are.
      out += fmt::format("%{:02X}", b);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// None when a "%" lacks two hex digits inside the line: "ab%4" fails at the bound check, and "%G1"
// or "%1G" fail at the parse. Lowercase digits are accepted too.
std::optional<std::string> unescapeLine(std::string_view line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '%') {
      out.push_back(line[i]);
      continue;
    }
    unsigned value = 0;
    if (i + 2 >= line.size()) return std::nullopt;
    auto [end, ec] = std::from_chars(line.data() + i + 1, line.data() + i + 3, value, 16);
    if (ec != std::errc() || end != line.data() + i + 3) return std::nullopt;
    out.push_back(static_cast<char>(value));
    i += 2;
  }
  return out;
}

// A final newline adds no empty line, but a blank line between two others is kept as an empty line
// of its own.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Consumes one decimal token and the space after it. A token with no space after it fails, so each
// record line must end in the path, not a number.
template <class T>
bool number(std::string_view& rest, T& out) {
  const size_t space = rest.find(' ');
  if (space == std::string_view::npos) return false;
  long long value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + space, value);
  if (ec != std::errc() || end != rest.data() + space) return false;
  out = static_cast<T>(value);
  rest.remove_prefix(space + 1);
  return true;
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// True when the version's name no longer holds the recorded regular file, or when that file's size
// or modification time moved.
bool changed(const std::string& versionPath, const LinkedFile& f) {
  struct stat st;
  if (fsLstat(versionPath + "/" + f.path, st) != 0) return true;
  if (st.st_dev != f.dev || st.st_ino != f.ino || !S_ISREG(st.st_mode)) return true;
  if (st.st_size != f.size || !sameTime(st.st_mtim, f.mtime)) return true;
  // A link or unlink also moves the change time, so it counts only while the link count is as
  // recorded. Two names becoming one changes both, so this returns false; a write with its
  // modification time put back keeps the count but moves the change time, so it returns true.
  return st.st_nlink == f.nlink && !sameTime(st.st_ctim, f.ctime);
}

std::string repairListPath(const std::string& versionPath) {
  return versionPath + "/" + std::string(kNeedsRepairName);
}

// Regular files beneath `root` whose identity is in `wanted`, as paths relative to root.
void findShared(const std::string& root, const std::string& rel, const std::set<std::pair<dev_t, ino_t>>& wanted,
                std::vector<std::string>& found) {
  // lstat means links are never followed, not even into folders; a folder or entry that cannot be
  // read is skipped without an error.
  std::vector<std::string> names;
  if (fsListDir(rel.empty() ? root : root + "/" + rel, names) != 0) return;
  for (const auto& name : names) {
    const std::string sub = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (fsLstat(root + "/" + sub, st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      findShared(root, sub, wanted, found);
    } else if (S_ISREG(st.st_mode) && wanted.count({st.st_dev, st.st_ino})) {
      found.push_back(sub);
    }
  }
}

}  // namespace

std::string swapRecordPath(const std::string& dataDir, const std::string& folderName) {
  const std::string data = dataDir.empty() ? utils::GetDataDir() : dataDir;
  return data + "/swaps/" + GameLock::fileNameFor(folderName) + ".record";
}

Result<void> writeSwapRecord(const std::string& path, const SwapRecord& record) {
  // Each file line has nine space-separated fields: dev, ino, size, mtime seconds and nanoseconds,
  // ctime seconds and nanoseconds, link count, then the path. The path comes last because spaces
  // are not escaped and it takes the rest of the line.
  std::string text = fmt::format("{}\n{}\n", kRecordHeader, escapeLine(record.versionPath));
  for (const auto& f : record.files) {
    text += fmt::format("{} {} {} {} {} {} {} {} {}\n", static_cast<unsigned long long>(f.dev),
                        static_cast<unsigned long long>(f.ino), static_cast<long long>(f.size),
                        static_cast<long long>(f.mtime.tv_sec), static_cast<long long>(f.mtime.tv_nsec),
                        static_cast<long long>(f.ctime.tv_sec), static_cast<long long>(f.ctime.tv_nsec),
                        static_cast<unsigned long long>(f.nlink), escapeLine(f.path));
  }
  const std::filesystem::path target(path);
  if (auto made = utils::MakeFolders(target.parent_path()); !made) return made;
  return base::writeFileDurably(target, std::string_view(text), 0644);
}

Result<std::optional<SwapRecord>> readSwapRecord(const std::string& path) {
  struct stat st;
  if (int e = fsLstat(path, st)) {
    if (e == ENOENT) return std::optional<SwapRecord>();
    return fail(fsError("lstat", path, e));
  }
  const auto text = base::readWholeFile(path);
  if (!text) return failf("cannot read the swap record {}", path);
  const auto all = lines(*text);
  auto broken = [&] { return failf("the swap record {} is damaged", path); };
  if (all.size() < 2 || all[0] != kRecordHeader) return broken();
  SwapRecord record;
  auto version = unescapeLine(all[1]);
  if (!version || version->empty()) return broken();
  record.versionPath = std::move(*version);
  // One bad file line fails the whole record, so a damaged record is never read as one with fewer
  // files.
  for (size_t i = 2; i < all.size(); ++i) {
    std::string_view rest = all[i];
    LinkedFile f;
    if (!number(rest, f.dev) || !number(rest, f.ino) || !number(rest, f.size) || !number(rest, f.mtime.tv_sec) ||
        !number(rest, f.mtime.tv_nsec) || !number(rest, f.ctime.tv_sec) || !number(rest, f.ctime.tv_nsec) ||
        !number(rest, f.nlink)) {
      return broken();
    }
    auto rel = unescapeLine(rest);
    if (!rel || rel->empty()) return broken();
    f.path = std::move(*rel);
    record.files.push_back(std::move(f));
  }
  return std::optional<SwapRecord>(std::move(record));
}

std::vector<std::string> changedLinkedFiles(const SwapRecord& record) {
  std::vector<std::string> out;
  for (const auto& f : record.files) {
    if (changed(record.versionPath, f)) out.push_back(f.path);
  }
  return out;
}

Result<std::vector<std::string>> markForRepair(const SwapRecord& record, const std::vector<std::string>& changedFiles) {
  std::vector<std::string> marked;
  // Nothing changed, so no list is written anywhere.
  if (changedFiles.empty()) return marked;
  std::map<std::string, std::set<std::string>> byVersion;
  auto& own = byVersion[record.versionPath];
  std::set<std::pair<dev_t, ino_t>> shared;
  for (const auto& rel : changedFiles) {
    own.insert(rel);
    // The file the version's name holds now: the changed data lives on in every other name of it.
    for (const auto& f : record.files) {
      // The recorded identity is used, not the current one, so a replaced or removed file still
      // leads to the other names that share its old data.
      if (f.path == rel) shared.insert({f.dev, f.ino});
    }
  }
  // Every version folder of the game (the version folder's siblings) is looked through once.
  const std::filesystem::path version(record.versionPath);
  const std::string game = version.parent_path().string();
  std::vector<std::string> names;
  // If the game folder cannot be listed, only the version is marked. The version is among its own
  // siblings, so other names of the same data inside it are found too.
  if (!game.empty() && fsListDir(game, names) == 0) {
    for (const auto& name : names) {
      const std::string folder = game + "/" + name;
      struct stat st;
      if (fsLstat(folder, st) != 0 || !S_ISDIR(st.st_mode)) continue;
      std::vector<std::string> found;
      findShared(folder, "", shared, found);
      if (found.empty()) continue;
      // The version's own folder is filed under the key of `own`, so its finds merge with the
      // changed paths into one list.
      const std::string key = folder == game + "/" + version.filename().string() ? record.versionPath : folder;
      byVersion[key].insert(found.begin(), found.end());
    }
  }
  for (auto& [folder, files] : byVersion) {
    // An existing list is merged in so earlier marks survive; the set keeps each path once, in
    // sorted order.
    for (const auto& rel : filesNeedingRepair(folder)) files.insert(rel);
    std::string text;
    for (const auto& rel : files) {
      text += escapeLine(rel) + "\n";
      marked.push_back(folder + "/" + rel);
    }
    // Folders are written in name order. On a failed write the error is returned, and folders
    // before it stay marked.
    if (auto written = base::writeFileDurably(repairListPath(folder), std::string_view(text), 0644); !written) {
      return fail(written.error());
    }
  }
  return marked;
}

bool needsRepair(const std::string& versionPath) {
  struct stat st;
  return fsLstat(repairListPath(versionPath), st) == 0;
}

std::vector<std::string> filesNeedingRepair(const std::string& versionPath) {
  std::vector<std::string> out;
  const auto text = base::readWholeFile(repairListPath(versionPath));
  if (!text) return out;
  // Unlike readSwapRecord, lines that cannot be unescaped or are empty are dropped silently, and a
  // missing or unreadable list gives no files.
  for (auto line : lines(*text)) {
    if (auto rel = unescapeLine(line); rel && !rel->empty()) out.push_back(std::move(*rel));
  }
  return out;
}

}  // namespace game
