#pragma once

// Connection-manager messages written out by hand, byte by byte, so that a bug shared by our
// encoder and our decoder cannot pass a round trip unnoticed. Every multi-byte field is
// little-endian. kGoldenSteamId is 76561197960278073 = 0x0110000100003039.

#include <cstdint>

namespace kvtest::golden {

inline constexpr std::uint64_t kGoldenSteamId = 76561197960278073ULL;

// Client heartbeat (703, protobuf) with an empty body, stamped with kGoldenSteamId and session 5.
inline constexpr std::uint8_t kHeartbeat[] = {
    0xBF, 0x02, 0x00, 0x80,                                // 703 | 0x80000000
    0x0B, 0x00, 0x00, 0x00,                                // header record: 11 bytes
    0x09, 0x39, 0x30, 0x00, 0x00, 0x01, 0x00, 0x10, 0x01,  // 1 steamid, fixed64
    0x10, 0x05,                                            // 2 client_sessionid = 5
};

// Logon response (751, protobuf) answering job 7: header {jobid_target 7}, body {eresult 1}.
inline constexpr std::uint8_t kLogonResponseToJob7[] = {
    0xEF, 0x02, 0x00, 0x80,                                // 751 | 0x80000000
    0x09, 0x00, 0x00, 0x00,                                // header record: 9 bytes
    0x59, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 11 jobid_target = 7, fixed64
    0x08, 0x01,                                            // body: 1 eresult = 1
};

// Extended header of a join-chat message (801) from kGoldenSteamId, session 7, no jobs.
inline constexpr std::uint8_t kExtendedHeader801[] = {
    0x21, 0x03, 0x00, 0x00,                          // 801
    0x24,                                            // header size 36
    0x02, 0x00,                                      // header version 2
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // target job: none
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // source job: none
    0xEF,                                            // canary
    0x39, 0x30, 0x00, 0x00, 0x01, 0x00, 0x10, 0x01,  // Steam ID
    0x07, 0x00, 0x00, 0x00,                          // session 7
};

// Short header of the client's channel-encryption response (1304), no jobs.
inline constexpr std::uint8_t kMsgHdr1304[] = {
    0x18, 0x05, 0x00, 0x00,                          // 1304
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // target job: none
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // source job: none
};

// The server's channel-encryption request (1303): protocol version 1, universe 1 (public).
inline constexpr std::uint8_t kChannelEncryptRequest[] = {
    0x17, 0x05, 0x00, 0x00,                          // 1303
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // target job: none
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // source job: none
    0x01, 0x00, 0x00, 0x00,                          // protocol version 1
    0x01, 0x00, 0x00, 0x00,                          // universe 1
};

// The server's channel-encryption result (1305): result 1 (OK).
inline constexpr std::uint8_t kChannelEncryptResultOK[] = {
    0x19, 0x05, 0x00, 0x00,                          // 1305
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // target job: none
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // source job: none
    0x01, 0x00, 0x00, 0x00,                          // result 1
};

// Logged-off (757) without the protobuf flag: result 48 (TryAnotherCM), reconnect hints 5 and 10.
inline constexpr std::uint8_t kLoggedOffExtended[] = {
    0xF5, 0x02, 0x00, 0x00,                          // 757
    0x24, 0x02, 0x00,                                // size 36, version 2
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // target job: none
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // source job: none
    0xEF,                                            // canary
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // Steam ID 0
    0x00, 0x00, 0x00, 0x00,                          // session 0
    0x30, 0x00, 0x00, 0x00,                          // result 48
    0x05, 0x00, 0x00, 0x00,                          // min reconnect hint 5
    0x0A, 0x00, 0x00, 0x00,                          // max reconnect hint 10
};

}  // namespace kvtest::golden
