#pragma once

// Detached minisign signatures: public keys, signature files, and their verification (Ed25519
// through libsodium, over the file or over its BLAKE2b-512 hash).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace zelkor {

/// The largest signature file read; a bigger one is refused without reading it.
inline constexpr std::size_t kMaxSignatureFileSize = 16 * 1024;

/// A minisign public key: its 8-byte key ID and its Ed25519 key.
struct PublicKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, 32> key{};
};

/// The key ID as minisign shows it: upper-case hex digits of the little-endian number.
std::string key_id_text(const std::array<unsigned char, 8>& id);

/// The key of its base64 text (the line of a public key file that starts with "RW"). Fails,
/// saying why, when the text is not one.
Result<PublicKey> parse_public_key(std::string_view base64);

/// The key that `value` names: its base64 text, or else the path of a public key file (an
/// "untrusted comment: " line, then the base64 text). Fails saying why: a file that does not
/// exist, one that is not a public key file, a text that is neither.
Result<PublicKey> load_public_key(const std::string& value);

/// A parsed signature file.
struct Signature {
  bool prehashed = false;  // "ED": the signature is over the BLAKE2b-512 hash of the file
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // without its "trusted comment: " prefix
  std::array<unsigned char, 64> global_signature{};
};

/// The signature file's text. Fails, saying what is wrong, for anything else (a truncated file,
/// an unknown algorithm, a text above kMaxSignatureFileSize).
Result<Signature> parse_signature(std::string_view text);

/// Why a package's signature is refused.
enum class SignatureRefusal : char {
  kUntrustedKey,    // signed by a key none of the trusted keys has the ID of
  kBadSignature,    // the signature does not verify over the file
  kAlteredComment,  // the global signature over signature and trusted comment does not verify
};

/// What verification found: the refusal, or the trusted key that verified.
struct SignatureCheck {
  bool ok = false;
  SignatureRefusal refusal = SignatureRefusal::kBadSignature;
  PublicKey key;  // when ok: the key that verified
};

/// The streaming part of verification: BLAKE2b-512 of the bytes fed.
class Blake2b512 {
 public:
  Blake2b512();
  void update(const void* data, std::size_t size);
  std::array<unsigned char, 64> finish();

 private:
  alignas(64) unsigned char state_[384];
};

/// Verifies `sig` as minisign does: the key ID must be one of `keys`, the signature must verify
/// over `message` (legacy form) or over `hash` (the BLAKE2b-512 of the file, pre-hashed form),
/// and the global signature over the signature and the trusted comment. `message` is used only
/// for a legacy signature, `hash` only for a pre-hashed one.
SignatureCheck check_signature(const Signature& sig, const std::vector<PublicKey>& keys,
                               std::string_view message, const std::array<unsigned char, 64>& hash);

/// The digests verification and the record need, from one pass over the file: its SHA-256 (hex)
/// and, when `blake2b`, its BLAKE2b-512.
struct FileDigests {
  std::string sha256;
  std::array<unsigned char, 64> blake2b{};
};
Result<FileDigests> digest_file(const std::string& path, bool blake2b);

/// Verifies the file at `path` against `sig`: streams it for a pre-hashed signature, reads it
/// whole for a legacy one. `digests` receives the file's SHA-256 (and BLAKE2b) from the same read.
Result<SignatureCheck> verify_file(const std::string& path, const Signature& sig,
                                   const std::vector<PublicKey>& keys, FileDigests& digests);

}  // namespace zelkor
