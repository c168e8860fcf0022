// The key: salt form, deterministic derivation per machine and salt, and every way a salt can be refused.
#include <gtest/gtest.h>

#include "db/encryption.h"
#include "db_test_support.h"

namespace brimlet::db::encryption {
namespace {

// The salt is encoded twice: 22 characters of the base64 alphabet are themselves base64 encoded.
// 22 bytes make 8 groups of 4, hence 32 characters, and the one byte in the last group gives the
// "==".
TEST(Encryption, GeneratedSaltHasTheStoredFormAndDerivesAStableKey) {
  // The id is an environment variable that outlives the test, so tests that derive a key set it
  // themselves first.
  test::use_machine_id("machine-one");
  auto salt = generate_salt();
  ASSERT_EQ(salt.size(), 32u);
  EXPECT_TRUE(salt.ends_with("=="));
  auto inner = decode_base64_strict(salt);
  ASSERT_TRUE(inner);
  ASSERT_EQ(inner->size(), 22u);
  for (char c : *inner) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/');

  auto a = derive_key(salt);
  auto b = derive_key(salt);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->hex().size(), 64u);
  EXPECT_EQ(a->hex().find_first_not_of("0123456789abcdef"), std::string_view::npos);
  EXPECT_EQ(a->hex(), b->hex());
  auto other_salt = derive_key(generate_salt());
  ASSERT_TRUE(other_salt);
  EXPECT_NE(other_salt->hex(), a->hex());
  // Only the machine changes here; the salt is the one that gave the first key.
  test::use_machine_id("machine-two");
  auto other_machine = derive_key(salt);
  ASSERT_TRUE(other_machine);
  EXPECT_NE(other_machine->hex(), a->hex());
}

TEST(Encryption, KnownAnswerForArgon2idParameters) {
  // Argon2id v19, m=19456 KiB, t=2, p=1 over password "machine-one" and the 22 salt bytes below.
  test::use_machine_id("machine-one");
  // Pins the derivation to a fixed result. A changed parameter would derive another key, and a
  // store encrypted under the old one would no longer open.
  auto key = derive_key(encode_base64("abcdefghijklmnopqrstuv", true));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->hex(), std::string_view("d241e849df7a7a945534e4ad71238026025c064b915958cd43c2fcfd8f09a0e6"));
}

TEST(Encryption, SaltsThatAreRefused) {
  test::use_machine_id("machine-one");
  struct Case {
    std::string salt;
    std::string message_prefix;
  };
  // "YWJj" is valid base64 but decodes to the 3 bytes "abc", so it fails on length and not on
  // decoding. "YWJjZA=" lacks its second pad.
  const std::vector<Case> cases = {
      {encode_base64(std::string(15, 'x'), true), "salt < 16 bytes"},
      {"YWJj", "salt < 16 bytes"},
      {"YWJjZA=", "base64 decode: "},
      {"YWJjZB==", "base64 decode: "},  // non-canonical padding bits
      {"YW Jj", "base64 decode: "},
      {encode_base64(std::string(49, 'x'), true), "salt encode: "},
  };
  for (const auto& c : cases) {
    auto key = derive_key(c.salt);
    ASSERT_FALSE(key) << c.salt;
    EXPECT_EQ(key.error().kind, KeyError::Kind::InvalidSalt);
    // Only the prefix is compared, since the kind is the same for every refusal and the rest of
    // the text depends on the input.
    EXPECT_TRUE(key.error().message.starts_with(c.message_prefix)) << key.error().message;
  }
  // 16 and 48 bytes are the inclusive ends of the accepted range; 15 and 49 are refused above.
  EXPECT_TRUE(derive_key(encode_base64(std::string(16, 'x'), true)));
  EXPECT_TRUE(derive_key(encode_base64(std::string(48, 'x'), true)));
}

TEST(Encryption, EnsureNeverReplacesASalt) {
  // "kept" would be too short for derive_key, yet the call succeeds: a salt that is present is
  // neither checked nor changed here.
  config::DbEncryptionConfig with_salt{false, 4, std::string("kept")};
  ASSERT_TRUE(ensure_encryption_config(with_salt, true));
  EXPECT_TRUE(with_salt.enabled);
  EXPECT_EQ(with_salt.kdf_salt, "kept");

  config::DbEncryptionConfig none;
  // The second argument says that a database already exists. A new salt would derive a key that
  // cannot open it, so the call fails and leaves the salt empty, though the enabled flag is set by
  // then.
  auto refused = ensure_encryption_config(none, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "error.database.encryption_failed: 기존 DB가 있으나 kdf_salt가 없음");
  EXPECT_TRUE(none.enabled);
  EXPECT_FALSE(none.kdf_salt);

  ASSERT_TRUE(ensure_encryption_config(none, false));
  ASSERT_TRUE(none.kdf_salt);
  EXPECT_EQ(none.kdf_salt->size(), 32u);
}

TEST(Encryption, StrictBase64RoundTripsEveryLengthAndNamesTheFirstBadByte) {
  std::string bytes;
  // Lengths 0 to 39 pass through all three padding forms. The byte values start at 200, 237, 18,
  // so bytes above 127 are covered as well.
  for (int n = 0; n < 40; ++n) {
    EXPECT_EQ(decode_base64_strict(encode_base64(bytes, true)).value(), bytes) << n;
    bytes += static_cast<char>(n * 37 + 200);
  }
  const std::vector<std::pair<std::string, std::string>> refused{
      {"QUJD!EVG", "Invalid byte 33, offset 4."},      // a bad symbol in a middle quad
      {"QUJDREVG.UJD", "Invalid byte 46, offset 8."},
      {"QQ==QUJD", "Invalid byte 61, offset 2."},      // padding before the last quad
      {"QUJDQUI=", ""},                                  // valid: one pad
      {"QUJDQUJ=", "Invalid last symbol 74, offset 6."}};  // bits under the pad set
  for (const auto& [text, error] : refused) {
    auto decoded = decode_base64_strict(text);
    if (error.empty()) {
      EXPECT_TRUE(decoded) << text;
    } else {
      ASSERT_FALSE(decoded) << text;
      EXPECT_EQ(decoded.error(), error) << text;
    }
  }
}

}  // namespace
}  // namespace brimlet::db::encryption
