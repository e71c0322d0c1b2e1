/*
 * Runs HTTPS exchanges over libcurl for the rest of the program. An HttpClient shares an Impl
 * holding its settings and a pool of idle easy and multi handle pairs; each call builds an
 * Exchange on its own stack, perform leases a handle, sets its options (HTTPS only, peer
 * verification, proxy, time limits, callbacks) and run drives the multi handle until the transfer
 * ends, a stop is requested or the peer stays silent too long. The callbacks onHeader and onBody
 * fill the Exchange's response: in memory up to maxBodyBytes for Do, or through a sink for
 * status-200 bodies in Stream and DownloadToFile. A status other than 200 is returned as a
 * response, not an error; failures carry the method, a redacted address and an ErrorKind.
 */
#include "utils/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/mutex.h"
#include "base/syserror.h"

namespace utils {

using base::Error;
using base::fail;
using base::failf;
using base::Result;

namespace {

// A transfer that never got its answer: what a caller may branch on.
base::ErrorKind curlKind(CURLcode code) {
  // Only transfers that never produced a complete answer come here: a timeout becomes kTimedOut,
  // failures to resolve, connect, send, receive or finish the body become kConnectionLost, and any
  // other code is kOther.
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return base::ErrorKind::kTimedOut;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return base::ErrorKind::kConnectionLost;
    default: return base::ErrorKind::kOther;
  }
}

// What an answer other than 200 keeps of its body when the body itself goes elsewhere.
constexpr std::size_t kErrorBodyBytes = 64 * 1024;

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // Characters are widened to unsigned char before tolower, which is undefined for negative char
  // values; used for header names.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Leading spaces and tabs only, but trailing CR and LF as well, because header lines arrive with
// their CRLF.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The address as it may appear in an error text: no user information, query or fragment.
std::string redactedUrl(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  std::string out(url);
  auto schemeEnd = out.find("://");
  if (schemeEnd != std::string::npos) {
    auto authorityStart = schemeEnd + 3;
    auto authorityEnd = out.find('/', authorityStart);
    auto at = out.rfind('@', authorityEnd == std::string::npos ? out.size() : authorityEnd);
    if (at != std::string::npos && at >= authorityStart) out.erase(authorityStart, at + 1 - authorityStart);
  }
  return out;
}

std::string describe(const HttpRequest& request) {
  return fmt::format("{} {}", request.method, redactedUrl(request.url));
}

void globalInit() {
  static std::once_flag once;
  // libcurl's global setup must run once per process before any handle is made; the HttpClient
  // constructor calls this first.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Setting CURLOPT_NOPROXY replaces the no_proxy variable, so the variable's hosts are carried over and
// loopback is added: a fake server on 127.0.0.1 must never be reached through a proxy.
std::string noProxyList() {
  // The lowercase variable wins; NO_PROXY is read only when it is unset or empty.
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  std::string list = env != nullptr ? env : "";
  // "*" already exempts every host, so nothing is appended.
  if (list == "*") return list;
  if (!list.empty()) list += ',';
  list += "localhost,127.0.0.1,::1";
  return list;
}

// The state of one exchange, shared with libcurl's callbacks.
struct Exchange {
  HttpResponse response;
  // Set only by Stream; the sink must outlive the exchange.
  const BodySink* sink = nullptr;  // when set, a status-200 body goes there
  // Set by Do from maxBodyBytes; left at zero when a sink takes the body.
  std::size_t memoryCap = 0;       // for a body kept in memory (no sink)
  // Lets perform report the cap rather than libcurl's generic write error.
  bool capExceeded = false;
  // Kept so the sink's own error, not libcurl's write failure, reaches the caller.
  std::optional<Error> sinkError;
  // Copied only when a stop is possible, which is also when onProgress is installed.
  std::stop_token stop;
  // When the last byte arrived (or the exchange began); only the exchange's own thread touches it.
  std::chrono::steady_clock::time_point heard = std::chrono::steady_clock::now();
  bool silent = false;  // abandoned for its silence
};

// Called once per header line, status lines included; returning the full size keeps the transfer
// going.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t total = size * count;
  ex.heard = std::chrono::steady_clock::now();
  std::string_view line = trim(std::string_view(data, total));
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a redirect or an interim 1xx): forget the previous one.
    ex.response.headers.clear();
    ex.response.body.clear();
    ex.response.reason.clear();
    // "HTTP/1.1 404 Not Found" leaves "404 Not Found": the code ends at the next space, status is
    // 404 and the reason "Not Found".
    auto rest = line.substr(std::min(line.find(' '), line.size()));
    rest = trim(rest);
    auto codeEnd = std::min(rest.find(' '), rest.size());
    long status = 0;
    for (char c : rest.substr(0, codeEnd)) {
      if (c < '0' || c > '9') break;
      status = status * 10 + (c - '0');
      // Reading stops at the first non-digit or once the value passes 999, so a long digit run
      // cannot overflow the long.
      if (status > 999) break;
    }
    ex.response.status = status;
    ex.response.reason = std::string(trim(rest.substr(codeEnd)));
    // HTTP/2 status lines carry no reason ("HTTP/2 200"), so the table's "OK" is used instead.
    if (ex.response.reason.empty()) ex.response.reason = std::string(StatusReason(status));
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    ex.response.headers.push_back(
        {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return total;
}

// Body bytes take one of three ways: a status-200 body goes to the sink, another status keeps at
// most kErrorBodyBytes of its body with the rest dropped while the transfer continues, and with no
// sink the body stays in memory up to memoryCap.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t total = size * count;
  std::string_view bytes(data, total);
  std::string& body = ex.response.body;
  if (ex.sink != nullptr) {
    if (ex.response.status == 200) {
      auto written = (*ex.sink)(bytes);
      // Time the sink spent (a rate limit's wait) is not the peer's silence.
      ex.heard = std::chrono::steady_clock::now();
      if (!written) {
        ex.sinkError = written.error();
        // perform then sees the transfer fail and returns sinkError.
        return 0;  // anything but `total` makes libcurl stop with a write error
      }
    } else if (body.size() < kErrorBodyBytes) {
      body.append(bytes.substr(0, kErrorBodyBytes - body.size()));
    }
    ex.heard = std::chrono::steady_clock::now();
    return total;
  }
  ex.heard = std::chrono::steady_clock::now();
  // Written as a subtraction so size plus total cannot overflow; body.size() never exceeds
  // memoryCap, because bytes are only appended when they fit. With a cap of 10, a body of 8 and a
  // chunk of 3, 3 > 2, so the cap is marked exceeded.
  if (total > ex.memoryCap - body.size()) {
    ex.capExceeded = true;
    return 0;
  }
  body.append(bytes);
  return total;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which perform
  // reports as cancelled.
  return static_cast<Exchange*>(user)->stop.stop_requested() ? 1 : 0;
}

struct SlistDeleter {
  // Frees the whole header list when the owning unique_ptr goes out of scope.
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  // The first header of that name, in any letter case; later duplicates are not seen.
  for (const auto& h : headers) {
    if (equalsIgnoreCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

base::ErrorKind HttpResponse::statusKind() const {
  // Statuses a caller may branch on: 401 and 403 deny access, 404 and 410 mean not found, 408 and
  // 504 time out; any other status is kOther.
  switch (status) {
    case 401:
    case 403: return base::ErrorKind::kAccessDenied;
    case 404:
    case 410: return base::ErrorKind::kNotFound;
    case 429: return base::ErrorKind::kRateLimited;
    case 503: return base::ErrorKind::kUnavailable;
    case 408:
    case 504: return base::ErrorKind::kTimedOut;
    default: return base::ErrorKind::kOther;
  }
}

base::Error HttpResponse::statusError(std::string_view what) const {
  // For a 503 and what "fetch", the text is "fetch: 503 Service Unavailable" with kind
  // kUnavailable.
  return base::Error(statusKind(), fmt::format("{}: {}", what, statusText()));
}

std::string HttpResponse::statusText() const {
  // A status without a reason prints as the bare number, such as "599".
  return reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
}

struct HttpClient::Impl {
  // An easy handle runs inside a multi handle of its own: the multi handle keeps the open
  // connections between exchanges, and its poll can be woken from another thread when a stop comes.
  struct Handle {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
  };

  // The settings are fixed at construction; noProxy is computed once there, so later changes to
  // the environment are not seen.
  HttpSettings settings;
  std::string noProxy;
  base::Mutex mutex;
  // Handles put back after an exchange, bounded by settings.maxIdleHandles; reading or changing
  // the pool needs mutex.
  std::vector<Handle> idle GUARDED_BY(mutex);

  explicit Impl(HttpSettings s) : settings(std::move(s)), noProxy(noProxyList()) {}
  ~Impl() {
    // Only handles in the pool are cleaned up here; a leased handle is cleaned up or pooled by
    // release.
    base::MutexLock lock(mutex);
    for (Handle handle : idle) destroy(handle);
  }

  static void destroy(Handle handle) {
    if (handle.easy != nullptr) curl_easy_cleanup(handle.easy);
    if (handle.multi != nullptr) curl_multi_cleanup(handle.multi);
  }

  // Takes the most recently returned pair first, so the connection used last is the one most
  // likely still open.
  std::optional<Handle> acquire() {
    {
      base::MutexLock lock(mutex);
      if (!idle.empty()) {
        Handle handle = idle.back();
        idle.pop_back();
        // Options go, the connection and TLS session caches stay.
        curl_easy_reset(handle.easy);
        return handle;
      }
    }
    // If either half cannot be made, both are cleaned up and nullopt tells perform to fail with
    // "cannot start libcurl".
    Handle handle{curl_easy_init(), curl_multi_init()};
    if (handle.easy == nullptr || handle.multi == nullptr) {
      destroy(handle);
      return std::nullopt;
    }
    return handle;
  }

  void release(Handle handle) {
    {
      base::MutexLock lock(mutex);
      // Beyond the pool's limit the pair is cleaned up outside the lock; a limit of zero closes
      // every pair after its exchange.
      if (idle.size() < settings.maxIdleHandles) {
        idle.push_back(handle);
        return;
      }
    }
    destroy(handle);
  }

  // Runs the transfer; a stop request wakes the wait for the network at once.
  static CURLcode run(Handle handle, const std::stop_token& stop, std::chrono::milliseconds silence, Exchange& ex);

  Result<void> perform(const HttpRequest& request, Exchange& ex);
};

// Sets every option for one request on a leased handle, runs it and turns libcurl's result into an
// error or leaves the response in ex; the order of its error checks decides which cause a caller
// sees.
Result<void> HttpClient::Impl::perform(const HttpRequest& request, Exchange& ex) {
  // A stop requested before the call fails at once without leasing a handle or touching the
  // network.
  if (request.stop.stop_requested()) return failf(base::ErrorKind::kCancelled, "{}: cancelled", describe(request));
  auto acquired = acquire();
  if (!acquired) return failf("{}: cannot start libcurl", describe(request));
  struct Lease {
    Impl* impl;
    Handle handle;
    // The lease returns the pair to the pool on every path out of perform, failures included.
    ~Lease() { impl->release(handle); }
  } lease{this, *acquired};
  CURL* handle = acquired->easy;

  const HttpSettings& s = settings;
  // Filled by libcurl with a fuller message than curl_easy_strerror; it lives in this frame, so it
  // is unset again after run.
  char errorBuffer[CURL_ERROR_SIZE] = {};
  std::string caFile = s.caFile.string();

  std::unique_ptr<curl_slist, SlistDeleter> headerList;
  auto addHeader = [&](const std::string& line) {
    // On success curl_slist_append returns the head of the grown list; on failure it returns null
    // and that header is left out while the list so far stays owned.
    curl_slist* next = curl_slist_append(headerList.get(), line.c_str());
    if (next != nullptr) {
      (void)headerList.release();  // next is the same list, grown
      headerList.reset(next);
    }
  };
  for (const auto& h : request.headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    addHeader(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  addHeader("Expect:");  // no 100-continue round trip for larger bodies

  auto ms = [](std::chrono::milliseconds d) { return static_cast<long>(d.count()); };
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  // Both the request and every redirect are limited to HTTPS.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // No signals are used for time limits, since exchanges run on many threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  // The certificate must chain to a trusted root and name the host; TLS older than 1.2 is refused.
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!caFile.empty()) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);  // trust exactly the given file
  }
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, ms(s.connectTimeout));
  // A request's own overall limit replaces the client's for that request only.
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, ms(request.overallTimeout.value_or(s.overallTimeout)));
  // A zero stall time turns the low-speed check off; otherwise a transfer slower than
  // stallBytesPerSecond for that long is ended by libcurl.
  if (s.stallTimeout.count() > 0) {
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, s.stallBytesPerSecond);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(s.stallTimeout.count()));
  }
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  // Redirects are followed up to maxRedirects, each still limited to HTTPS.
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, s.maxRedirects);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, s.userAgent.c_str());
  // Every decoding libcurl has (caps apply after it), unless the caller wants the bytes as sent.
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, request.decodeContent ? "" : nullptr);
  if (!s.proxy.empty()) curl_easy_setopt(handle, CURLOPT_PROXY, s.proxy.c_str());
  curl_easy_setopt(handle, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &ex);
  if (request.stop.stop_possible()) {
    ex.stop = request.stop;
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &ex);
    // libcurl calls the progress callback only when NOPROGRESS is off; without a possible stop
    // there is nothing for it to check.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  }

  if (request.method == "GET") {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else {
    // Any other verb is sent as a POST with its method name replaced, so "PUT" still carries
    // request.body; libcurl reads that body in place during the transfer, which request outlives.
    if (request.method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList.get());

  // Reset right before the transfer, so the time spent setting options is not counted as silence.
  ex.heard = std::chrono::steady_clock::now();
  CURLcode code = run(*acquired, request.stop, request.silenceTimeout, ex);
  // The handle goes back to the pool: nothing in it may point at this frame any more.
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);

  // The sink's error goes first, because a sink refusal surfaces from libcurl as a plain write
  // error; the memory cap comes next, then a stop, then the silence limit, and only then libcurl's
  // own text.
  if (code != CURLE_OK) {
    if (ex.sinkError) return fail(std::move(*ex.sinkError));
    if (ex.capExceeded) {
      return failf("{}: response body exceeds {} bytes", describe(request), ex.memoryCap);
    }
    if (code == CURLE_ABORTED_BY_CALLBACK) return failf(base::ErrorKind::kCancelled, "{}: cancelled", describe(request));
    if (ex.silent) {
      return failf(base::ErrorKind::kTimedOut, "{}: no data for {} ms", describe(request), request.silenceTimeout.count());
    }
    std::string detail = errorBuffer[0] != '\0' ? std::string(trim(errorBuffer)) : curl_easy_strerror(code);
    if (!detail.empty()) detail[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(detail[0])));
    return failf(curlKind(code), "{}: {}", describe(request), detail);
  }
  // Status 0 means onHeader saw no status line it could read, so the code libcurl recorded is used
  // instead.
  if (ex.response.status == 0) {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    ex.response.status = status;
    ex.response.reason = std::string(StatusReason(status));
  }
  return {};
}

// Drives one easy handle through its own multi handle; each round performs, reads completion
// messages, checks for a stop and for silence, then polls. Errors of the multi interface itself
// come back as CURLE_FAILED_INIT.
CURLcode HttpClient::Impl::run(Handle handle, const std::stop_token& stop, std::chrono::milliseconds silence,
                               Exchange& ex) {
  if (curl_multi_add_handle(handle.multi, handle.easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode code = CURLE_OK;
  bool finished = false;
  {
    // Without the wake-up a transfer waiting for bytes would see the stop only at libcurl's next
    // progress call, up to a second later.
    std::stop_callback wake(stop, [multi = handle.multi] { curl_multi_wakeup(multi); });
    while (!finished) {
      int running = 0;
      if (curl_multi_perform(handle.multi, &running) != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(handle.multi, &left)) {
        // Only the completion message for this easy handle ends the loop.
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == handle.easy) {
          code = msg->data.result;
          finished = true;
        }
      }
      if (finished) break;
      if (stop.stop_requested()) {
        code = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      int waitMs = 1000;
      if (silence.count() > 0) {
        const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ex.heard);
        if (quiet >= silence) {
          ex.silent = true;
          code = CURLE_OPERATION_TIMEDOUT;
          break;
        }
        // The wait ends no later than the silence limit: with a 5,000 ms limit and 4,200 ms of
        // quiet it is min(1000, 801) = 801 ms.
        waitMs = static_cast<int>(std::min<std::chrono::milliseconds::rep>(waitMs, (silence - quiet).count() + 1));
      }
      // libcurl shortens the wait to its own next timeout (time limits, retries).
      if (curl_multi_poll(handle.multi, nullptr, 0, waitMs, nullptr) != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
    }
  }
  // An unfinished transfer is abandoned here and its connection closed.
  curl_multi_remove_handle(handle.multi, handle.easy);
  return code;
}

HttpClient::HttpClient(HttpSettings settings) {
  // libcurl's global setup must precede the first handle the Impl makes.
  globalInit();
  impl_ = std::make_shared<Impl>(std::move(settings));
}

const HttpSettings& HttpClient::settings() const { return impl_->settings; }

Result<HttpResponse> HttpClient::Do(const HttpRequest& request) const {
  Exchange ex;
  // Keeps the body in memory up to maxBodyBytes; a larger body fails the call with the cap's
  // error.
  ex.memoryCap = impl_->settings.maxBodyBytes;
  auto done = impl_->perform(request, ex);
  if (!done) return fail(std::move(done).error());
  return std::move(ex.response);
}

Result<HttpResponse> HttpClient::Get(std::string url, std::vector<HttpHeader> headers,
                                     std::stop_token stop) const {
  HttpRequest request;
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.stop = std::move(stop);
  return Do(request);
}

Result<HttpResponse> HttpClient::PostForm(std::string url, const FormValues& form,
                                          std::vector<HttpHeader> headers, std::stop_token stop) const {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.stop = std::move(stop);
  bool hasType = std::any_of(request.headers.begin(), request.headers.end(),
                             [](const HttpHeader& h) { return equalsIgnoreCase(h.name, "Content-Type"); });
  // The form type is added only when the caller gave no Content-Type in any letter case.
  if (!hasType) request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = EncodeForm(form);
  return Do(request);
}

// The sink receives only a status-200 body; the response returned holds the headers and, for
// another status, up to 64 KiB of its body.
Result<HttpResponse> HttpClient::Stream(const HttpRequest& request, const BodySink& sink) const {
  Exchange ex;
  ex.sink = &sink;
  auto done = impl_->perform(request, ex);
  if (!done) return fail(std::move(done).error());
  return std::move(ex.response);
}

Result<HttpDownload> HttpClient::DownloadToFile(const HttpRequest& request,
                                                const std::filesystem::path& folder,
                                                std::uint64_t maxBytes) const {
  // The body goes to a new temporary file in the folder named with the prefix ".download-".
  auto created = base::TempFile::Create(folder, ".download-");
  if (!created) return fail(std::move(created).error());
  base::TempFile file = std::move(*created);

  BodySink sink = [&](std::string_view bytes) -> Result<void> {
    // Written as a subtraction, like onBody's cap: with maxBytes 1,100,000 and 1,050,000 bytes
    // written, a 100,000-byte chunk is refused before it is written.
    if (bytes.size() > maxBytes - file.size()) {
      return failf("{}: response body exceeds {} bytes", describe(request), maxBytes);
    }
    return file.Write(bytes);
  };
  auto response = Stream(request, sink);
  if (!response) return fail(std::move(response).error());

  HttpDownload download;
  download.response = std::move(*response);
  // Another status returns only the response; the file is not handed out, and the body is kept in
  // memory up to 64 KiB.
  if (download.response.status != 200) return download;
  download.file = std::move(file);
  return download;
}

// Letters, digits and "-_.~" stay, a space becomes '+', and every other byte becomes %XX in
// uppercase hex: "a b&c" gives "a+b%26c".
std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Pairs are joined as "k=v&k2=v2" in the form's own order, keys and values escaped alike.
std::string EncodeForm(const FormValues& form) {
  std::string out;
  for (const auto& [key, value] : form) {
    if (!out.empty()) out += '&';
    out += QueryEscape(key);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

// Codes not listed give an empty reason, which statusText then prints as the bare number.
std::string_view StatusReason(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

}  // namespace utils
