// The schema files as registered in libprotobuf's generated pool. This file refers to no generated
// symbol: what it finds is there because the generated code is linked whole.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vapormesh/protocol/protobuf/legacy_descriptor.h"

namespace vapormesh::protobuf {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// The pool that generated code registers into. Lookups find only what is linked into the test
// binary.
const DescriptorPool& pool() { return *DescriptorPool::generated_pool(); }

// Throws instead of returning null, so a missing file fails the test with its name rather than
// dereferencing null.
const FileDescriptor& file(const std::string& name) {
  const FileDescriptor* f = pool().FindFileByName(name);
  if (f == nullptr) throw std::runtime_error("not registered: " + name);
  return *f;
}

const Descriptor& message(const std::string& name) {
  const Descriptor* d = pool().FindMessageTypeByName(name);
  if (d == nullptr) throw std::runtime_error("no message " + name);
  return *d;
}

// Per-file totals of messages (nested ones included), enums, extensions and services. The
// defaulted == compares all four.
struct Counts {
  int messages = 0, enums = 0, extensions = 0, services = 0;
  bool operator==(const Counts&) const = default;
};

// Counts d itself, then its nested enums and extensions, then recurses into its nested messages,
// so every level adds to the same totals.
void countNested(const Descriptor& d, Counts& c) {
  c.messages += 1;
  c.enums += d.enum_type_count();
  c.extensions += d.extension_count();
  for (int i = 0; i < d.nested_type_count(); ++i) countNested(*d.nested_type(i), c);
}

// Top-level enums, extensions and services come straight from the file. Messages start at zero,
// and countNested adds each top-level message and everything it nests.
Counts countsOf(const FileDescriptor& f) {
  Counts c{0, f.enum_type_count(), f.extension_count(), f.service_count()};
  for (int i = 0; i < f.message_type_count(); ++i) countNested(*f.message_type(i), c);
  return c;
}

// Inflates one gzip member. 16 + MAX_WBITS makes zlib expect a gzip header and trailer rather than
// a zlib wrapper. The loop refills the 16 KiB buffer until inflate returns anything but Z_OK. Only
// Z_STREAM_END with no input left passes the checks.
std::string gunzip(std::string_view gz) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the gzip member";
  inflateEnd(&z);
  return out;
}

TEST(ProtobufRegistry, EveryFileRegisteredUnderItsBareNameWithItsCounts) {
  struct Case {
    const char* name;
    Counts counts;
  };
  // Registration order: the protobuf group, then the unified one.
  const Case cases[] = {
      {"encrypted_app_ticket.proto", {1, 0, 0, 0}},
      {"steammessages_auth.steamclient.proto", {46, 6, 0, 3}},
      {"steammessages_base.proto", {21, 4, 5, 0}},
      {"steammessages_client_objects.proto", {66, 2, 0, 0}},
      {"steammessages_clientserver.proto", {52, 0, 0, 0}},
      {"steammessages_clientserver_2.proto", {125, 0, 0, 0}},
      {"steammessages_clientserver_appinfo.proto", {18, 0, 0, 0}},
      {"steammessages_clientserver_friends.proto", {39, 0, 0, 0}},
      {"steammessages_clientserver_login.proto", {16, 0, 0, 0}},
      {"steammessages_sitelicenseclient.proto", {7, 0, 0, 0}},
      {"content_manifest.proto", {7, 1, 0, 0}},
      {"enums.proto", {0, 44, 0, 0}},
      {"enums_productinfo.proto", {0, 1, 0, 0}},
      {"offline_ticket.proto", {1, 0, 0, 0}},
      {"steammessages_unified_base.steamclient.proto", {1, 1, 6, 0}},
      {"steammessages_cloud.steamclient.proto", {33, 0, 0, 1}},
      {"steammessages_contentsystem.steamclient.proto", {15, 0, 0, 1}},
      {"steammessages_credentials.steamclient.proto", {16, 0, 0, 1}},
      {"steammessages_deviceauth.steamclient.proto", {29, 0, 0, 1}},
      {"steammessages_gamenotifications.steamclient.proto", {20, 0, 0, 2}},
      {"steammessages_offline.steamclient.proto", {5, 0, 0, 1}},
      {"steammessages_parental.steamclient.proto", {25, 0, 0, 2}},
      {"steammessages_partnerapps.steamclient.proto", {16, 0, 0, 1}},
      {"steammessages_player.steamclient.proto", {94, 1, 0, 2}},
      {"steammessages_publishedfile.steamclient.proto", {71, 2, 0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each file must be found under its bare name. Every import except descriptor.proto must also
    // have no folder part.
    const FileDescriptor* f = pool().FindFileByName(c.name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), "");
    EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO2);
    EXPECT_EQ(countsOf(*f), c.counts);
    for (int i = 0; i < f->dependency_count(); ++i) {
      const std::string& dep = f->dependency(i)->name();
      // descriptor.proto is registered under a name that keeps its folder, so it is left out of
      // the check.
      if (dep == "google/protobuf/descriptor.proto") continue;
      EXPECT_EQ(dep.find('/'), std::string::npos) << dep;
    }
  }
}

// The transcription's list of full names: every one resolves, to a type of the file it belongs to.
TEST(ProtobufRegistry, EveryFullNameResolvesInItsFile) {
  // A relative path, resolved against the working folder, hence the hint when opening fails.
  std::ifstream in("testdata/registered_names.txt");
  ASSERT_TRUE(in) << "run from the source folder";
  std::string line;
  int names = 0;
  std::set<std::string> files;
  while (std::getline(in, line)) {
    // Blank lines and lines starting with # are skipped. Every other row must hold file, kind and
    // name, separated by tabs.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream row(line);
    std::string fileName, kind, name;
    ASSERT_TRUE(std::getline(row, fileName, '\t') && std::getline(row, kind, '\t') &&
                std::getline(row, name));
    SCOPED_TRACE(kind + " " + name);
    const FileDescriptor* owner = nullptr;
    // Each kind uses its own pool lookup. owner stays null when the name is not found, and the
    // assertion below reports that.
    if (kind == "message") {
      if (auto* d = pool().FindMessageTypeByName(name)) owner = d->file();
    } else if (kind == "enum") {
      if (auto* d = pool().FindEnumTypeByName(name)) owner = d->file();
    } else if (kind == "extension") {
      if (auto* d = pool().FindExtensionByName(name)) owner = d->file();
    } else if (kind == "service") {
      if (auto* d = pool().FindServiceByName(name)) owner = d->file();
    } else {
      FAIL() << "unknown kind";
    }
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(owner->name(), fileName);
    files.insert(fileName);
    ++names;
  }
  EXPECT_EQ(files.size(), 25u);
  // These are the column sums of the table in the first test. For messages, 1 + 46 + 21 + ... + 71
  // = 724, nested messages included. The sums come from 25 distinct files.
  EXPECT_EQ(names, 724 + 62 + 11 + 17);  // messages, enums, extensions, services of the table above
}

TEST(ProtobufRegistry, MethodsPerService) {
  struct Case {
    const char* name;
    int methods;
  };
  const Case cases[] = {
      {"Authentication", 13},
      {"AuthenticationSupport", 4},
      {"CloudGaming", 2},
      {"ContentServerDirectory", 7},
      {"Cloud", 15},
      {"Credentials", 7},
      {"DeviceAuth", 11},
      {"GameNotifications", 6},
      {"GameNotificationsClient", 2},
      {"Offline", 2},
      {"Parental", 10},
      {"ParentalClient", 3},
      {"PartnerApps", 11},
      {"Player", 36},
      {"PlayerClient", 7},
      {"PublishedFile", 23},
      {"PublishedFileClient", 3},
  };
  // Each of the 17 services counted in the file table is looked up by bare name, and its method
  // count is checked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* service = pool().FindServiceByName(c.name);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->method_count(), c.methods);
  }
  // The client-side services run on the Steam client; the word Privacy stands twice in one name.
  for (const char* name :
       {"PlayerClient", "PublishedFileClient", "GameNotificationsClient", "ParentalClient"}) {
    SCOPED_TRACE(name);
    // Service options carry extensions. HasField through reflection checks that
    // service_execution_site was actually set on each of these four, not just read as a default.
    const auto& options = pool().FindServiceByName(name)->options();
    const auto* site = pool().FindExtensionByName("service_execution_site");
    ASSERT_NE(site, nullptr);
    EXPECT_TRUE(options.GetReflection()->HasField(options, site));
  }
  EXPECT_NE(pool().FindMethodByName("PlayerClient.NotifyPrivacyPrivacySettingsChanged"), nullptr);
  // The output type must resolve to the bare name NoResponse, with no package prefix, like every
  // other name in these files.
  EXPECT_EQ(pool().FindMethodByName("Cloud.CDNReport")->output_type()->full_name(), "NoResponse");
}

// The serialized descriptors check the transcription byte for byte: names, numbers, types,
// defaults, imports and options all count.
TEST(ProtobufRegistry, SerializedDescriptorSizes) {
  // 3525 is also the payload that the 3548-byte gzip form in the next test wraps.
  EXPECT_EQ(SerializedDescriptor(file("steammessages_clientserver_appinfo.proto")).size(), 3525u);
  EXPECT_EQ(SerializedDescriptor(file("steammessages_clientserver_2.proto")).size(), 18489u);
}

TEST(ProtobufRegistry, LegacyDescriptorIsStoredGzipWithIndexPath) {
  const LegacyDescriptorInfo app = LegacyDescriptor(message("CMsgClientAppInfoRequest.App"));
  // 3548 = 10 header bytes + 3525 descriptor bytes + 5 bytes for the single stored block's header
  // + 8 trailer bytes.
  ASSERT_EQ(app.gzip.size(), 3548u);
  const std::string head("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\xFF\x01\xC5\x0D\x3A\xF2", 15);
  EXPECT_EQ(app.gzip.substr(0, head.size()), head);
  EXPECT_EQ(gunzip(app.gzip), SerializedDescriptor(file("steammessages_clientserver_appinfo.proto")));
  // App is nested type 0 of top-level message 2 in its file, so the path has two entries, outer
  // first.
  EXPECT_EQ(app.path, (std::vector<int>{2, 0}));

  const LegacyDescriptorInfo req = LegacyDescriptor(message("CMsgClientPICSProductInfoRequest"));
  // Compares data pointers, not contents: another type of the same file gets the very same cached
  // string.
  EXPECT_EQ(req.gzip.data(), app.gzip.data()) << "made once per file";
  EXPECT_EQ(req.path, std::vector<int>{5});
}

TEST(ProtobufRegistry, IndexPaths) {
  struct Case {
    const char* name;
    std::vector<int> path;
  };
  const Case cases[] = {
      {"CMsgProtoBufHeader", {3}},
      {"CMsgClientCMList", {2}},
      {"CMsgClientGamesPlayed.GamePlayed", {13, 1}},
      {"CMsgClientClanState.Event", {36, 2}},
      {"CMsgClientAMGetPersonaNameHistoryResponse.NameTableInstance.NameInstance", {34, 0, 0}},
      {"EncryptedAppTicket", {0}},
      {"CMsgClientPICSAccessTokenResponse.AppToken", {8, 1}},
      {"CMsgClientItemAnnouncements", {52}},
      {"CMsgClientGetPeerContentInfoResponse", {107}},
      {"CMsgClientUGSGetGlobalStatsResponse.Day.Stat", {32, 0, 0}},
      {"ContentDeltaChunks.DeltaChunk", {3, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LegacyDescriptor(message(c.name)).path, c.path);
  }
  const auto* disposition = pool().FindEnumTypeByName("CMsgProtoBufHeader.ESessionDisposition");
  ASSERT_NE(disposition, nullptr);
  // A nested enum's path is its message's path plus its index among that message's enums.
  EXPECT_EQ(LegacyDescriptor(*disposition).path, (std::vector<int>{3, 0}));
  const auto* persistence = pool().FindEnumTypeByName("ESessionPersistence");
  ASSERT_NE(persistence, nullptr);
  // A top-level enum gets a single index, counted among the file's enums, not its messages.
  EXPECT_EQ(LegacyDescriptor(*persistence).path, std::vector<int>{38});
}

TEST(ProtobufRegistry, StoredGzipBlocks) {
  struct Case {
    std::size_t size;
    std::size_t blocks;
  };
  // An exact multiple of the block size ends with an empty block.
  const Case cases[] = {{0, 1}, {1, 1}, {65534, 1}, {65535, 2}, {65536, 2}, {131070, 3}, {140000, 3}};
  // The sizes straddle the 65535 limit. 65534 fits one block. 65535 fills one block and adds an
  // empty final one. 131070 is two full blocks plus an empty one. 140000 needs a third, partial
  // block.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string data(c.size, '\0');
    // Varying byte values, so content placed at the wrong block boundary shows up after inflating.
    for (std::size_t i = 0; i < c.size; ++i) data[i] = static_cast<char>(i * 31 + 7);
    const std::string gz = StoredGzip(data);
    // For 140000 bytes in 3 blocks: 10 + 140000 + 15 + 8 = 140033.
    EXPECT_EQ(gz.size(), 10 + c.size + 5 * c.blocks + 8);
    // Byte 10 is the first block's header, which carries the final flag only when there is a
    // single block.
    EXPECT_EQ(gz[10], c.blocks == 1 ? '\x01' : '\x00');
    EXPECT_EQ(gunzip(gz), data);
  }
}

TEST(ProtobufRegistry, GzipFormMadeOnceUnderConcurrentFirstCalls) {
  const FileDescriptor& f = file("steammessages_clientserver_login.proto");
  // Eight threads race on the first call for a file that the other tests here do not look up. Each
  // thread records the pointer it received.
  std::vector<const char*> seen(8);
  {
    // jthread joins on destruction, so leaving this scope waits for every thread before the
    // results are read.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] { seen[i] = RawDescGzip(f).data(); });
    }
  }
  // The same pointer from every thread: the mutex let only one string be made, and every caller
  // got a view of it.
  for (const char* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(gunzip(RawDescGzip(f)), SerializedDescriptor(f));
}

}  // namespace
}  // namespace vapormesh::protobuf
