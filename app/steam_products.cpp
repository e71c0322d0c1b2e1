/*
 * Keeps Steam product information per app id in a map guarded by mutex_, filled lazily from a JSON
 * file in the data folder. Get and Put both take the lock and call loadOnce first, so the file is
 * read at most once per cache object. Put validates the entry, replaces it in the map, then
 * serialises every entry and writes the file durably with mode 0600. Malformed files or entries
 * are skipped without any report, so the cache starts empty or partial until the next Put rewrites
 * the file.
 */
#include "app/steam_products.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/file_io.h"
#include "base/syserror.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Steam's own limit for one app's text is far below; a larger entry or file was not written by us.
constexpr std::size_t kMaxAppInfoBytes = 16u * 1024 * 1024;
constexpr std::uintmax_t kMaxFileBytes = 256u * 1024 * 1024;

// Accepts only a JSON string of ASCII digits naming a nonzero value that fits 32 bits: "440" gives
// 440, while the number 440, "44a", "+440", "0" and "99999999999" (out of range for from_chars)
// all give nullopt.
std::optional<std::uint32_t> appIdOf(const Json& j) {
  if (!j.is_string()) return std::nullopt;
  const auto& s = j.get_ref<const std::string&>();
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint32_t id = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
  if (ec != std::errc() || end != s.data() + s.size() || id == 0) return std::nullopt;
  return id;
}

}  // namespace

SteamProductCache::SteamProductCache(std::string dataDir) : dataDir_(std::move(dataDir)) {}

void SteamProductCache::loadOnce() const {
  if (loaded_) return;
  // Set before reading, so a missing, oversized or broken file is not retried; the cache just
  // starts empty.
  loaded_ = true;
  const fs::path file = fs::path(dataDir_) / kSteamProductsFileName;
  std::error_code ec;
  if (const auto size = fs::file_size(file, ec); ec || size > kMaxFileBytes) return;
  auto text = base::readWholeFile(file);
  if (!text) return;
  const Json doc = Json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return;
  auto apps = doc.find("apps");
  if (apps == doc.end() || !apps->is_array()) return;
  for (const auto& e : *apps) {
    if (!e.is_object()) continue;
    auto id = appIdOf(e.value("appId", Json()));
    auto info = e.find("appInfo");
    auto change = e.find("changeNumber");
    if (!id || info == e.end() || !info->is_string() || info->get_ref<const std::string&>().size() > kMaxAppInfoBytes) {
      continue;
    }
    CachedProduct p;
    p.appId = *id;
    p.appInfo = info->get<std::string>();
    // An absent, negative, non-integer or over-32-bit change number leaves it at 0; the entry is
    // still kept.
    if (change != e.end() && change->is_number_unsigned() && change->get<std::uint64_t>() <= UINT32_MAX) {
      p.changeNumber = change->get<std::uint32_t>();
    }
    products_[p.appId] = std::move(p);
  }
}

std::optional<CachedProduct> SteamProductCache::Get(std::uint32_t appId) const {
  base::MutexLock lock(mutex_);
  loadOnce();
  auto it = products_.find(appId);
  if (it == products_.end()) return std::nullopt;
  return it->second;
}

base::Result<void> SteamProductCache::Put(CachedProduct product) {
  if (product.appId == 0) return base::fail("no app id");
  if (product.appInfo.size() > kMaxAppInfoBytes) return base::failf("product info of app {} is too large", product.appId);
  base::MutexLock lock(mutex_);
  loadOnce();
  // The map is updated before the write, so the entry survives a failed write; the file is rebuilt
  // from the whole map, in ascending app id order.
  products_[product.appId] = std::move(product);
  Json apps = Json::array();
  for (const auto& [id, p] : products_) {
    apps.push_back({{"appId", std::to_string(id)}, {"changeNumber", p.changeNumber}, {"appInfo", p.appInfo}});
  }
  std::error_code ec;
  fs::create_directories(dataDir_, ec);
  if (ec) return base::failf("cannot create {}: {}", dataDir_, base::sysError(ec));
  // Invalid UTF-8 in a text is replaced rather than failing the whole write.
  const std::string text = Json{{"apps", apps}}.dump(1, '\t', false, Json::error_handler_t::replace) + "\n";
  return base::writeFileDurably(fs::path(dataDir_) / kSteamProductsFileName, text, 0600);
}

}  // namespace app
