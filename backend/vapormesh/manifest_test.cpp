/*
 * Tests both manifest steps on bytes built inside the test. Sections are assembled with
 * kvtest::appendManifestSection from protobuf payload and metadata records, and archives come from
 * kvtest::makeZip. The section cases cover a repeated metadata record, data after the end marker,
 * short tails, unknown and unhandled magics, and sizes that run past the end. The ZIP cases cover
 * non-archives, archives without entries, the entry-size cap and a damaged entry.
 */
#include "vapormesh/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/content/fake_content_server.h"
#include "vapormesh/protocol/protobuf/codec.h"

namespace vapormesh {
namespace {

std::vector<std::uint8_t> payloadBytes() {
  ContentManifestPayload payload;
  auto* m = payload.add_mappings();
  m->set_filename("bin\\game.exe");
  m->set_size(42);
  m->add_chunks()->set_offset(7);
  return *protobuf::Encode(payload);
}

std::vector<std::uint8_t> metaBytes(std::uint32_t depot) {
  ContentManifestMetadata meta;
  meta.set_depot_id(depot);
  meta.set_filenames_encrypted(true);
  return *protobuf::Encode(meta);
}

// Turns a brace list into a byte vector for section bodies.
std::vector<std::uint8_t> raw(std::initializer_list<std::uint8_t> bytes) { return bytes; }

TEST(ManifestSections, ReadsPayloadAndMetadataAndStopsAtTheEnd) {
  std::vector<std::uint8_t> file;
  kvtest::appendManifestSection(file, kManifestPayloadMagic, payloadBytes());
  kvtest::appendManifestSection(file, kManifestMetadataMagic, metaBytes(1));
  // Both metadata sections decode into the same record, so the later depot id, 731, is the one
  // expected.
  kvtest::appendManifestSection(file, kManifestMetadataMagic, metaBytes(731));  // the later one wins
  kvtest::appendManifestSection(file, kManifestSignatureMagic, raw({9, 9, 9}));
  kvtest::appendManifestSection(file, kManifestEndMagic, {});
  // Sits after the end marker, so the walk never reaches these bytes.
  file.insert(file.end(), 40, 0xee);  // ignored
  auto manifest = parseManifestSections(file);
  ASSERT_TRUE(manifest) << manifest.error().text();
  ASSERT_EQ(manifest->Payload.mappings_size(), 1);
  EXPECT_EQ(manifest->Payload.mappings(0).filename(), "bin\\game.exe");
  EXPECT_EQ(manifest->Payload.mappings(0).chunks(0).offset(), 7u);
  EXPECT_EQ(manifest->Meta.depot_id(), 731u);
  EXPECT_TRUE(manifest->Meta.filenames_encrypted());
}

TEST(ManifestSections, WalkOutcomes) {
  auto section = [](std::uint32_t magic, std::vector<std::uint8_t> body) {
    std::vector<std::uint8_t> out;
    kvtest::appendManifestSection(out, magic, body);
    return out;
  };
  auto join = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::string name;
    std::vector<std::uint8_t> file;
    std::string error;  // empty: parses
  };
  // An empty error means the file must parse, "?" accepts any failure, and any other text must
  // prefix the error. The 8-byte tail and the bare header end the walk because the loop needs more
  // than 8 bytes left.
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"eight bytes left after a section",
       join(section(kManifestSignatureMagic, {1}), std::vector<std::uint8_t>(8, 0xab)), ""},
      {"no end marker", section(kManifestPayloadMagic, payloadBytes()), ""},
      {"unhandled section", section(kManifestUnhandledMagic, {0}), "Not implemented"},
      {"unknown magic", section(0x12345678, {0}), "Unknown magic value"},
      {"header alone at the end is not a section", section(0x12345678, {}), ""},
      {"size near the 32-bit limit", raw({0xd0, 0x17, 0xf6, 0x71, 0xfa, 0xff, 0xff, 0xff, 0, 0, 0, 0}),
       "manifest section of 4294967290 bytes at offset 0 runs past the end"},
      {"body one byte short",
       [&] {
         // Dropping the last body byte leaves the stated size one byte past the end.
         auto f = section(kManifestPayloadMagic, payloadBytes());
         f.pop_back();
         return f;
       }(),
       "manifest section of"},
      {"payload not decodable", section(kManifestPayloadMagic, {0x0a, 0x05, 0x01}), "?"},
  };
  for (const auto& c : cases) {
    auto manifest = parseManifestSections(c.file);
    if (c.error.empty()) {
      EXPECT_TRUE(manifest) << c.name << ": " << manifest.error().text();
    } else {
      ASSERT_FALSE(manifest) << c.name;
      if (c.error != "?") {
        // Only the prefix is compared, so "manifest section of" matches any size and offset.
        EXPECT_EQ(manifest.error().text().substr(0, c.error.size()), c.error)
            << c.name << ": " << manifest.error().text();
      }
    }
  }
}

TEST(ManifestZip, ReadsTheFirstEntry) {
  std::vector<std::uint8_t> content(100000, 7);
  // The 1 MiB cap is well above the 100000-byte entry.
  auto entry = readFirstZipEntry(kvtest::makeZip(content), 1 << 20);
  ASSERT_TRUE(entry) << entry.error().text();
  EXPECT_EQ(*entry, content);
}

TEST(ManifestZip, Refusals) {
  std::vector<std::uint8_t> content(100000, 7);
  auto zip = kvtest::makeZip(content);
  // An end-of-central-directory record alone is a valid archive without entries.
  std::vector<std::uint8_t> emptyZip = {'P', 'K', 5, 6};
  // Padded with zeros to the record's fixed 22 bytes.
  emptyZip.resize(22, 0);
  // A copy, so the intact archive stays usable for the cap case.
  auto damaged = zip;
  damaged[60] ^= 0xff;  // inside the compressed entry
  struct Case {
    std::string name;
    std::vector<std::uint8_t> archive;
    std::size_t cap;
    std::string error;
  };
  // A cap of 99999 is one byte below the entry, so the size check fires before anything is read.
  // The damaged archive fails only while its entry is being read.
  const std::vector<Case> cases = {
      {"not a zip", std::vector<std::uint8_t>(100, 'x'), 1 << 20, "manifest is not a zip archive: "},
      {"empty body", {}, 1 << 20, "manifest archive has no entries"},
      {"no entries", emptyZip, 1 << 20, "manifest archive has no entries"},
      {"entry over the cap", zip, 99999, "manifest archive entry of 100000 bytes exceeds the limit of 99999"},
      {"damaged entry", damaged, 1 << 20, "failed to read manifest archive entry: "},
  };
  for (const auto& c : cases) {
    auto entry = readFirstZipEntry(c.archive, c.cap);
    ASSERT_FALSE(entry) << c.name;
    // Each error is matched as a prefix, so expected texts ending in ": " leave libzip's reason
    // open.
    EXPECT_EQ(entry.error().text().substr(0, c.error.size()), c.error)
        << c.name << ": " << entry.error().text();
  }
}

}  // namespace
}  // namespace vapormesh
