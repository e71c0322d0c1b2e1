#pragma once

// Outgoing (and read) message objects: a header, a body and, for the fixed-layout kinds, a free
// payload written after the body. A message belongs to one thread at a time: its sender, then the
// connection's writer, which stamps it through IClientMsg and serializes it through IMsg.

#include <google/protobuf/message.h>

#include <concepts>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "vapormesh/protocol/job_id.h"
#include "vapormesh/protocol/message_body.h"
#include "vapormesh/protocol/steamlang/enums.h"
#include "vapormesh/protocol/steamlang/messages.h"
#include "vapormesh/protocol/steamlang/proto_headers.h"
#include "vapormesh/result.h"
#include "vapormesh/steamid/steamid.h"

namespace vapormesh::protocol {

class IMsg {
 public:
  virtual ~IMsg() = default;
  virtual steamlang::EMsg GetMsgType() const = 0;
  virtual JobId GetSourceJobId() const = 0;
  virtual JobId GetTargetJobId() const = 0;
  virtual bool IsProto() const = 0;
  // Appends the whole message to `out`. On error part of it may have been appended; the caller
  // discards the buffer.
  virtual Result<void> Serialize(std::vector<uint8_t>& out) = 0;
  virtual void SetSourceJobId(JobId id) = 0;
  virtual void SetTargetJobId(JobId id) = 0;
};

// The messages whose header carries a session id and a Steam ID (not Msg).
class IClientMsg : public IMsg {
 public:
  virtual int32_t GetSessionId() const = 0;
  virtual steamid::SteamId GetSteamId() const = 0;
  virtual void SetSessionId(int32_t id) = 0;
  virtual void SetSteamId(steamid::SteamId id) = 0;
};

template <class B>
concept FixedBody = std::derived_from<B, MessageBody> && std::copyable<B>;
template <class T>
concept ProtoBody = std::derived_from<T, google::protobuf::Message>;

namespace detail {
Result<void> serializeProto(steamlang::MsgHdrProtoBuf& header, const google::protobuf::Message& body,
                            std::vector<uint8_t>& out);
Result<void> serializeFixed(const steamlang::ExtendedClientMsgHdr& header, const MessageBody& body,
                            std::span<const uint8_t> payload, std::vector<uint8_t>& out);
Result<void> serializeFixed(const steamlang::MsgHdr& header, const MessageBody& body,
                            std::span<const uint8_t> payload, std::vector<uint8_t>& out);
}  // namespace detail

// A protobuf message: the flagged header with its CMsgProtoBufHeader record, then the body record.
// The job ids, session id and Steam ID live in the header record: a setter makes its field present,
// so it is encoded even when it equals the default.
template <ProtoBody T>
class ClientMsgProtobuf final : public IClientMsg {
 public:
  ClientMsgProtobuf() = default;
  ClientMsgProtobuf(steamlang::MsgHdrProtoBuf header, T body)
      : Header(std::move(header)), Body(std::move(body)) {}

  steamlang::EMsg GetMsgType() const override {
    return steamlang::NewEMsg(static_cast<uint32_t>(Header.Msg));
  }
  JobId GetSourceJobId() const override { return JobId(Header.Proto.jobid_source()); }
  JobId GetTargetJobId() const override { return JobId(Header.Proto.jobid_target()); }
  bool IsProto() const override { return true; }
  Result<void> Serialize(std::vector<uint8_t>& out) override {
    return detail::serializeProto(Header, Body, out);
  }
  void SetSourceJobId(JobId id) override { Header.Proto.set_jobid_source(id.ToUint64()); }
  void SetTargetJobId(JobId id) override { Header.Proto.set_jobid_target(id.ToUint64()); }

  int32_t GetSessionId() const override { return Header.Proto.client_sessionid(); }
  steamid::SteamId GetSteamId() const override { return steamid::SteamId(Header.Proto.steamid()); }
  void SetSessionId(int32_t id) override { Header.Proto.set_client_sessionid(id); }
  void SetSteamId(steamid::SteamId id) override { Header.Proto.set_steamid(id.ToUint64()); }

  steamlang::MsgHdrProtoBuf Header;
  T Body;
};

// A fixed-layout message with the 36-byte extended header.
template <FixedBody B>
class ClientMsg final : public IClientMsg {
 public:
  ClientMsg() = default;
  ClientMsg(steamlang::ExtendedClientMsgHdr header, B body, std::vector<uint8_t> payload)
      : Header(header), Body(std::move(body)), Payload(std::move(payload)) {}

  steamlang::EMsg GetMsgType() const override { return Header.Msg; }
  JobId GetSourceJobId() const override { return Header.SourceJobID; }
  JobId GetTargetJobId() const override { return Header.TargetJobID; }
  // The extended header is not a protobuf header.
  bool IsProto() const override { return false; }
  Result<void> Serialize(std::vector<uint8_t>& out) override {
    return detail::serializeFixed(Header, Body, Payload, out);
  }
  void SetSourceJobId(JobId id) override { Header.SourceJobID = id; }
  void SetTargetJobId(JobId id) override { Header.TargetJobID = id; }

  int32_t GetSessionId() const override { return Header.SessionID; }
  steamid::SteamId GetSteamId() const override { return Header.SteamID; }
  void SetSessionId(int32_t id) override { Header.SessionID = id; }
  void SetSteamId(steamid::SteamId id) override { Header.SteamID = id; }

  steamlang::ExtendedClientMsgHdr Header;
  B Body;
  std::vector<uint8_t> Payload;
};

// A fixed-layout message with the 20-byte short header (channel encryption); never stamped.
template <FixedBody B>
class Msg final : public IMsg {
 public:
  Msg() = default;
  Msg(steamlang::MsgHdr header, B body, std::vector<uint8_t> payload)
      : Header(header), Body(std::move(body)), Payload(std::move(payload)) {}

  steamlang::EMsg GetMsgType() const override { return Header.Msg; }
  JobId GetSourceJobId() const override { return Header.SourceJobID; }
  JobId GetTargetJobId() const override { return Header.TargetJobID; }
  bool IsProto() const override { return false; }
  Result<void> Serialize(std::vector<uint8_t>& out) override {
    return detail::serializeFixed(Header, Body, Payload, out);
  }
  void SetSourceJobId(JobId id) override { Header.SourceJobID = id; }
  void SetTargetJobId(JobId id) override { Header.TargetJobID = id; }

  steamlang::MsgHdr Header;
  B Body;
  std::vector<uint8_t> Payload;
};

// `type` without the protobuf flag; the header record starts empty.
template <ProtoBody T>
ClientMsgProtobuf<T> NewClientMsgProtobuf(steamlang::EMsg type, T body) {
  steamlang::MsgHdrProtoBuf header = steamlang::NewMsgHdrProtoBuf();
  header.Msg = type;
  return ClientMsgProtobuf<T>(std::move(header), std::move(body));
}

template <FixedBody B>
ClientMsg<B> NewClientMsg(B body, std::vector<uint8_t> payload = {}) {
  steamlang::ExtendedClientMsgHdr header = steamlang::NewExtendedClientMsgHdr();
  header.Msg = body.GetEMsg();
  return ClientMsg<B>(header, std::move(body), std::move(payload));
}

template <FixedBody B>
Msg<B> NewMsg(B body, std::vector<uint8_t> payload = {}) {
  steamlang::MsgHdr header = steamlang::NewMsgHdr();
  header.Msg = body.GetEMsg();
  return Msg<B>(header, std::move(body), std::move(payload));
}

}  // namespace vapormesh::protocol
