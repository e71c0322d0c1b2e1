/*
 * Stores one login record encrypted on disk and reads it back. SaveCredentials turns the account
 * name and token into compact JSON and derives a key from the first machine identifier it can
 * read. It seals the text with AES-256-GCM under a fresh random nonce and replaces the file.
 * LoadCredentials reads the file with a size cap, derives the same key, opens and authenticates
 * the file, then decodes the JSON. Key and plaintext buffers are wiped with OPENSSL_cleanse once
 * used, and the key derivation must stay the same, or earlier files stop opening.
 */
#include "steam/credentials.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>

#include "utils/paths.h"
#include "base/fd.h"
#include "base/file_io.h"
#include "base/syserror.h"

namespace steam {

using base::fail;
using base::failf;
using base::Result;

namespace {

constexpr char kFileName[] = "credentials.bin";
// HMAC message of the key derivation: fixed for all time, like the derivation itself.
constexpr std::string_view kKeyLabel = "KavrimondeCreds";
// Guards the label's length, which is part of the fixed derivation.
static_assert(kKeyLabel.size() == 15);
// AES-GCM's 96-bit nonce: seal writes it first, and open reads it back from the first 12 bytes.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// A record is an account name and a token; anything this large is not ours.
constexpr off_t kMaxFileBytes = 1 << 20;

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Wipes a buffer that held a token before it goes.
struct Wiped {
  std::string& text;
  // Wipes only the string's current size() bytes, at scope exit, so the guard must live as long as
  // every use of the text it guards.
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

bool isMachineId(std::string_view text) {
  // Exact length and lower-case hex only: upper case, a space or one extra character fails, so a
  // machine always feeds the same bytes to the derivation.
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The identifier as the file holds it: 32 lower-case hex characters and at most one line feed.
Result<std::string> readMachineId(const std::vector<std::filesystem::path>& files) {
  // Reported when no file opens: it becomes the first file's ENOENT text when that file was tried,
  // and stays this text for an empty list.
  std::string firstError = "no machine id file configured";
  for (const auto& file : files) {
    base::UniqueFd in{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!in) {
      int err = errno;
      // Only a missing file moves the search on; any other open error stops it, so a present but
      // unreadable first file never falls back to the next.
      if (err == ENOENT) {
        if (&file == &files.front()) firstError = fmt::format("open {}: {}", file.string(), base::sysErrorText(err));
        continue;
      }
      return failf("failed to read machine id: open {}: {}", file.string(), base::sysError(err));
    }
    char buf[64];
    std::string text;
    for (;;) {
      ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failf("failed to read machine id: read {}: {}", file.string(), base::sysError(errno));
      // Stops once more than 64 bytes are held: text that long can't be an id and fails below, so
      // a huge file is never read whole.
      if (n == 0 || text.size() > 64) break;
      text.append(buf, static_cast<size_t>(n));
    }
    // Drops a single line feed: an id followed by one line feed passes, but two line feeds leave
    // 33 characters and fail.
    if (text.ends_with('\n')) text.pop_back();
    if (!isMachineId(text)) {
      return failf("failed to read machine id: {} does not hold 32 lower-case hexadecimal characters",
                   file.string());
    }
    return text;
  }
  return failf("failed to read machine id: {}", firstError);
}

std::vector<std::uint8_t> randomNonce(bool& ok) {
  std::vector<std::uint8_t> nonce(kNonceBytes);
  ok = RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) == 1;
  return nonce;
}

// nonce || ciphertext || tag
Result<std::vector<std::uint8_t>> seal(const EncryptionKey& key, std::string_view plaintext) {
  bool ok = false;
  std::vector<std::uint8_t> out = randomNonce(ok);
  if (!ok) return fail("failed to generate a nonce");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // GCM's ciphertext has the plaintext's length, so a 50-byte record gives 12 + 50 + 16 = 78
  // bytes; the tag goes right after the body.
  out.resize(kNonceBytes + plaintext.size() + kTagBytes);
  std::uint8_t* body = out.data() + kNonceBytes;
  // The nonce already in out's first 12 bytes is the IV. Any failing step, including a failed
  // context allocation, gives the one error below.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          body + plaintext.size()) != 1) {
    return fail("failed to encrypt the credentials");
  }
  return out;
}

Result<std::string> open(const EncryptionKey& key, const std::vector<std::uint8_t>& sealed) {
  // Fewer bytes than a nonce are malformed. From 12 to 27 bytes there is no room for a tag, which
  // reads as an authentication failure, as tampering does.
  if (sealed.size() < kNonceBytes) return fail("malformed ciphertext");
  if (sealed.size() < kNonceBytes + kTagBytes) return fail("message authentication failed");
  const std::size_t bodySize = sealed.size() - kNonceBytes - kTagBytes;
  std::string plaintext(bodySize, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  auto* out = reinterpret_cast<std::uint8_t*>(plaintext.data());
  std::uint8_t tag[kTagBytes];
  // The tag is copied out because GCM must be given it before DecryptFinal checks it.
  std::copy(sealed.end() - kTagBytes, sealed.end(), tag);
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &len, sealed.data() + kNonceBytes, static_cast<int>(bodySize)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
  if (!ok) {
    // Decrypted bytes are wiped when the tag fails, so unauthenticated plaintext never leaves this
    // function.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return fail("message authentication failed");
  }
  return plaintext;
}

// Decoding errors get a fixed text: the decoder's own would quote the bytes, token included.
Result<SavedCredentials> decodeRecord(const std::string& text) {
  // allow_exceptions is false, so bad JSON yields a discarded value instead of an exception that
  // would carry the text.
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return fail("malformed credentials record");
  SavedCredentials record;
  // A JSON null decodes as an empty login, not as an error.
  if (json.is_null()) return record;
  if (!json.is_object()) return fail("malformed credentials record");
  for (auto [key, target] :
       {std::pair{"username", &record.username}, {"refreshToken", &record.refreshToken}}) {
    auto it = json.find(key);
    // A missing or null field leaves the empty string and extra keys are ignored, but a field of
    // any other type fails the whole record.
    if (it == json.end() || it->is_null()) continue;
    if (!it->is_string()) return fail("malformed credentials record");
    *target = it->get<std::string>();
  }
  return record;
}

// A synced temporary file renamed over the old one: a crash leaves the old login or the new one, and a
// wider mode of an earlier file never survives.
Result<void> replaceFile(const std::filesystem::path& dir, const std::vector<std::uint8_t>& bytes) {
  return base::writeFileDurably(dir / kFileName, bytes, 0600);
}

Result<std::vector<std::uint8_t>> readFile(const std::filesystem::path& path) {
  base::UniqueFd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (!in) return failf("open {}: {}", path.string(), base::sysError(errno));
  struct stat st {};
  // An oversized file is refused before reading; the loop checks again, since the file may grow
  // while it is read.
  if (::fstat(in.get(), &st) != 0) return failf("read {}: {}", path.string(), base::sysError(errno));
  if (st.st_size > kMaxFileBytes) return failf("read {}: file too large", path.string());
  std::vector<std::uint8_t> bytes;
  std::uint8_t buf[4096];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failf("read {}: {}", path.string(), base::sysError(errno));
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
    if (bytes.size() > static_cast<std::size_t>(kMaxFileBytes)) {
      return failf("read {}: file too large", path.string());
    }
  }
  return bytes;
}

}  // namespace

// HMAC-SHA-256 keyed by the machine id over the label gives 32 bytes. These become 64 lower-case
// hex characters, and the SHA-256 of that hex text is the 32-byte key; the test's golden vector
// pins the result.
EncryptionKey encryptionKeyFor(std::string_view machineId) {
  std::uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned macLen = 0;
  HMAC(EVP_sha256(), machineId.data(), static_cast<int>(machineId.size()),
       reinterpret_cast<const std::uint8_t*>(kKeyLabel.data()), kKeyLabel.size(), mac, &macLen);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < macLen; ++i) {
    hex += kHex[mac[i] >> 4];
    hex += kHex[mac[i] & 15];
  }
  EncryptionKey key{};
  unsigned keyLen = 0;
  EVP_Digest(hex.data(), hex.size(), key.data(), &keyLen, EVP_sha256(), nullptr);
  OPENSSL_cleanse(mac, sizeof mac);
  OPENSSL_cleanse(hex.data(), hex.size());
  return key;
}

Result<EncryptionKey> getEncryptionKey(const CredentialSettings& settings) {
  auto id = readMachineId(settings.machineIdFiles);
  if (!id) return fail(std::move(id).error());
  return encryptionKeyFor(*id);
}

Result<void> SaveCredentials(const CredentialSettings& settings, std::string_view username,
                             std::string_view refreshToken) {
  // ordered_json keeps username before refreshToken, so the record's layout and length are fixed
  // for given inputs.
  nlohmann::ordered_json record;
  record["username"] = std::string(username);
  record["refreshToken"] = std::string(refreshToken);
  // Compact output; invalid UTF-8 is replaced rather than thrown on, so any token string can be
  // saved.
  std::string text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  Wiped wipeText{text};
  // The key is read before any folder is made, so a bad machine id leaves the disk untouched.
  auto key = getEncryptionKey(settings);
  if (!key) return fail(std::move(key).error());
  auto sealed = seal(*key, text);
  // Wiped as soon as sealing ends, whether or not it succeeded.
  OPENSSL_cleanse(key->data(), key->size());
  if (!sealed) return fail(std::move(sealed).error());
  // A failure here shows as the write failing.
  (void)utils::MakePrivateFolder(settings.dataDir);
  return replaceFile(settings.dataDir, *sealed);
}

Result<SavedCredentials> LoadCredentials(const CredentialSettings& settings) {
  // The file is read before the key, so a missing file is reported ahead of any machine id
  // problem.
  auto sealed = readFile(settings.dataDir / kFileName);
  if (!sealed) return fail(std::move(sealed).error());
  auto key = getEncryptionKey(settings);
  if (!key) return fail(std::move(key).error());
  auto text = open(*key, *sealed);
  OPENSSL_cleanse(key->data(), key->size());
  if (!text) return fail(std::move(text).error());
  // Wipes the plaintext once decodeRecord has copied the fields out.
  Wiped wipeText{*text};
  return decodeRecord(*text);
}

Result<void> ClearCredentials(const CredentialSettings& settings) {
  const auto path = settings.dataDir / kFileName;
  // A missing file fails, with the system's ENOENT text.
  if (::unlink(path.c_str()) != 0) return failf("remove {}: {}", path.string(), base::sysError(errno));
  return {};
}

}  // namespace steam
