#pragma once

// The one HTTPS client of the program, on libcurl. Every exchange returns a Result; an error text
// names the method and the address without its query and never carries a request body, a header
// value or anything else the caller sent. Put secrets in bodies or headers, never in URLs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_io.h"
#include "base/result.h"

namespace utils {

struct HttpSettings {
  // Setting up TCP and TLS for one connection.
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(15)};
  // The whole exchange: connection, request, redirects and the body. Zero means no overall limit.
  std::chrono::milliseconds overallTimeout{0};
  // A transfer that moves fewer than stallBytesPerSecond for stallTimeout is abandoned. Zero turns it off.
  std::chrono::seconds stallTimeout{60};
  long stallBytesPerSecond = 1;
  // PEM file of the certificate authorities to trust instead of the system store; empty = system store.
  std::filesystem::path caFile;
  // Proxy URL. Empty: libcurl takes https_proxy / HTTPS_PROXY / all_proxy / no_proxy from the
  // environment. Loopback addresses are never proxied either way.
  std::string proxy;
  std::string userAgent = "Kavrimonde";
  long maxRedirects = 10;
  // A body read into memory that grows beyond this fails the exchange.
  std::size_t maxBodyBytes = std::size_t{64} << 20;
  // Idle easy handles kept for reuse; each keeps its open connections, so later requests to the
  // same host skip the TCP and TLS set-up.
  std::size_t maxIdleHandles = 16;
};

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";  // GET, HEAD, POST, or any other verb (sent with the body)
  std::string url;             // https only
  std::vector<HttpHeader> headers;
  std::string body;
  // Replaces the client's overall limit for this exchange.
  std::optional<std::chrono::milliseconds> overallTimeout;
  // A stop request abandons the exchange (noticed within about a second).
  std::stop_token stop;
  // An exchange that receives no byte (of headers or body) for this long is abandoned as timed out,
  // sooner than the low-speed limit would notice a silent peer. Zero: no such limit.
  std::chrono::milliseconds silenceTimeout{0};
  // When false the body is handed on exactly as sent, whatever its Content-Encoding (content servers).
  bool decodeContent = true;
};

struct HttpResponse {
  long status = 0;
  // The reason phrase of the status line ("Internal Server Error"), or the standard phrase for the
  // code when the server sent none (HTTP/2 has none).
  std::string reason;
  std::vector<HttpHeader> headers;  // of the final answer, after redirects
  std::string body;

  // First header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // "500 Internal Server Error".
  std::string statusText() const;
  // What a caller may branch on in a refusal: 401/403 access_denied, 404/410 not_found, 429
  // rate_limited, 503 unavailable, 408/504 timed_out, anything else other.
  base::ErrorKind statusKind() const;
  // "<what>: <status text>" with the status's kind.
  base::Error statusError(std::string_view what) const;
};

// Receives the body of a status-200 answer piece by piece; an error stops the exchange and is
// returned as it is.
using BodySink = std::function<base::Result<void>(std::string_view bytes)>;

struct HttpDownload {
  HttpResponse response;  // for any status other than 200 its body holds the start of the answer
  base::TempFile file;    // the body of a status-200 answer; empty for any other status
};

using FormValues = std::map<std::string, std::string>;  // std::map: keys in ascending byte order

// Thread-safe; copies share one pool of handles.
class HttpClient {
 public:
  explicit HttpClient(HttpSettings settings = {});

  const HttpSettings& settings() const;

  // The answer with its body in memory (up to maxBodyBytes), whatever the status.
  base::Result<HttpResponse> Do(const HttpRequest& request) const;
  base::Result<HttpResponse> Get(std::string url, std::vector<HttpHeader> headers = {},
                                      std::stop_token stop = {}) const;
  // An "application/x-www-form-urlencoded" POST of the values (see EncodeForm).
  base::Result<HttpResponse> PostForm(std::string url, const FormValues& form,
                                           std::vector<HttpHeader> headers = {},
                                           std::stop_token stop = {}) const;

  // A status-200 body goes to the sink as it arrives; the body of any other status is kept in the
  // answer (its first 64 KiB) for error texts.
  base::Result<HttpResponse> Stream(const HttpRequest& request, const BodySink& sink) const;

  // A status-200 body is written to a new temporary file in folder (which must exist); more than
  // maxBytes fails the exchange and leaves no file behind.
  base::Result<HttpDownload> DownloadToFile(const HttpRequest& request,
                                                 const std::filesystem::path& folder,
                                                 std::uint64_t maxBytes) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Percent-encoding of a query value: letters, digits and "-_.~" stay, a blank becomes "+", every
// other byte becomes %XX (upper-case hex).
std::string QueryEscape(std::string_view text);

// key=value pairs, both escaped with QueryEscape, in ascending key order, joined by "&".
std::string EncodeForm(const FormValues& form);

// The standard reason phrase of a status code ("Not Found"), empty for an unknown code.
std::string_view StatusReason(long status);

}  // namespace utils
