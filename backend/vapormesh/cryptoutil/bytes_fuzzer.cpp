// Peer bytes into the frame decryptor, the little-endian readers and the address parser. The first
// input byte picks the target; invariants that must hold for any input abort the run.

#include <cstdlib>
#include <string>
#include <string_view>

#include "vapormesh/cryptoutil/cryptoutil.h"
#include "vapormesh/netutil/addr.h"
#include "vapormesh/rwu/rwu.h"

namespace {

using namespace vapormesh;

// A failed invariant aborts, which the fuzzing engine records as a crash together with the input.
void check(bool ok) {
  if (!ok) std::abort();
}

// Builds one AES-256 key from bytes 0..31 on first use and shares it across runs, so every run
// decrypts under the same key.
const cryptoutil::BlockCipher& fixedCipher() {
  static const cryptoutil::BlockCipher cipher = [] {
    std::vector<uint8_t> key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
    return *cryptoutil::NewAESCipher(key);
  }();
  return cipher;
}

// On failure, only the four refusal texts that SymmetricDecrypt produces are allowed. On success,
// the view must sit at byte 16 inside the body, and the plaintext must survive a fresh encrypt and
// decrypt.
void fuzzDecrypt(std::span<const uint8_t> in) {
  std::vector<uint8_t> buf(in.begin(), in.end());
  // The length is saved so the success case can be checked against the input's block rules.
  const size_t m = buf.size();
  auto got = cryptoutil::SymmetricDecrypt(fixedCipher(), buf);
  if (!got) {
    const std::string& e = got.error().text();
    check(e == "ciphertext shorter than one block" || e == "ciphertext is not a whole number of blocks" ||
          e == "cannot unpad empty bytes" || e == "negative pkcs7 size");
    return;
  }
  // The smallest accepted input is 32 bytes, one IV block plus one body block. A 16-byte input
  // fails as empty and a 17-byte input as not whole blocks.
  check(m >= 32 && m % 16 == 0);
  check(got->data() == buf.data() + 16 && got->size() <= m - 16);
  // The plaintext is copied out because got is a view into buf, which is still live.
  std::vector<uint8_t> plain(got->begin(), got->end());
  std::vector<uint8_t> again = cryptoutil::SymmetricEncrypt(fixedCipher(), plain);
  auto back = cryptoutil::SymmetricDecrypt(fixedCipher(), again);
  check(back && std::equal(back->begin(), back->end(), plain.begin(), plain.end()));
}

// Checks one fixed-width read of `width` bytes against what was left before it.
template <class T>
void checkFixed(const Result<T>& got, size_t before, size_t after, size_t width) {
  // With enough bytes the read must succeed and consume exactly width. Otherwise it must fail and
  // drain the reader; e.g. 3 bytes before a 4-byte read leaves 0.
  if (before >= width) {
    check(got.has_value() && after == before - width);
  } else {
    check(!got.has_value() && after == 0);
    // A reader with nothing left reports plain EOF; a partial value reports unexpected EOF.
    check(before == 0 ? rwu::IsEOF(got.error()) : rwu::IsUnexpectedEOF(got.error()));
  }
}

// Treats the input as a script. Each step reads an opcode byte and runs the reader chosen by op %
// 9 on the bytes after it. The run stops after 256 steps or when the input is used up.
void fuzzReaders(std::span<const uint8_t> in) {
  rwu::Reader r(in);
  for (int step = 0; step < 256 && r.remaining() > 0; ++step) {
    const uint8_t op = rwu::ReadUint8(r).value_or(0);
    const size_t before = r.remaining();
    switch (op % 9) {
      case 0:
        checkFixed(rwu::ReadByte(r), before, r.remaining(), 1);
        break;
      case 1:
        checkFixed(rwu::ReadBool(r), before, r.remaining(), 1);
        break;
      case 2:
        checkFixed(rwu::ReadUint16(r), before, r.remaining(), 2);
        break;
      case 3:
        checkFixed(rwu::ReadInt32(r), before, r.remaining(), 4);
        break;
      case 4:
        checkFixed(rwu::ReadUint32(r), before, r.remaining(), 4);
        break;
      case 5:
        checkFixed(rwu::ReadUint64(r), before, r.remaining(), 8);
        break;
      case 6: {
        // A length from the peer, as the chat tails carry them; it must never size storage by itself.
        const size_t n = rwu::ReadUint32(r).value_or(0);
        // If the length read failed, n is 0 and the request below asks for nothing.
        const size_t left = r.remaining();
        auto bytes = rwu::ReadBytes(r, n);
        // A length beyond what is left, e.g. 0xFFFFFFFF with 10 bytes remaining, must fail and
        // drain the reader.
        if (n <= left) {
          check(bytes.has_value() && bytes->size() == n && r.remaining() == left - n);
        } else {
          check(!bytes.has_value() && r.remaining() == 0);
        }
        break;
      }
      case 7: {
        // The value is read up to a NUL terminator and never contains the NUL.
        rwu::StringRead s = rwu::ReadString(r);
        check(s.value.find('\0') == std::string::npos);
        // Without a terminator, the whole remainder becomes the value with EOF. Otherwise the
        // terminator is consumed too, hence the extra 1.
        if (s.error) {
          check(rwu::IsEOF(*s.error) && r.remaining() == 0 && s.value.size() == before);
        } else {
          check(r.remaining() == before - s.value.size() - 1);
        }
        break;
      }
      // Opcode 8 reads a uint64 (0 when short) and checks that writing it back yields exactly 8
      // bytes.
      default: {
        std::vector<uint8_t> out;
        rwu::WriteUint64(out, rwu::ReadUint64(r).value_or(0));
        check(out.size() == 8);
        break;
      }
    }
  }
}

// Any text ParsePortAddr accepts must hold a 16-byte IP convertible to IPv4, print no longer than
// the input and at most 21 characters, and parse back to an equal address.
void fuzzPortAddr(std::span<const uint8_t> in) {
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  auto addr = netutil::ParsePortAddr(text);
  if (!addr) return;
  check(addr->IP.size() == 16 && netutil::To4(addr->IP).has_value());
  const std::string printed = addr->String();
  check(printed.size() <= text.size() && printed.size() <= 21);
  auto again = netutil::ParsePortAddr(printed);
  check(again.has_value() && *again == *addr);
}

}  // namespace

// The first byte picks the target by data[0] % 3 and is not passed on; e.g. 0x04 sends the
// remaining bytes to the readers. Empty input has no selector and is skipped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      fuzzDecrypt(in);
      break;
    case 1:
      fuzzReaders(in);
      break;
    default:
      fuzzPortAddr(in);
      break;
  }
  return 0;
}
