/*
 * Builds the CM logon message from LogOnDetails, sends it through the client, and turns the CM's
 * logon-related replies into events that the client emits. LogOn sets a provisional Steam id,
 * anonymous or individual, before sending. HandlePacket dispatches by message type; on a
 * successful logon response, the real session id and Steam id are taken from the reply header, the
 * web-API nonce goes to the sink and the heartbeat starts. New login keys and machine-auth updates
 * are acknowledged to the CM before their events are emitted, and the nonce sink is kept under
 * sinkMutex_.
 */
#include "vapormesh/auth.h"

#include <openssl/sha.h>

#include <memory>
#include <string_view>
#include <utility>

#include "steammessages_base.pb.h"
#include "steammessages_clientserver_2.pb.h"
#include "steammessages_clientserver_login.pb.h"
#include "vapormesh/protocol/msg.h"
#include "vapormesh/protocol/steamlang/messages.h"

namespace vapormesh {
namespace {

using protocol::Packet;
using namespace steamlang;

// Account 0, instance 1 (desktop), universe Public, individual.
constexpr uint64_t kIndividualTemplate = 76561197960265728ULL;
// Account 0, instance 0, universe Public, anonymous user.
constexpr uint64_t kAnonymousTemplate = 117093590311632896ULL;
// Any fixed value will do; the CM only wants the field to be there.
constexpr uint32_t kObfuscatedPrivateIp = 0x0A0B0C0D;

// The three key and value pairs that MachineIdRecord writes into the record, in this order.
constexpr std::string_view kMachineIdValues[3][2] = {
    {"BB3", "5fa85de2e7a61e5be3d3ea6c4a0d38bbc0e0d16a"},
    {"FF2", "3a1e4a9d0c7f26b5e8d94f1c2b6a07e3d5c8f914"},
    {"3B3", "c29d7e15a0b48f63e1d2c7a9b5f0483e6d1a2c70"},
};

// Writes the text followed by one NUL byte, the form that every string in the record takes.
void appendText(std::vector<uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0x00);
}

template <class T>
std::unique_ptr<protocol::IMsg> protoMessage(EMsg type, T body) {
  return std::make_unique<protocol::ClientMsgProtobuf<T>>(
      protocol::NewClientMsgProtobuf(type, std::move(body)));
}

}  // namespace

std::vector<uint8_t> MachineIdRecord() {
  std::vector<uint8_t> out;
  // 155 bytes: 1 + 13 + 1 for the leading byte and "MessageObject", 3 × (1 + 4 + 41) = 138 for the
  // pairs with each key and value NUL-terminated, and 2 closing bytes.
  out.reserve(155);
  out.push_back(0x00);
  appendText(out, "MessageObject");
  // Each pair is a 0x01 byte followed by its key and its value.
  for (const auto& [key, value] : kMachineIdValues) {
    out.push_back(0x01);
    appendText(out, key);
    appendText(out, value);
  }
  // Two 0x08 bytes close the record; every call gives the same bytes.
  out.push_back(0x08);
  out.push_back(0x08);
  return out;
}

void Auth::SetWebNonceSink(std::function<void(const std::string&)> sink) {
  // The sink is replaced under sinkMutex_, which HandleLogOnResponse holds only while it copies
  // the sink.
  base::MutexLock lock(sinkMutex_);
  nonceSink_ = std::move(sink);
}

Result<void> Auth::LogOn(const LogOnDetails& details) {
  // An anonymous logon needs no user name or credential; any other needs a user name and at least
  // one of password, login key or refresh token.
  if (!details.Anonymous) {
    if (details.Username.empty()) return fail("Username must be set!");
    if (details.Password.empty() && details.LoginKey.empty() && details.RefreshToken.empty())
      return fail("Password, LoginKey or RefreshToken must be set!");
  }

  CMsgClientLogon logon;
  // A refresh token is sent as the access token and takes the place of the password, codes and
  // login key, which are then left out; an anonymous logon without one sends no credential at all.
  if (!details.RefreshToken.empty()) {
    logon.set_access_token(details.RefreshToken);
  } else if (!details.Anonymous) {
    logon.set_password(details.Password);
    // Empty codes and an empty login key are left out rather than sent as empty fields.
    if (!details.AuthCode.empty()) logon.set_auth_code(details.AuthCode);
    if (!details.TwoFactorCode.empty()) logon.set_two_factor_code(details.TwoFactorCode);
    if (!details.LoginKey.empty()) logon.set_login_key(details.LoginKey);
  }
  // With a sentry hash, the logon reports the file as found and sends the hash; without one, it
  // reports FileNotFound.
  if (!details.SentryFileHash.empty()) {
    logon.set_eresult_sentryfile(static_cast<int32_t>(EResult_OK));
    logon.set_sha_sentryfile(details.SentryFileHash.data(), details.SentryFileHash.size());
  } else {
    logon.set_eresult_sentryfile(static_cast<int32_t>(EResult_FileNotFound));
  }
  if (details.ShouldRememberPassword) logon.set_should_remember_password(true);

  // The client's Steam id is set to a template with account 0 until the logon response carries the
  // real id.
  if (details.Anonymous) {
    logon.set_anon_user_target_account_name("anonymous");
    client_.SetSteamId(steamid::SteamId(kAnonymousTemplate));
  } else {
    logon.set_account_name(details.Username);
    logon.set_client_language("english");
    logon.set_machine_name("HKIRASD-XPCKY");
    const auto machineId = MachineIdRecord();
    logon.set_machine_id(machineId.data(), machineId.size());
    client_.SetSteamId(steamid::SteamId(kIndividualTemplate));
  }
  logon.set_client_os_type(16);
  logon.set_protocol_version(65580);
  logon.mutable_obfuscated_private_ip()->set_v4(kObfuscatedPrivateIp);
  logon.set_deprecated_obfustucated_private_ip(kObfuscatedPrivateIp);
  logon.set_cell_id(5);
  logon.set_client_package_version(1771);
  // Only non-anonymous logons claim support for rate-limit responses.
  logon.set_supports_rate_limit_response(!details.Anonymous);
  logon.set_steam2_ticket_request(false);

  // The result only tells whether the message was sent; the outcome arrives later as
  // ClientLogOnResponse through HandlePacket.
  return client_.Send(protoMessage(EMsg_ClientLogon, std::move(logon)));
}

void Auth::HandlePacket(const Packet& packet) {
  switch (packet.EMsg()) {
    case EMsg_ClientLogOnResponse: {
      // A response that cannot be read ends the client through Fatalf. A refused logon becomes a
      // LogOnFailedEvent that carries only the result, and only an OK result emits the full
      // LoggedOnEvent.
      auto event = HandleLogOnResponse(packet);
      if (!event) {
        client_.Fatalf("{}", event.error().text());
      } else if (event->Result == EResult_OK) {
        client_.Emit(std::move(*event));
      } else {
        client_.Emit(LogOnFailedEvent{event->Result});
      }
      break;
    }
    case EMsg_ClientLoggedOff:
      client_.Emit(HandleLoggedOff(packet));
      break;
    case EMsg_ClientAccountInfo:
      client_.Emit(HandleAccountInfo(packet));
      break;
    case EMsg_ClientNewLoginKey: {
      // The event is emitted only when the acknowledgement was sent; after a failed send, no event
      // is emitted.
      auto event = HandleLoginKey(packet);
      if (event) client_.Emit(std::move(*event));
      break;
    }
    case EMsg_ClientUpdateMachineAuth: {
      auto event = HandleUpdateMachineAuth(packet);
      if (event) client_.Emit(std::move(*event));
      break;
    }
    // Messages of any other type are ignored here.
    default:
      break;
  }
}

Result<LoggedOnEvent> Auth::HandleLogOnResponse(const Packet& packet) {
  if (!packet.IsProto()) return fail("Got non-proto logon response!");
  auto msg = packet.ReadProtoMsg<CMsgClientLogonResponse>();
  const auto& body = msg.Body;
  // An absent eresult reads as the schema's default, 2 (Fail).
  LoggedOnEvent event;
  event.Result = static_cast<EResult>(body.eresult());
  // On a refusal, the connection is dropped and only the result is filled in; the session id,
  // Steam id, nonce sink and heartbeat are left untouched.
  if (event.Result != EResult_OK) {
    client_.Disconnect();
    LoggedOnEvent refused;
    refused.Result = event.Result;
    return refused;
  }

  // The session id and Steam id come from the reply header, and both are set before the nonce sink
  // and the heartbeat run.
  client_.SetSessionId(msg.Header.Proto.client_sessionid());
  client_.SetSteamId(steamid::SteamId(msg.Header.Proto.steamid()));
  if (body.has_webapi_authenticate_user_nonce()) {
    // The sink is copied under the lock and called without it, so it runs with sinkMutex_ released
    // and may itself call SetWebNonceSink.
    std::function<void(const std::string&)> sink;
    {
      base::MutexLock lock(sinkMutex_);
      sink = nonceSink_;
    }
    if (sink) sink(body.webapi_authenticate_user_nonce());
  }
  // The heartbeat loop starts only when the reply gives an interval.
  if (body.has_heartbeat_seconds()) client_.heartbeatLoop(body.heartbeat_seconds());

  // The remaining fields are copied as read; a field missing from the reply keeps the schema's
  // default, such as an empty nonce.
  event.ExtendedResult = static_cast<EResult>(body.eresult_extended());
  event.OutOfGameSecsPerHeartbeat = body.legacy_out_of_game_heartbeat_seconds();
  event.InGameSecsPerHeartbeat = body.heartbeat_seconds();
  event.PublicIp = body.deprecated_public_ip();
  event.ServerTime = body.rtime32_server_time();
  event.AccountFlags = static_cast<EAccountFlags>(body.account_flags());
  event.ClientSteamId = steamid::SteamId(body.client_supplied_steamid());
  event.EmailDomain = body.email_domain();
  event.CellId = body.cell_id();
  event.CellIdPingThreshold = body.cell_id_ping_threshold();
  event.Steam2Ticket.assign(body.steam2_ticket().begin(), body.steam2_ticket().end());
  event.UsePics = body.deprecated_use_pics();
  event.WebApiUserNonce = body.webapi_authenticate_user_nonce();
  event.IpCountryCode = body.ip_country_code();
  event.VanityUrl = body.vanity_url();
  event.NumLoginFailuresToMigrate = body.count_loginfailures_to_migrate();
  event.NumDisconnectsToMigrate = body.count_disconnects_to_migrate();
  return event;
}

LoggedOffEvent Auth::HandleLoggedOff(const Packet& packet) {
  LoggedOffEvent event;
  if (packet.IsProto()) {
    auto msg = packet.ReadProtoMsg<CMsgClientLoggedOff>();
    // A proto logoff without an eresult reads as Fail; this form carries no reconnect hint, so
    // MinReconnect stays 0.
    event.Result = msg.Body.has_eresult() ? static_cast<EResult>(msg.Body.eresult()) : EResult_Fail;
    event.MinReconnect = 0;
  } else {
    // The non-proto form carries both the result and the reconnect hint in its body.
    auto msg = packet.ReadClientMsg<MsgClientLoggedOff>();
    event.Result = msg.Body.Result;
    event.MinReconnect = msg.Body.SecMinReconnectHint;
  }
  return event;
}

AccountInfoEvent Auth::HandleAccountInfo(const Packet& packet) {
  // Copies the account fields of the proto body into the event; a field missing from the body
  // keeps the schema's default.
  auto msg = packet.ReadProtoMsg<CMsgClientAccountInfo>();
  const auto& body = msg.Body;
  AccountInfoEvent event;
  event.PersonaName = body.persona_name();
  event.Country = body.ip_country();
  event.CountAuthedComputers = body.count_authed_computers();
  event.AccountFlags = static_cast<EAccountFlags>(body.account_flags());
  event.FacebookId = body.facebook_id();
  event.FacebookName = body.facebook_name();
  return event;
}

Result<LoginKeyEvent> Auth::HandleLoginKey(const Packet& packet) {
  auto msg = packet.ReadProtoMsg<CMsgClientNewLoginKey>();
  CMsgClientNewLoginKeyAccepted accepted;
  // The key's unique id goes back to the CM as the acknowledgement, before the key is handed on in
  // the event.
  accepted.set_unique_id(msg.Body.unique_id());
  auto sent = client_.Send(protoMessage(EMsg_ClientNewLoginKeyAccepted, std::move(accepted)));
  // A failed send returns its error and no event, so the key is not emitted.
  if (!sent) return fail(std::move(sent).error());
  return LoginKeyEvent{msg.Body.unique_id(), msg.Body.login_key()};
}

Result<MachineAuthUpdateEvent> Auth::HandleUpdateMachineAuth(const Packet& packet) {
  const auto data = packet.Data();
  // The SHA-1 of the packet's data, SHA_DIGEST_LENGTH (20) bytes, is both the reply's sha_file and
  // the event's Hash.
  std::vector<uint8_t> digest(SHA_DIGEST_LENGTH);
  SHA1(data.data(), data.size(), digest.data());

  CMsgClientUpdateMachineAuthResponse response;
  response.set_sha_file(digest.data(), digest.size());
  auto msg = protoMessage(EMsg_ClientUpdateMachineAuthResponse, std::move(response));
  // The reply targets the request's source job id, so the CM can pair it with its request.
  msg->SetTargetJobId(packet.SourceJobId());
  auto sent = client_.Send(std::move(msg));
  if (!sent) return fail(std::move(sent).error());
  return MachineAuthUpdateEvent{std::move(digest)};
}

}  // namespace vapormesh
