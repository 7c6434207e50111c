// Keys and signatures below were made by minisign 0.11 over the message kMessage:
//   minisign -G -W -p k1.pub -s k1.key          (and k2 the same way)
//   minisign -S -s k1.key -m msg.txt -t file:msg.txt              (pre-hashed)
//   minisign -S -l -s k1.key -m msg.txt -t "legacy one"           (legacy)
//   minisign -S -s k2.key -m msg.txt                              (pre-hashed, default comment)

#include "signature.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace zelkor {
namespace {

// The closing newline is part of the signed bytes; without it the signatures below would no longer
// match.
constexpr std::string_view kMessage = "hello, signed world\n";
constexpr std::string_view kKey1 = "RWQbimK0877KAzCXi+CXcBSuHb/AWvxD+qryp/07XVvAWK5PL9FkYebv";
constexpr std::string_view kKey1File =
    "untrusted comment: minisign public key 3CABEF3B4628A1B\n"
    "RWQbimK0877KAzCXi+CXcBSuHb/AWvxD+qryp/07XVvAWK5PL9FkYebv\n";
constexpr std::string_view kKey2 = "RWT3Lmy3ONqjc9/GfjF8jMs2x10ikSLkP42HS3T3uOcVKhKj3j3S+4Ms";
// A signature file has four lines: untrusted comment, signature of the file, trusted comment, and
// a global signature that also covers the trusted comment. The base64 is split across literals
// only for line length; the compiler joins the pieces.
constexpr std::string_view kPrehashed =
    "untrusted comment: signature from minisign secret key\n"
    "RUQbimK0877KA93Jqzi1A2cPqDMiz8/bxk2rBOv/"
    "t0ByDT4Jht20dCqUtKNnv7osHxGmO0k8nkhdxniTTj55EyxusnhEyX6y+g8=\n"
    "trusted comment: file:msg.txt\n"
    "BDKELfBGp7uD5vNKnzi0PdxxEyT0kXyJfIQD1xiKTYBmMa2xEZaGqRImKb667H10XApdvzpkRft0uMMUVgOhAQ==\n";
constexpr std::string_view kLegacy =
    "untrusted comment: signature from minisign secret key\n"
    "RWQbimK0877KAy8NsCgQJIlhXGlwiibkCev2K/pY5BNlYKzBH3jJ5Q/"
    "yQWleqJ2qEjuGpUOrq7YV3hqh3AMxAElqXyFSAdsgmQg=\n"
    "trusted comment: legacy one\n"
    "RJvFe18p2hIKO0aWtMREG/ac2F2d2uevz16qAqIcT/csM242h9/aIQH5nfIX/7aq1JvEoSlGtWzyAbt1BNqdDg==\n";
constexpr std::string_view kByKey2 =
    "untrusted comment: signature from minisign secret key\n"
    "RUT3Lmy3ONqjc6ekfVVOE4w+pMkqmIhDPqKw/"
    "rFMHkqiMwltymzgrxZHnj3wSHwbJk77TfLI3J8L1dD1NBPjHB93RaA9kHkNLAY=\n"
    "trusted comment: timestamp:1798873800\tfile:msg.txt\thashed\n"
    "N4+MfaHo89PhWH0fEEJOl8tu4Zoay8vVxep5sEfcmJxYP8QPyIgLbUBJKSGN8DEa6Wf8W9lMfecIDrIR2Z2QAw==\n";

// Uses EXPECT because ASSERT macros return without a value and so work only in void functions. A
// failed parse is reported and an empty key returned, so the caller carries on.
PublicKey key(std::string_view text) {
  auto k = parse_public_key(text);
  EXPECT_TRUE(k) << k.error().message;
  return k.value_or(PublicKey{});
}

// Replaces the first occurrence only. `from` must occur in `text`: otherwise `find` gives npos and
// `replace` throws std::out_of_range.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  out.replace(out.find(from), from.size(), to);
  return out;
}

TEST(Signature, KeysFromTextAndFiles) {
  // The id is printed without leading zeros, hence 15 digits here and 16 for the second key.
  EXPECT_EQ(key_id_text(key(kKey1).id), "3CABEF3B4628A1B");  // as minisign's own comment says
  EXPECT_EQ(key_id_text(key(kKey2).id), "73A3DA38B76C2EF7");
  test::TempDir dir;
  const std::string file = to_utf8(dir.write("k1.pub", kKey1File));
  const auto from_file = load_public_key(file);
  ASSERT_TRUE(from_file) << from_file.error().message;
  EXPECT_EQ(from_file->key, key(kKey1).key);
  // The argument may be the key itself as well as the path of a key file.
  EXPECT_TRUE(load_public_key(std::string(kKey1)));

  const std::string missing = dir.str() + "/none.pub";
  const std::string not_a_key = to_utf8(dir.write("bad.pub", "untrusted comment: x\nRWnope\n"));
  // In turn: a path that does not exist, a file whose second line is no key, a key cut short, and
  // a key that lost its first character.
  for (const std::string& bad :
       {missing, not_a_key, std::string("RWQbimK0877KAzCX"), std::string(kKey1.substr(1))}) {
    const auto k = load_public_key(bad);
    EXPECT_FALSE(k) << bad;
  }
  // The text failed both as a key and as a readable file, and the message has to mention both
  // readings.
  EXPECT_NE(load_public_key(missing).error().message.find("neither a minisign public key"),
            std::string::npos);
  // A secret key's or a signature's base64 is not a public key.
  EXPECT_FALSE(
      parse_public_key("RUQbimK0877KA93Jqzi1A2cPqDMiz8/bxk2rBOv/"
                       "t0ByDT4Jht20dCqUtKNnv7osHxGmO0k8nkhdxniTTj55EyxusnhEyX6y+g8="));
}

TEST(Signature, VerifiesAsMinisignDoes) {
  test::TempDir dir;
  const std::string file = to_utf8(dir.write("msg.txt", kMessage));
  const std::string changed = to_utf8(dir.write("changed.txt", "hello, signed world!\n"));
  const std::vector<PublicKey> one{key(kKey1)};
  const std::vector<PublicKey> both{key(kKey1), key(kKey2)};
  struct Case {
    const char* what;
    std::string sig;
    std::vector<PublicKey> keys;
    const std::string* path;
    bool ok;
    // Compared only when `ok` is false; the accepted cases leave it at its default.
    SignatureRefusal refusal;
  };
  // The refusals are kept apart by what fails. A key outside the trusted list is reported as such,
  // although the signature itself is good. A changed file breaks the file's signature in either
  // mode. An edited trusted comment leaves that signature intact and breaks only the global one,
  // so it gets a reason of its own.
  const std::vector<Case> cases = {
      {"pre-hashed", std::string(kPrehashed), one, &file, true, {}},
      {"legacy", std::string(kLegacy), one, &file, true, {}},
      {"second trusted key signs", std::string(kByKey2), both, &file, true, {}},
      {"untrusted key", std::string(kByKey2), one, &file, false, SignatureRefusal::kUntrustedKey},
      {"file changed, pre-hashed", std::string(kPrehashed), one, &changed, false,
       SignatureRefusal::kBadSignature},
      {"file changed, legacy", std::string(kLegacy), one, &changed, false,
       SignatureRefusal::kBadSignature},
      {"trusted comment edited", replaced(kPrehashed, "file:msg.txt", "file:msg.exe"), one, &file,
       false, SignatureRefusal::kAlteredComment},
      // The algorithm bytes are covered: a legacy signature relabelled as pre-hashed fails.
      {"algorithm relabelled", replaced(kLegacy, "RWQbimK0877KA", "RUQbimK0877KA"), one, &file,
       false, SignatureRefusal::kBadSignature},
  };
  for (const Case& c : cases) {
    const auto sig = parse_signature(c.sig);
    ASSERT_TRUE(sig) << c.what << ": " << sig.error().message;
    // Fresh for each case, so a digest seen below was filled in by this very call.
    FileDigests digests;
    const auto check = verify_file(*c.path, *sig, c.keys, digests);
    // A refusal is a normal result with `ok` false. An error would mean that the check could not
    // be carried out.
    ASSERT_TRUE(check) << c.what;
    EXPECT_EQ(check->ok, c.ok) << c.what;
    if (c.ok) {
      // The reported key must be the one that signed, not simply the first trusted one: with both
      // keys trusted, the signature by the second has to name the second.
      EXPECT_EQ(check->key.id, sig->key_id) << c.what;
      // Verification hands back the file's SHA-256 along the way; it must equal the one computed
      // separately.
      EXPECT_EQ(digests.sha256, *get_sha256_sum(*c.path)) << c.what;
    } else {
      EXPECT_EQ(check->refusal, c.refusal) << c.what;
    }
  }
  // The tabs inside the trusted comment are kept, while the line end and the `trusted comment: `
  // prefix are not part of it.
  EXPECT_EQ(parse_signature(kByKey2)->trusted_comment,
            "timestamp:1798873800\tfile:msg.txt\thashed");
  EXPECT_TRUE(parse_signature(kPrehashed)->prehashed);
  EXPECT_FALSE(parse_signature(kLegacy)->prehashed);
}

TEST(Signature, RefusesDamagedSignatureFiles) {
  // Only the first and third lines get Windows line ends here, so a file that mixes both kinds
  // must parse as well.
  const std::string crlf =
      replaced(replaced(kPrehashed, "key\n", "key\r\n"), "msg.txt\n", "msg.txt\r\n");
  EXPECT_TRUE(parse_signature(crlf));
  // Parsing alone must refuse these, before any key or file is involved. Text after the fourth
  // line is as wrong as a missing line, and a file one byte above the size limit is refused.
  const std::vector<std::string> bad = {
      std::string(kPrehashed.substr(0, kPrehashed.size() / 2)),   // truncated
      std::string(kPrehashed.substr(0, kPrehashed.size() - 10)),  // global signature cut short
      replaced(kPrehashed, "trusted comment: ", "comment: "),
      replaced(kPrehashed, "untrusted comment: ", ""),
      replaced(kPrehashed, "RUQbimK0877KA", "RXQbimK0877KA"),  // unknown algorithm
      std::string(kPrehashed) + "one more line\n",
      std::string(kMaxSignatureFileSize + 1, 'x'),
      "",
  };
  for (const std::string& text : bad) {
    // Cut to 80 characters so that the oversized case does not flood the failure message.
    EXPECT_FALSE(parse_signature(text)) << text.substr(0, 80);
  }
}

}  // namespace
}  // namespace zelkor
