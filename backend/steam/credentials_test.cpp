/*
 * Tests the credential store through its public functions, each test in a temporary folder of its
 * own. Fixed vectors pin the key derivation and a stored file. Round trips, file mode, a wrong
 * machine id, damaged files, record decoding and machine id parsing are each checked. The fixture
 * points the settings at a data folder not yet created and at two machine id files, of which only
 * the first is written.
 */
#include "steam/credentials.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "testing/support/temp_name.h"

namespace {

namespace fs = std::filesystem;
using steam::CredentialSettings;

// Meets the reader's rule of 32 lower-case hex characters; it is the id the fixture writes and the
// golden vectors use.
constexpr char kMachineId[] = "3f9a1c0e5b7d4e2f8a6b9c0d1e2f3a4b";

// Reads two characters per byte; a trailing odd character is ignored.
std::vector<std::uint8_t> fromHex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

std::vector<std::uint8_t> readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Reads the whole file; a missing file gives an empty vector.
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeBytes(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void writeText(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A data folder (not yet created) and a machine id file in a fresh temporary folder.
class Credentials : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name keep parallel test processes apart; the folder is emptied first in
    // case an earlier run left it behind.
    root_ = fs::temp_directory_path() / ("kv-cred-" + std::to_string(::getpid()) + "-" +
                                         kvtest::testFileName());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Nested and not created, so SaveCredentials must make the folders itself.
    settings_.dataDir = root_ / "config" / "Kavrimonde";
    // Only the first file is written here; tests remove it to reach the second.
    settings_.machineIdFiles = {root_ / "machine-id", root_ / "dbus-machine-id"};
    writeText(root_ / "machine-id", std::string(kMachineId) + "\n");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path file() const { return settings_.dataDir / "credentials.bin"; }

  fs::path root_;
  CredentialSettings settings_;
};

// The derivation must never drift: these bytes were computed with other tools (HMAC-SHA-256 of the
// label under the id, as hex, then SHA-256).
TEST(CredentialKey, GoldenVector) {
  // Passed without a line feed, as readMachineId returns the id after dropping one.
  auto key = steam::encryptionKeyFor(kMachineId);
  EXPECT_EQ(std::vector<std::uint8_t>(key.begin(), key.end()),
            fromHex("f53774b62076b6aad0b5fe83b6a73ad47ed0808b426e328cfbe7fd1bb0cb8fbc"));
}

// A file sealed elsewhere (nonce 01..0c) must keep opening.
TEST_F(Credentials, GoldenFileLoads) {
  fs::create_directories(settings_.dataDir);
  // The first 12 bytes are the nonce and the last 16 the tag; the bytes between are the sealed
  // record.
  writeBytes(file(),
             fromHex("0102030405060708090a0b0c5cdf16be9b9e634e731f90010cf70d705187dc8b3b6185c31774510ebf9628"
                     "1198d48275721cf2c756f85f977330d854ef0c92d4b8eaa050b5a6c763075b1bd39526b80cbe4398fa4b"
                     "56ac"));
  auto loaded = steam::LoadCredentials(settings_);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->username, "gabe");
  EXPECT_EQ(loaded->refreshToken, "eyJ0eXAi.fixture.token");
}

TEST_F(Credentials, RoundTripWithFreshNonceEveryTime) {
  ASSERT_TRUE(steam::SaveCredentials(settings_, "user \"x\"", "tok.en/+="));
  auto first = readBytes(file());
  auto loaded = steam::LoadCredentials(settings_);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->username, "user \"x\"");
  EXPECT_EQ(loaded->refreshToken, "tok.en/+=");

  // Saving the same login again draws a new nonce: the size stays equal and the bytes differ.
  ASSERT_TRUE(steam::SaveCredentials(settings_, "user \"x\"", "tok.en/+="));
  auto second = readBytes(file());
  EXPECT_EQ(first.size(), second.size());
  EXPECT_NE(first, second);
  EXPECT_TRUE(steam::LoadCredentials(settings_));

  // 12 bytes of nonce, the record, 16 bytes of tag.
  EXPECT_EQ(second.size(),
            12 + std::string(R"({"username":"user \"x\"","refreshToken":"tok.en/+="})").size() + 16);
}

TEST_F(Credentials, FileIsModeSixHundredEvenOverAWiderOne) {
  fs::create_directories(settings_.dataDir);
  // A readable old file stands in the way; the save must replace it with a private one.
  writeText(file(), "old");
  ::chmod(file().c_str(), 0644);
  ASSERT_TRUE(steam::SaveCredentials(settings_, "u", "t"));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the file itself is left: no temporary name.
  EXPECT_EQ(std::distance(fs::directory_iterator(settings_.dataDir), fs::directory_iterator()), 1);
}

TEST_F(Credentials, AnotherMachineCannotOpenIt) {
  ASSERT_TRUE(steam::SaveCredentials(settings_, "u", "t"));
  // A different id gives a different key, so the tag check fails with the same text as tampering.
  writeText(root_ / "machine-id", "00000000000000000000000000000001\n");
  auto loaded = steam::LoadCredentials(settings_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(), "message authentication failed");
}

TEST_F(Credentials, DamagedOrShortFilesFail) {
  ASSERT_TRUE(steam::SaveCredentials(settings_, "someone", "refresh-token-value"));
  const auto good = readBytes(file());
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  // Copies the good file with its lowest bit flipped at the given offset.
  auto flipped = [&](size_t at) {
    auto b = good;
    b[at] ^= 0x01;
    return b;
  };
  // Sizes 0 and 11 fall short of a nonce, while 12 and 27 hold a nonce but not both body and tag.
  // Each flipped byte, and a cut tag, must fail authentication.
  const Case cases[] = {
      {"empty", {}, "malformed ciphertext"},
      {"11 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 11), "malformed ciphertext"},
      {"12 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 12),
       "message authentication failed"},
      {"27 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 27),
       "message authentication failed"},
      {"nonce", flipped(0), "message authentication failed"},
      {"ciphertext", flipped(12), "message authentication failed"},
      {"tag", flipped(good.size() - 1), "message authentication failed"},
      {"truncated", std::vector<std::uint8_t>(good.begin(), good.end() - 1), "message authentication failed"},
  };
  for (const auto& c : cases) {
    writeBytes(file(), c.bytes);
    auto loaded = steam::LoadCredentials(settings_);
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_EQ(loaded.error().text(), c.error) << c.what;
  }
}

// Seals a chosen plaintext the way the file does, for records SaveCredentials never writes.
std::vector<std::uint8_t> sealText(const steam::EncryptionKey& key, const std::string& text) {
  // A fixed nonce of twelve 7s, so the test needs no randomness; return values go unchecked.
  std::vector<std::uint8_t> out(12, 7);
  out.resize(12 + text.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), out.data());
  EVP_EncryptUpdate(ctx, out.data() + 12, &len, reinterpret_cast<const std::uint8_t*>(text.data()),
                    static_cast<int>(text.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + 12 + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + text.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Records SaveCredentials never writes, sealed under the fixture's key. Extra keys are ignored,
// and missing or null fields come back empty. A JSON null is an empty login. A wrong-typed field,
// an unterminated object or an array fails with the fixed text, which never quotes the token.
TEST_F(Credentials, RecordDecoding) {
  struct Case {
    std::string json;
    bool ok;
    std::string username, token;
  } cases[] = {
      {R"({"username":"a","refreshToken":"t","extra":[1,2]})", true, "a", "t"},
      {R"({"refreshToken":"t"})", true, "", "t"},
      {R"({"username":null})", true, "", ""},
      {"null", true, "", ""},
      {R"({"username":5,"refreshToken":"secrettoken"})", false, "", ""},
      {R"({"username":"a","refreshToken":"secrettoken")", false, "", ""},
      {R"(["secrettoken"])", false, "", ""},
  };
  fs::create_directories(settings_.dataDir);
  auto key = steam::encryptionKeyFor(kMachineId);
  for (const auto& c : cases) {
    writeBytes(file(), sealText(key, c.json));
    auto loaded = steam::LoadCredentials(settings_);
    ASSERT_EQ(loaded.has_value(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(loaded->username, c.username) << c.json;
      EXPECT_EQ(loaded->refreshToken, c.token) << c.json;
    } else {
      EXPECT_EQ(loaded.error().text(), "malformed credentials record") << c.json;
    }
  }
}

// Covers case, length, a second line feed, a leading space, an empty file and a missing one.
TEST_F(Credentials, MachineIdMustBeThirtyTwoLowerCaseHexCharacters) {
  struct Case {
    const char* content;  // nullptr: the file is missing
    bool ok;
  } cases[] = {
      {"3f9a1c0e5b7d4e2f8a6b9c0d1e2f3a4b", true},
      {"3f9a1c0e5b7d4e2f8a6b9c0d1e2f3a4b\n", true},
      {"3F9A1C0E5B7D4E2F8A6B9C0D1E2F3A4B\n", false},
      {"3f9a1c0e5b7d4e2f8a6b9c0d1e2f3a4\n", false},
      {"3f9a1c0e5b7d4e2f8a6b9c0d1e2f3a4b0\n", false},
      {"3f9a1c0e5b7d4e2f8a6b9c0d1e2f3a4b\n\n", false},
      {" 3f9a1c0e5b7d4e2f8a6b9c0d1e2f3a4b", false},
      {"", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    // Each case starts without the data folder or machine id file, so a failure can be shown to
    // write nothing.
    fs::remove_all(settings_.dataDir);
    fs::remove(root_ / "machine-id");
    if (c.content != nullptr) writeText(root_ / "machine-id", c.content);
    auto saved = steam::SaveCredentials(settings_, "u", "t");
    EXPECT_EQ(saved.has_value(), c.ok) << (c.content ? c.content : "(missing)");
    if (!c.ok) {
      // rfind from position 0 tests that the text starts with the prefix.
      EXPECT_EQ(saved.error().text().rfind("failed to read machine id: ", 0), 0u) << saved.error().text();
      EXPECT_FALSE(fs::exists(settings_.dataDir));  // nothing written, not even the folder
      // The same failure shows through getEncryptionKey.
      EXPECT_FALSE(steam::getEncryptionKey(settings_));
    }
  }
}

TEST_F(Credentials, SecondMachineIdFileIsUsedOnlyWhenTheFirstIsMissing) {
  // With the first file gone, the second one is read.
  fs::remove(root_ / "machine-id");
  writeText(root_ / "dbus-machine-id", std::string(kMachineId) + "\n");
  auto key = steam::getEncryptionKey(settings_);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(*key, steam::encryptionKeyFor(kMachineId));

  // A present but malformed first file fails instead of falling back to the valid second one.
  writeText(root_ / "machine-id", "not an id\n");
  EXPECT_FALSE(steam::getEncryptionKey(settings_));
}

TEST_F(Credentials, ClearRemovesTheFileAndComplainsWhenThereIsNone) {
  // No file yet, so loading fails.
  EXPECT_FALSE(steam::LoadCredentials(settings_));
  ASSERT_TRUE(steam::SaveCredentials(settings_, "u", "t"));
  ASSERT_TRUE(steam::ClearCredentials(settings_));
  EXPECT_FALSE(fs::exists(file()));
  auto again = steam::ClearCredentials(settings_);
  ASSERT_FALSE(again);
  // The second removal finds nothing and reports the system's ENOENT text.
  EXPECT_NE(again.error().text().find("no such file or directory"), std::string::npos);
}

}  // namespace
