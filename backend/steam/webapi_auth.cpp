/*
 * Sends requests to Steam's authentication service and decodes its JSON answers into records. Each
 * operation builds its URL from the base URL and a method name, then makes a GET or form POST
 * through the one HTTP client. The transport result then passes through exchange. exchange turns
 * transport failures into cancelled, timed-out or connection-lost errors, and turns an "x-eresult"
 * other than "1" into a refusal that carries the result's name. Any remaining status other than
 * 200 fails with the response's status kind. A 200 body goes through decodeRecord: parseAnswer,
 * then responseObject, then the record's fill function. The object keeps no state beyond its
 * settings and client.
 */
#include "steam/webapi_auth.h"

#include <charconv>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>

#include "vapormesh/cryptoutil/base64.h"
#include "vapormesh/cryptoutil/pkcs1.h"
#include "vapormesh/protocol/steamlang/enums.h"
#include "vapormesh/protocol/steamlang/result_kind.h"

namespace steam {

using nlohmann::json;
using base::fail;
using base::failf;
using base::Result;

namespace {

// ---- answers ----
// Decoding errors have fixed texts that name at most a key: a decoder's own text would quote the
// bytes it choked on, which may be a token.

Result<json> parseAnswer(const std::string& body, bool firstValueOnly) {
  // The streaming path reads one value and stops there, so trailing text after it is ignored. The
  // whole-body path below rejects such trailing text.
  if (firstValueOnly) {
    // Only the first JSON value is read; whatever follows it is not looked at.
    std::istringstream in(body);
    json value;
    try {
      in >> value;
    } catch (const json::exception&) {
      // An empty body or bad syntax throws a json::exception here, and it becomes this fixed text.
      return fail("malformed JSON answer");
    }
    return value;
  }
  // With exceptions off, a malformed body or one followed by extra text yields a discarded value
  // rather than a throw.
  json value = json::parse(body, nullptr, false);
  if (value.is_discarded()) return fail("malformed JSON answer");
  return value;
}

// The object under "response"; null where the answer or "response" is null or missing.
Result<json> responseObject(const json& answer) {
  // A body of "null" or one without "response" gives a null response. Every reader below treats
  // that as "nothing present", so the record decodes with all fields empty and no error.
  if (answer.is_null()) return json();
  if (!answer.is_object()) return fail("unexpected JSON type for the answer");
  auto it = answer.find("response");
  if (it == answer.end() || it->is_null()) return json();
  if (!it->is_object()) return fail("unexpected JSON type for \"response\"");
  return *it;
}

// A missing or null key leaves `out` untouched, so the field keeps its default. Only a present
// value of the wrong type fails, and the message names the key alone.
Result<void> readString(const json& object, const char* key, std::string& out) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) return failf("unexpected JSON type for \"{}\"", key);
  out = it->get<std::string>();
  return {};
}

// fill writes into a default-constructed Record. Fields the answer lacks stay empty, and on any
// failure the partly filled record is dropped.
template <class Record, class Fill>
Result<Record> decodeRecord(const std::string& body, bool firstValueOnly, Fill fill) {
  auto answer = parseAnswer(body, firstValueOnly);
  if (!answer) return fail(std::move(answer).error());
  auto response = responseObject(*answer);
  if (!response) return base::Unexpected(std::move(response).error());
  Record record;
  if (auto filled = fill(*response, record); !filled) return fail(std::move(filled).error());
  return record;
}

// Reads each pair in turn and stops at the first key with a non-string value.
Result<void> fillRSAKey(const json& r, RSAKeyResponse& out) {
  for (auto [key, field] : {std::pair{"publickey_mod", &out.publickeyMod},
                            {"publickey_exp", &out.publickeyExp},
                            {"timestamp", &out.timestamp}}) {
    if (auto ok = readString(r, key, *field); !ok) return ok;
  }
  return {};
}

// request_id goes through Base64 decoding, so invalid Base64 fails the whole answer and never
// yields a partly decoded ID.
Result<void> fillBeginAuth(const json& r, BeginAuthResponse& out) {
  if (auto ok = readString(r, "client_id", out.clientId); !ok) return ok;
  if (auto ok = readString(r, "steamid", out.steamId); !ok) return ok;
  std::string requestId;
  if (auto ok = readString(r, "request_id", requestId); !ok) return ok;
  auto decoded = vapormesh::cryptoutil::decodeBase64(requestId);
  if (!decoded) return fail("malformed Base64 in \"request_id\"");
  out.requestId = std::move(*decoded);
  if (!r.is_object()) return {};
  auto list = r.find("allowed_confirmations");
  if (list == r.end() || list->is_null()) return {};
  if (!list->is_array()) return fail("unexpected JSON type for \"allowed_confirmations\"");
  for (const auto& entry : *list) {
    AllowedConfirmation confirmation;
    // A null entry still adds a confirmation of type 0, which keeps the list as long as the JSON
    // array.
    if (!entry.is_null()) {
      if (!entry.is_object()) return fail("unexpected JSON type for \"allowed_confirmations\"");
      auto type = entry.find("confirmation_type");
      if (type != entry.end() && !type->is_null()) {
        // Accepts signed integers and unsigned ones up to INT64_MAX. For example,
        // 9223372036854775808 (2^63) is rejected, and so are 2.0, true and "2", because none of
        // them is an integer within range.
        bool fits = type->is_number_integer() &&
                    !(type->is_number_unsigned() &&
                      type->get<std::uint64_t>() >
                          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
        if (!fits) return fail("unexpected JSON type for \"confirmation_type\"");
        confirmation.confirmationType = type->get<std::int64_t>();
      }
    }
    out.allowedConfirmations.push_back(confirmation);
  }
  return {};
}

// Reuses the begin-auth rules, so the QR answer gets the same Base64 and confirmation checks. Its
// "steamid" is read and then discarded.
Result<void> fillQRAuth(const json& r, QRAuthResponse& out) {
  BeginAuthResponse common;
  if (auto ok = fillBeginAuth(r, common); !ok) return ok;
  out.clientId = std::move(common.clientId);
  out.requestId = std::move(common.requestId);
  out.allowedConfirmations = std::move(common.allowedConfirmations);
  return readString(r, "challenge_url", out.challengeUrl);
}

// Lifts a decoding error into a WebAPIError with an empty result name, so refusedBySteam() is
// false for malformed answers.
template <class T>
WebAPIResult<T> widen(Result<T> result) {
  if (!result) return fail(std::move(result).error());
  return std::move(*result);
}

// "InvalidPassword" for 5; the number itself for a value without a name.
// The verdict's kind; a value that does not parse is of no kind.
base::Error resultError(std::string_view header, std::string text) {
  // The whole header must be a decimal int64. "5" gives a ResultError of kind EResult 5. "5x", "
  // 5" or "" give a plain Error with no verdict kind.
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(header.data(), header.data() + header.size(), value);
  if (ec != std::errc() || end != header.data() + header.size()) return base::Error(std::move(text));
  return vapormesh::steamlang::ResultError(static_cast<vapormesh::steamlang::EResult>(value), std::move(text));
}

std::string resultName(std::string_view header) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(header.data(), header.data() + header.size(), value);
  // Only the first 16 characters of a non-numeric header are echoed, which caps how much of an
  // arbitrary header reaches error texts.
  if (ec != std::errc() || end != header.data() + header.size()) return std::string(header.substr(0, 16));
  // Linear scan of the EResult name table. A number missing from the table falls through to its
  // decimal form, so "99999" yields "99999".
  for (const auto& named : vapormesh::steamlang::NameTable(vapormesh::steamlang::EResult{})) {
    if (named.value != value) continue;
    std::string_view name = named.name;
    if (name.starts_with("EResult_")) name.remove_prefix(8);
    return std::string(name);
  }
  return std::to_string(value);
}

// All six keys are optional. A pending answer that carries none of them decodes to an empty
// record, which PollAuthSession then rejects.
Result<void> fillPollAuth(const json& r, PollAuthResponse& out) {
  for (auto [key, field] : {std::pair{"new_client_id", &out.newClientId},
                            {"new_challenge", &out.newChallenge},
                            {"new_challenge_url", &out.newChallengeUrl},
                            {"refresh_token", &out.refreshToken},
                            {"access_token", &out.accessToken},
                            {"account_name", &out.accountName}}) {
    if (auto ok = readString(r, key, *field); !ok) return ok;
  }
  return {};
}

}  // namespace

// These use the same fill functions as the service methods below, so the decoders called directly
// and the live sign-in parse identically. Only the RSA key answer is read as a first value.
Result<RSAKeyResponse> DecodeRSAKeyAnswer(const std::string& body) {
  return decodeRecord<RSAKeyResponse>(body, true, fillRSAKey);
}
Result<BeginAuthResponse> DecodeBeginAuthAnswer(const std::string& body) {
  return decodeRecord<BeginAuthResponse>(body, false, fillBeginAuth);
}
Result<QRAuthResponse> DecodeQRAuthAnswer(const std::string& body) {
  return decodeRecord<QRAuthResponse>(body, false, fillQRAuth);
}
Result<PollAuthResponse> DecodePollAuthAnswer(const std::string& body) {
  return decodeRecord<PollAuthResponse>(body, false, fillPollAuth);
}

// ---- the service ----

utils::HttpSettings defaultWebAPIHttpSettings() {
  utils::HttpSettings http;
  http.overallTimeout = std::chrono::seconds(15);
  http.maxBodyBytes = 1 << 20;  // the service's answers are a few hundred bytes
  return http;
}

// client_ is built from settings_.http, which works only because settings_ is declared before
// client_. Reordering the members would hand the client an unconstructed settings object.
WebAPIAuth::WebAPIAuth(WebAPIAuthSettings settings)
    : settings_(std::move(settings)), client_(settings_.http) {}

WebAPIAuth NewWebAPIAuth(WebAPIAuthSettings settings) { return WebAPIAuth(std::move(settings)); }

std::string WebAPIAuth::url(std::string_view method) const {
  return fmt::format("{}/IAuthenticationService/{}", settings_.baseUrl, method);
}

WebAPIResult<utils::HttpResponse> WebAPIAuth::exchange(Result<utils::HttpResponse> answer,
                                                       const std::stop_token& stop) const {
  if (!answer) {
    // A stop request is no network trouble: the sign-in that asked for it has ended anyway.
    base::Error error = std::move(answer).error();
    // The stop check comes first, so a cancelled exchange is reported as cancelled even if it also
    // timed out. Any transport error other than a timeout becomes kConnectionLost, and the error's
    // text is kept.
    const base::ErrorKind kind = stop.stop_requested() ? base::ErrorKind::kCancelled
                                 : error.is(base::ErrorKind::kTimedOut) ? base::ErrorKind::kTimedOut
                                                                         : base::ErrorKind::kConnectionLost;
    return base::Unexpected(WebAPIError(base::Error(kind, error.text())));
  }
  // Steam names its verdict here; a refused password is an empty status-200 answer.
  if (auto result = answer->header("x-eresult"); result && *result != "1") {
    // The name becomes both part of the text and the WebAPIError's result. The verdict is checked
    // before the status in every caller, so a refusal wins over a 200.
    std::string name = resultName(*result);
    return base::Unexpected(WebAPIError(resultError(*result, "refused by Steam: " + name), name));
  }
  return std::move(*answer);
}

WebAPIResult<RSAKeyResponse> WebAPIAuth::GetRSAPublicKey(std::string_view accountName,
                                                         std::stop_token stop) const {
  // The account name is query-escaped. The GET carries no extra headers.
  auto response = exchange(
      client_.Get(url("GetPasswordRSAPublicKey/v1") + "?account_name=" + utils::QueryEscape(accountName), {},
                  stop),
      stop);
  if (!response) return base::Unexpected(std::move(response).error());
  if (response->status != 200) {
    return fail(base::Error(response->statusKind(), fmt::format("failed to fetch RSA key, status: {}", response->status)));
  }
  // Decodes the same way as DecodeRSAKeyAnswer, reading only the first JSON value.
  return widen(decodeRecord<RSAKeyResponse>(response->body, true, fillRSAKey));
}

Result<std::string> WebAPIAuth::EncryptPassword(std::string_view password, const RSAKeyResponse& key) const {
  // The modulus is passed on as hex, and only the exponent is parsed here. A failure from either
  // crypto step is returned with its text unchanged.
  auto exponent = vapormesh::cryptoutil::ParseHexExponent(key.publickeyExp);
  if (!exponent) return fail(std::move(exponent).error());
  auto cipher = vapormesh::cryptoutil::EncryptPKCS1v15(
      key.publickeyMod, *exponent,
      std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
  if (!cipher) return fail(std::move(cipher).error());
  return vapormesh::cryptoutil::encodeBase64(*cipher);
}

WebAPIResult<BeginAuthResponse> WebAPIAuth::BeginAuthSession(std::string_view accountName,
                                                             std::string_view encryptedPassword,
                                                             std::string_view encryptionTimestamp,
                                                             std::stop_token stop) const {
  // encryptionTimestamp must come from the same GetRSAPublicKey answer as the key used to encrypt
  // the password.
  utils::FormValues form{
      {"account_name", std::string(accountName)},
      {"encrypted_password", std::string(encryptedPassword)},
      {"encryption_timestamp", std::string(encryptionTimestamp)},
      {"remember_login", "true"},
      {"device_friendly_name", "HKIRASD-XPCKY"},
      {"platform_type", "1"},  // k_EAuthTokenPlatformType_SteamClient
  };
  auto response = exchange(
      client_.PostForm(url("BeginAuthSessionViaCredentials/v1"), form,
                       {{"Origin", settings_.communityOrigin}, {"Referer", settings_.communityOrigin + "/"}},
                       stop),
      stop);
  if (!response) return base::Unexpected(std::move(response).error());
  if (response->status != 200)
    return fail(base::Error(response->statusKind(), fmt::format("BeginAuth failed with status {}: {}", response->status, response->body)));
  return widen(decodeRecord<BeginAuthResponse>(response->body, false, fillBeginAuth));
}

WebAPIResult<QRAuthResponse> WebAPIAuth::BeginAuthSessionViaQR(std::stop_token stop) const {
  utils::FormValues form{
      {"device_friendly_name", "HKIRASD-XPCKY"},
      {"platform_type", "1"},  // k_EAuthTokenPlatformType_SteamClient
  };
  auto response = exchange(
      client_.PostForm(url("BeginAuthSessionViaQR/v1"), form,
                       {{"Origin", settings_.communityOrigin}, {"Referer", settings_.communityOrigin + "/"}},
                       stop),
      stop);
  if (!response) return base::Unexpected(std::move(response).error());
  if (response->status != 200)
    return fail(base::Error(response->statusKind(), fmt::format("BeginAuthViaQR failed with status {}: {}", response->status, response->body)));
  auto record = decodeRecord<QRAuthResponse>(response->body, false, fillQRAuth);
  if (!record) return fail(std::move(record).error());
  // Without a challenge URL there is nothing to draw as a QR code, so such an answer fails here.
  // DecodeQRAuthAnswer does not make this check.
  if (record->challengeUrl.empty()) return fail("BeginAuthViaQR answered without a challenge URL");
  return std::move(*record);
}

WebAPIResult<void> WebAPIAuth::UpdateAuthSession(std::string_view clientId, std::string_view steamId,
                                                 std::string_view code, EAuthSessionGuardType codeType,
                                                 std::stop_token stop) const {
  utils::FormValues form{
      {"client_id", std::string(clientId)},
      {"steamid", std::string(steamId)},
      {"code", std::string(code)},
      {"code_type", std::to_string(static_cast<int>(codeType))},
  };
  auto response = exchange(client_.PostForm(url("UpdateAuthSessionWithSteamGuardCode/v1"), form, {}, stop),
                           stop);
  if (!response) return base::Unexpected(std::move(response).error());
  if (response->status != 200) {
    return fail(base::Error(response->statusKind(), fmt::format("UpdateAuthSession failed with status {}: {}", response->status, response->body)));
  }
  // On a 200 without a refusing "x-eresult", the body is not read.
  return {};
}

WebAPIResult<PollAuthResponse> WebAPIAuth::PollAuthSession(std::string_view clientId,
                                                           std::span<const std::uint8_t> requestId,
                                                           std::stop_token stop) const {
  // Differs from PollAuthSessionStatus only in the access-token check below. That failure is a
  // plain error, not a Steam refusal.
  auto record = PollAuthSessionStatus(clientId, requestId, std::move(stop));
  if (!record) return record;
  if (record->accessToken.empty()) return fail("still waiting for authentication (no access token returned)");
  return record;
}

WebAPIResult<PollAuthResponse> WebAPIAuth::PollAuthSessionStatus(std::string_view clientId,
                                                                 std::span<const std::uint8_t> requestId,
                                                                 std::stop_token stop) const {
  utils::FormValues form{
      {"client_id", std::string(clientId)},
      {"request_id", vapormesh::cryptoutil::encodeBase64(requestId)},
  };
  auto response =
      exchange(client_.PostForm(url("PollAuthSessionStatus/v1"), form, {}, stop), stop);
  if (!response) return base::Unexpected(std::move(response).error());
  if (response->status != 200) {
    return fail(base::Error(response->statusKind(), fmt::format("PollAuthSession failed with status {}: {}", response->status, response->body)));
  }
  auto record = decodeRecord<PollAuthResponse>(response->body, false, fillPollAuth);
  if (!record) return fail(std::move(record).error());
  return std::move(*record);
}

}  // namespace steam
