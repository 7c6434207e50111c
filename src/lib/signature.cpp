/*
 * Parses minisign public keys and signature files, and checks a file's signature against a list of
 * keys. The parsers turn base64 lines into fixed-size fields. verify_file first looks for the
 * signature's key ID, then reads the file through read_pieces and hands check_signature either the
 * BLAKE2b-512 hash or the whole bytes, depending on the form of the signature. check_signature
 * decides in a fixed order: key ID, signature, trusted comment. A signature that does not verify
 * is reported in SignatureCheck, while a failed read comes back as an error Result.
 */
#include "signature.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include "files.h"
#include "paths.h"
#include "platform/platform.h"
#include "text.h"

namespace zelkor {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kChunkSize = 1024 * 1024;

// Blake2b512 keeps libsodium's state in a plain 384-byte buffer, so that signature.h need not
// include sodium.h; the build stops here if the state would not fit.
static_assert(sizeof(crypto_generichash_blake2b_state) <= 384);

void init_sodium() {
  // Idempotent and safe from several threads; fails only where the system has no random
  // source, which verification does not use.
  static const int once = sodium_init();
  (void)once;
}

// The bytes of the base64 text (standard alphabet, with padding), when it decodes to exactly
// `size` bytes.
bool decode_base64(std::string_view text, unsigned char* out, std::size_t size) {
  init_sodium();
  std::size_t got = 0;
  const char* end = nullptr;
  // No characters are ignored, so a space or line break stops the decoding. Because `end` is
  // passed, libsodium can report leftover text through it rather than fail, which is why it is
  // compared below.
  if (sodium_base642bin(out, size, text.data(), text.size(), nullptr, &got, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  // A short result must fail too: parse_public_key and parse_signature read fixed offsets of a raw
  // buffer that they do not initialize.
  return got == size && end == text.data() + text.size();
}

// The lines of a small text file, line breaks ("\n" or "\r\n") removed.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. A final line break adds no empty line:
  // "a\n" gives one line, "a\n\n" gives two.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool verify_detached(const unsigned char* sig, const unsigned char* message, std::size_t size,
                     const PublicKey& key) {
  return crypto_sign_verify_detached(sig, message, size, key.key.data()) == 0;
}

}  // namespace

std::string key_id_text(const std::array<unsigned char, 8>& id) {
  // minisign shows the ID as a little-endian 64-bit number in hex, without leading zeros.
  std::uint64_t number = 0;
  // Starts at the last byte, the most significant one: an ID of 01 02 and six zero bytes becomes
  // 0x0201, shown as "201".
  for (std::size_t i = id.size(); i-- > 0;) number = (number << 8) | id[i];
  return fmt::format("{:X}", number);
}

Result<PublicKey> parse_public_key(std::string_view base64) {
  // Two bytes of algorithm, eight of key ID and 32 of key make 42 bytes, or 56 base64 characters;
  // hence the offsets 2 and 10 below.
  unsigned char raw[2 + 8 + 32];
  if (!decode_base64(base64, raw, sizeof raw)) {
    return fail("it is not the base64 text of a minisign public key");
  }
  if (raw[0] != 'E' || raw[1] != 'd') return fail("it is not an Ed25519 minisign public key");
  PublicKey key;
  std::memcpy(key.id.data(), raw + 2, key.id.size());
  std::memcpy(key.key.data(), raw + 10, key.key.size());
  return key;
}

Result<PublicKey> load_public_key(const std::string& value) {
  // The bytes "Ed" that open a key encode to "RW". A value that starts so but does not parse is
  // still tried as a path, since a file name may begin with the same letters.
  if (value.starts_with("RW")) {
    if (auto key = parse_public_key(value)) return key;
  }
  std::error_code ec;
  const fs::path path = to_path(value);
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    return fail(fmt::format("{} is neither a minisign public key nor an existing key file",
                            strip_control_chars(value)));
  }
  // Size and type are checked before the read, so that a directory or a huge file is refused
  // without loading it.
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || !fs::is_regular_file(status) || size > kMaxSignatureFileSize) {
    return fail(fmt::format("{} is not a minisign public key file", strip_control_chars(value)));
  }
  const std::string text = ZK_TRY(read_text_file(value));
  const std::vector<std::string_view> lines = split_lines(text);
  std::size_t at = 0;
  // The comment line is optional: a file with just the base64 line is accepted. Lines after the
  // key are not looked at.
  if (!lines.empty() && lines[0].starts_with(kUntrustedPrefix)) at = 1;
  if (at >= lines.size()) {
    return fail(fmt::format("{} is not a minisign public key file", strip_control_chars(value)));
  }
  auto key = parse_public_key(trim_unicode(lines[at]));
  if (!key) {
    return fail(fmt::format("{} is not a minisign public key file: {}", strip_control_chars(value),
                            key.error().message));
  }
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  if (text.size() > kMaxSignatureFileSize) {
    return fail(fmt::format("the signature file is larger than {} bytes", kMaxSignatureFileSize));
  }
  const std::vector<std::string_view> lines = split_lines(text);
  if (lines.size() < 4) return fail("the signature file is incomplete");
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return fail("the signature file does not start with an untrusted comment");
  }
  // 74 bytes, which is 100 base64 characters.
  unsigned char raw[2 + 8 + 64];
  if (!decode_base64(lines[1], raw, sizeof raw)) {
    return fail("the signature line of the signature file is damaged");
  }
  Signature sig;
  // The case of the second letter tells the two forms apart. The flag set here later decides how
  // verify_file reads the file and what check_signature verifies over.
  if (raw[0] == 'E' && raw[1] == 'd') {
    sig.prehashed = false;
  } else if (raw[0] == 'E' && raw[1] == 'D') {
    sig.prehashed = true;
  } else {
    return fail("the signature file uses an unknown signature algorithm");
  }
  std::memcpy(sig.key_id.data(), raw + 2, sig.key_id.size());
  std::memcpy(sig.signature.data(), raw + 10, sig.signature.size());
  if (!lines[2].starts_with(kTrustedPrefix)) {
    return fail("the signature file has no trusted comment");
  }
  // Kept without trimming: the global signature covers this exact text, so one changed space would
  // make check_signature refuse it.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  if (!decode_base64(lines[3], sig.global_signature.data(), sig.global_signature.size())) {
    return fail("the global signature of the signature file is damaged");
  }
  // Empty lines after the fourth are accepted; text there is refused, because no signature covers
  // it.
  for (std::size_t i = 4; i < lines.size(); ++i) {
    if (!lines[i].empty()) return fail("the signature file has more lines than a signature");
  }
  return sig;
}

Blake2b512::Blake2b512() {
  init_sodium();
  // No key, and a 64-byte result. The length is a parameter of BLAKE2b itself, so finish must ask
  // for the same 64.
  crypto_generichash_blake2b_init(reinterpret_cast<crypto_generichash_blake2b_state*>(state_),
                                  nullptr, 0, 64);
}

void Blake2b512::update(const void* data, std::size_t size) {
  crypto_generichash_blake2b_update(reinterpret_cast<crypto_generichash_blake2b_state*>(state_),
                                    static_cast<const unsigned char*>(data), size);
}

// Call it once, after the last update: it ends the state, and only a new object starts another
// hash.
std::array<unsigned char, 64> Blake2b512::finish() {
  std::array<unsigned char, 64> out{};
  crypto_generichash_blake2b_final(reinterpret_cast<crypto_generichash_blake2b_state*>(state_),
                                   out.data(), out.size());
  return out;
}

SignatureCheck check_signature(const Signature& sig, const std::vector<PublicKey>& keys,
                               std::string_view message,
                               const std::array<unsigned char, 64>& hash) {
  init_sodium();
  SignatureCheck check;
  const PublicKey* key = nullptr;
  // The first key with the ID is taken; a later one with the same ID is not tried. The ID merely
  // selects the key, and the proof is the verification below.
  for (const PublicKey& k : keys) {
    if (k.id == sig.key_id) {
      key = &k;
      break;
    }
  }
  if (key == nullptr) {
    check.refusal = SignatureRefusal::kUntrustedKey;
    return check;
  }
  const bool verified =
      sig.prehashed ? verify_detached(sig.signature.data(), hash.data(), hash.size(), *key)
                    : verify_detached(sig.signature.data(),
                                      reinterpret_cast<const unsigned char*>(message.data()),
                                      message.size(), *key);
  if (!verified) {
    check.refusal = SignatureRefusal::kBadSignature;
    return check;
  }
  // The global signature covers the 64 signature bytes followed directly by the comment: a 30-byte
  // comment gives 94 bytes. This ties the comment to this one signature.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (!verify_detached(sig.global_signature.data(),
                       reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                       *key)) {
    check.refusal = SignatureRefusal::kAlteredComment;
    return check;
  }
  check.ok = true;
  check.key = *key;
  return check;
}

namespace {

// Feeds the file's bytes to `use` in pieces.
template <class F>
Result<void> read_pieces(const std::string& path, F&& use) {
  std::error_code ec;
  const auto file = platform::InputFile::open(to_path(path), ec);
  if (!file) return fail_call("open", {path}, ec);
  // On the heap, since 1 MiB is much for a thread's stack, and left uninitialized because just the
  // `got` bytes that were read are passed on.
  std::unique_ptr<unsigned char[]> chunk(new unsigned char[kChunkSize]);
  for (;;) {
    std::size_t got = 0;
    const std::error_code read = file->read(chunk.get(), kChunkSize, got);
    if (read) return fail_call("read", {path}, read);
    // Zero bytes without an error is the end of the file. For an empty file `use` is not called,
    // and the callers' digests are those of empty input.
    if (got == 0) break;
    use(chunk.get(), got);
  }
  return {};
}

}  // namespace

Result<FileDigests> digest_file(const std::string& path, bool blake2b) {
  platform::Sha256 sha;
  Blake2b512 b2;
  ZK_TRY_VOID(read_pieces(path, [&](const unsigned char* data, std::size_t size) {
    sha.update(data, size);
    if (blake2b) b2.update(data, size);
  }));
  FileDigests digests;
  const auto sum = sha.finish();
  digests.sha256 = hex_digits(sum.data(), sum.size());
  if (blake2b) digests.blake2b = b2.finish();
  return digests;
}

Result<SignatureCheck> verify_file(const std::string& path, const Signature& sig,
                                   const std::vector<PublicKey>& keys, FileDigests& digests) {
  // A key that is not trusted is refused before the file is read.
  const bool known =
      std::any_of(keys.begin(), keys.end(), [&](const PublicKey& k) { return k.id == sig.key_id; });
  // Without a matching key this returns kUntrustedKey and leaves `digests` as the caller passed
  // it.
  if (!known) return check_signature(sig, keys, {}, digests.blake2b);
  if (sig.prehashed) {
    // The two digests on two threads, each reading the file: the time of the slower one.
    Result<std::string> sha256 = std::string();
    std::thread other([&] { sha256 = get_sha256_sum(path); });
    Blake2b512 b2;
    auto read = read_pieces(
        path, [&](const unsigned char* data, std::size_t size) { b2.update(data, size); });
    // Must come before any return: destroying a joinable thread terminates the program, and the
    // thread writes to the local `sha256`, which may be read only from here on.
    other.join();
    ZK_TRY_VOID(std::move(read));
    digests.sha256 = ZK_TRY(std::move(sha256));
    digests.blake2b = b2.finish();
    return check_signature(sig, keys, {}, digests.blake2b);
  }
  // The legacy form signs the bytes themselves: Ed25519 needs them all at once.
  std::string whole;
  platform::Sha256 sha;
  ZK_TRY_VOID(read_pieces(path, [&](const unsigned char* data, std::size_t size) {
    sha.update(data, size);
    whole.append(reinterpret_cast<const char*>(data), size);
  }));
  const auto sum = sha.finish();
  digests.sha256 = hex_digits(sum.data(), sum.size());
  // This path does not fill digests.blake2b; check_signature ignores the hash for a legacy
  // signature.
  return check_signature(sig, keys, whole, digests.blake2b);
}

}  // namespace zelkor
