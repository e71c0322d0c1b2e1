#pragma once

// Answers the product-information calls (access token 8905, product info 8903) on a fake CM from a
// set of app info texts, the way Steam does: an app's token is given on request, and its text only
// to a product-info request that carries that token.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <memory>
#include <string>

#include "base/result.h"
#include "testing/cm/fake_cm.h"

namespace kvtest {

struct ProductInfoAnswers {
  // App id -> the app's KeyValues text, sent with the NUL that ends Steam's buffers.
  std::map<std::uint32_t, std::string> texts;
  // Apps whose token request is denied; their text is then answered without a token.
  std::map<std::uint32_t, bool> publicApps;
  // Apps answered without an inline buffer: the answer names this http_host and the SHA-1 (of the
  // text with its NUL) under which the text lies there (the test serves it, see appInfoFile).
  std::set<std::uint32_t> viaHttpHost;
  std::string httpHost;
};

// What the http host serves for an app's text: its path and the gzip-compressed bytes (of the text
// with its NUL).
struct AppInfoFile {
  std::string path;
  std::string gzip;
};
AppInfoFile appInfoFile(std::uint32_t app, const std::string& text);

// The token the fake gives an app (never 0).
std::uint64_t fakeAccessToken(std::uint32_t app);

// "<appid>.vdf" files of a folder, one app each; other names are passed over. A file that cannot
// be read is an error.
base::Result<ProductInfoAnswers> loadProductInfoFolder(const std::filesystem::path& folder);

struct ProductInfoCounts {
  std::atomic<int> tokenRequests{0};
  std::atomic<int> infoRequests{0};
};

// Installs scripts on cm. An app not among the texts is listed as unknown; a request without the
// app's token gets missing_token and no text. The counts go up as requests arrive.
std::shared_ptr<ProductInfoCounts> answerProductInfo(FakeCm& cm, ProductInfoAnswers answers);

}  // namespace kvtest
