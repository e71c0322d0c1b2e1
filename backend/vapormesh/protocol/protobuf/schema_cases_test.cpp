// Defaults and wire forms of the friends messages and the further schemas that are easy to get wrong
// in a transcription: declared defaults, out-of-order and gapped numbers, required fields, oneofs.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "enums_productinfo.pb.h"
#include "steammessages_client_objects.pb.h"
#include "steammessages_clientserver_friends.pb.h"
#include "steammessages_cloud.steamclient.pb.h"
#include "steammessages_parental.steamclient.pb.h"
#include "steammessages_partnerapps.steamclient.pb.h"
#include "steammessages_player.steamclient.pb.h"
#include "steammessages_publishedfile.steamclient.pb.h"
#include "vapormesh/protocol/protobuf/codec.h"
#include "vapormesh/protocol/protobuf/text_form.h"

namespace vapormesh::protobuf {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Encode yields either bytes or an error. On failure, the error text is reported and empty bytes
// are returned, so the comparing assertion fails as well.
Bytes encoded(const google::protobuf::Message& m) {
  auto r = Encode(m);
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : Bytes{};
}

TEST(ProtobufSchemas, DeclaredDefaultsOfAbsentFields) {
  // A default-constructed record. Its getters return the schema's declared defaults, yet has_page
  // stays false.
  const CPublishedFile_GetUserFiles_Request files;
  EXPECT_EQ(files.page(), 1u);
  EXPECT_EQ(files.numperpage(), 1u);
  EXPECT_EQ(files.type(), "myfiles");
  EXPECT_EQ(files.sortmethod(), "lastupdated");
  EXPECT_TRUE(files.return_vote_data());
  EXPECT_TRUE(files.return_kv_tags());
  EXPECT_TRUE(files.return_short_description());
  EXPECT_FALSE(files.return_tags());
  EXPECT_FALSE(files.has_page());
  // Fields that are absent are not written, even when they have declared defaults, so the record
  // encodes to zero bytes.
  EXPECT_TRUE(encoded(files).empty());

  // The declared default of this unsigned 32-bit field has every bit set.
  EXPECT_EQ(CCloud_ClientBeginFileUpload_Request().platforms_to_sync(), 4294967295u);
  EXPECT_EQ(CMsgClientAddFriendResponse().eresult(), 2);
  EXPECT_EQ(CMsgClientFriendProfileInfoResponse().eresult(), 2);
  EXPECT_EQ(CMsgSystemUpdateCheckResult().eresult(), 2u);
  EXPECT_TRUE(CMsgSystemPerfSettingsGlobal().force_hdr_wide_gammut_for_sdr());
  EXPECT_TRUE(CPlayer_CommunityPreferences().hide_adult_content_violence());
  EXPECT_EQ(PerFriendPreferences().notifications_showingame(), k_ENotificationSettingNotifyUseDefault);
}

TEST(ProtobufSchemas, PresentDefaultIsWritten) {
  CCloud_ClientBeginFileUpload_Request upload;
  // Presence, not value, decides what is written: an explicitly set field is encoded even when it
  // holds 0 or false.
  upload.set_platforms_to_sync(0);
  EXPECT_EQ(encoded(upload), (Bytes{0x38, 0x00}));  // field 7, varint 0

  CMsgNetworkDeviceIP4Config config;
  config.set_is_enabled(false);
  EXPECT_EQ(encoded(config), (Bytes{0x30, 0x00}));
}

TEST(ProtobufSchemas, WireForms) {
  CParental_GetParentalSettings_Request parental;
  // A fixed64 field always takes 8 bytes after its one-byte tag, hence 9.
  parental.set_steamid(76561197960287930ull);
  const Bytes p = encoded(parental);
  ASSERT_EQ(p.size(), 9u);
  EXPECT_EQ(p[0], 0x51);  // field 10, fixed64

  CPartnerApps_FindDRMUploads_Request drm;
  // A negative int32 is sign-extended to 64 bits on the wire, so -1 takes a ten-byte varint after
  // the tag.
  drm.set_app_id(-1);
  EXPECT_EQ(encoded(drm), (Bytes{0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));

  CMsgClientRequestFriendData friends;
  // The repeated fixed64 is unpacked. Each element repeats the tag and takes 9 bytes, so the
  // entries start at offsets 0, 9 and 18.
  for (std::uint64_t id : {1u, 2u, 3u}) friends.add_friends(id);
  const Bytes f = encoded(friends);
  ASSERT_EQ(f.size(), 27u);  // three separate fixed64 entries, not one packed run
  EXPECT_EQ(f[0], 0x11);
  EXPECT_EQ(f[9], 0x11);
  EXPECT_EQ(f[18], 0x11);

  CMsgClientPersonaState::Friend persona;
  // Field 64 is above 15, so its tag takes two bytes. Nothing else is set, so friendid reads as
  // its default.
  ASSERT_TRUE(Decode(persona, Bytes{0x82, 0x04, 0x02, 0x08, 0x07}));  // field 64 holding ogg_app_id 7
  EXPECT_EQ(persona.clan_data().ogg_app_id(), 7u);
  EXPECT_EQ(persona.friendid(), 0u);
}

TEST(ProtobufSchemas, OneofKeepsAPresentFalseMember) {
  CMsgSystemPerfUpdateSettings update;
  // Setting a oneof member to false still selects it, so the case is set and the false value is
  // written.
  update.set_reset_to_default(false);
  EXPECT_EQ(update.update_case(), CMsgSystemPerfUpdateSettings::kResetToDefault);
  EXPECT_EQ(encoded(update), (Bytes{0x10, 0x00}));

  CMsgNetworkDeviceConnect connect;
  ASSERT_TRUE(Decode(connect, Bytes{0x12, 0x00, 0x1A, 0x00}));  // both members: the last one holds
  EXPECT_EQ(connect.ap_info_case(), CMsgNetworkDeviceConnect::kApCustom);
}

TEST(ProtobufSchemas, RequiredFieldsFailInsteadOfAborting) {
  CMsgMonitorInfo monitors;
  // An empty record lacks its required fields. Encode reports this as a failed result rather than
  // the library aborting.
  EXPECT_FALSE(Encode(monitors));
  monitors.set_selected_display_name("DP-1");
  monitors.add_monitors()->set_monitor_device_name("dev");
  EXPECT_FALSE(Encode(monitors)) << "a nested record lacks monitor_display_name";
  monitors.mutable_monitors(0)->set_monitor_display_name("Panel");
  EXPECT_TRUE(Encode(monitors));

  CMsgMonitorInfo decoded;
  // Empty input decodes to a record that is missing its required fields, so Decode fails too.
  EXPECT_FALSE(Decode(decoded, Bytes{}));
}

TEST(ProtobufSchemas, EnumTextsAndAFieldNamedPrivate) {
  // The text comes from the descriptor. 34 is a declared value and prints its name; 35 is not and
  // prints its digits.
  EXPECT_EQ(String(static_cast<ESteamDeckKeyboardLayout>(34)),
            "k_ESteamDeckKeyboardLayout_Chinese_Traditional_Quick");
  EXPECT_EQ(String(static_cast<ESteamDeckKeyboardLayout>(35)), "35");
  EXPECT_EQ(String(k_EContentDescriptor_AnyMatureContent), "k_EContentDescriptor_AnyMatureContent");
  // This enum declares no value 0, so 0 prints as digits.
  EXPECT_EQ(String(static_cast<EContentDescriptorID>(0)), "0");

  CPublishedFile_GetUserFiles_Response::App app;
  // The generated accessor carries a trailing underscore because private is a C++ keyword.
  app.set_private_(true);
  EXPECT_TRUE(app.private_());
  EXPECT_EQ(encoded(app), (Bytes{0x20, 0x01}));
}

}  // namespace
}  // namespace vapormesh::protobuf
