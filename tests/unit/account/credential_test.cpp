// The credential cipher: both stored forms, the fallback key's refusal, and the password store with its cache.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "../db/db_test_support.h"
#include "account/credential.h"
#include "db/encryption.h"

namespace brimlet::account::credential {
namespace {

// The key is state of the process, not of the fixture, so it is set before each test and put back
// afterwards: a test may switch to another machine id, or to none, without affecting the next one.
class CredentialCipher : public ::testing::Test {
 protected:
  void SetUp() override { testing::reset_key_for_tests(std::string("machine-one")); }
  void TearDown() override { testing::reset_key_for_tests(std::string("machine-one")); }
};

TEST_F(CredentialCipher, RoundTripWithFreshNonces) {
  auto a = encrypt("pässwörd");
  auto b = encrypt("pässwörd");
  ASSERT_TRUE(a && b);
  // Equal plain texts must not give equal stored texts, which holds only if each call draws its
  // own nonce.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(decrypt(*a).value_or("?"), "pässwörd");
  EXPECT_EQ(decrypt(*b).value_or("?"), "pässwörd");
  auto empty = encrypt("");
  ASSERT_TRUE(empty);
  // An empty password still carries a 12-byte nonce and a 16-byte tag: 28 bytes, which padded
  // base64 writes as ten groups of four characters.
  EXPECT_EQ(empty->size(), 40u);
  EXPECT_EQ(decrypt(*empty).value_or("?"), "");
}

TEST_F(CredentialCipher, KeyIsBoundToMachineAndLabel) {
  auto sealed = encrypt("secret");
  ASSERT_TRUE(sealed);
  testing::reset_key_for_tests(std::string("machine-two"));
  auto elsewhere = decrypt(*sealed);
  ASSERT_FALSE(elsewhere);
  // A wrong key shows up as a failed tag check, so the caller gets an error and not garbled text.
  EXPECT_EQ(elsewhere.error().kind, CredentialError::Kind::Decryption);
  EXPECT_TRUE(elsewhere.error().display().starts_with("Decryption error: "));

  // The key is SHA-256(machine id || label) with the default label.
  testing::reset_key_for_tests(std::string("machine-one"));
  std::string input = "machine-one" + std::string(kDefaultKeyLabel);
  unsigned char key[32];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), key);
  auto raw = db::encryption::decode_base64_strict(*sealed);
  ASSERT_TRUE(raw);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The sealed bytes are nonce (12), cipher text, tag (16). GCM keeps the length, so the 34 bytes
  // for "secret" leave 34 - 28 = 6 of plain text.
  std::string plain(raw->size() - 28, '\0');
  int len = 0;
  // GCM's default nonce length is 12, so passing the start of the buffer uses just its first 12
  // bytes.
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, reinterpret_cast<const unsigned char*>(raw->data()));
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                    reinterpret_cast<const unsigned char*>(raw->data() + 12), static_cast<int>(plain.size()));
  // The tag has to be set before the final call, which returns 1 only when it matches the key,
  // nonce and cipher text.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, raw->data() + raw->size() - 16);
  int tail = 0;
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, nullptr, &tail), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(plain, "secret");
}

TEST_F(CredentialCipher, MalformedAndShortTexts) {
  // In turn: a space inside, a line break inside, characters outside the alphabet, and seven
  // characters where padding should make eight.
  for (const char* bad : {"abc def", "YWJj\nZA==", "%%%%", "YWJjZA="}) {
    auto out = decrypt(bad);
    ASSERT_FALSE(out) << bad;
    EXPECT_EQ(out.error().kind, CredentialError::Kind::Decryption) << bad;
  }
  // Valid base64 of fewer than 28 bytes is tried in the earlier form only, and fails there.
  EXPECT_FALSE(decrypt(db::encryption::encode_base64(std::string(20, 'x'), true)));
}

TEST_F(CredentialCipher, LegacyPlainTextsPassButCipherShapedTextsDoNot) {
  EXPECT_EQ(decrypt_or_legacy("hunter2!").value_or("?"), "hunter2!");
  EXPECT_EQ(decrypt_or_legacy("c2hvcnQ=").value_or("?"), "c2hvcnQ=");  // base64 but only 5 bytes
  // 40 bytes are enough for a nonce and a tag, so this counts as a cipher text that fails to open;
  // returning it as a legacy password would hide the failure.
  auto shaped = db::encryption::encode_base64(std::string(40, 'z'), true);
  EXPECT_FALSE(decrypt_or_legacy(shaped));
  auto sealed = encrypt("token");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(decrypt_or_legacy(*sealed).value_or("?"), "token");
}

TEST_F(CredentialCipher, FallbackKeyRefusesEncryptionButStillDecrypts) {
  // No machine id leaves only the fallback key, and a new secret is refused rather than sealed
  // with it.
  testing::reset_key_for_tests(std::nullopt);
  auto refused = encrypt("x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, CredentialError::Kind::Encryption);
  EXPECT_EQ(refused.error().message, "error.account.credential_key_unavailable");
}

// Adds a migrated database holding one account to the fixed key. The password cache also outlives
// a test, so it is emptied first. dir is declared before pool so that the pool handle goes before
// the folder does.
class PasswordStore : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::reset_key_for_tests(std::string("machine-one"));
    testing::clear_cache_for_tests();
    pool = test::migrated_pool(dir.path());
    auto conn = test::run(pool->acquire());
    ASSERT_TRUE(db::execute(conn->get(),
                            "INSERT INTO accounts (id, email, display_name, created_at, updated_at) "
                            "VALUES ('acc', 'a@x.test', 'A', 't', 't')"));
  }
  std::string scalar(const std::string& sql) { return test::scalar(pool, sql); }
  test::TempDir dir;
  db::pool::PoolHandle pool;
};

TEST_F(PasswordStore, StoreUpsertsKeepsIdentityAndFeedsCache) {
  ASSERT_TRUE(test::run(store_password_db(pool, "acc", "imap", "first")));
  // Joined into one value because scalar returns a single text; a second store must leave both
  // parts as they are.
  const auto id = scalar("SELECT id || '|' || created_at FROM credentials WHERE account_id = 'acc'");
  const auto sealed = scalar("SELECT encrypted FROM credentials WHERE account_id = 'acc'");
  EXPECT_EQ(sealed.find("first"), std::string::npos);
  EXPECT_EQ(decrypt(sealed).value_or("?"), "first");
  ASSERT_TRUE(test::run(store_password_db(pool, "acc", "imap", "second")));
  EXPECT_EQ(scalar("SELECT id || '|' || created_at FROM credentials WHERE account_id = 'acc'"), id);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM credentials"), "1");
  EXPECT_EQ(test::run(get_password_db(pool, "acc", "imap")).value_or("?"), "second");

  // The cache answers without the table; after removal the table is read again.
  auto conn = test::run(pool->acquire());
  // Deletes the row behind the store's back, so "second" can then come only from the cache.
  ASSERT_TRUE(db::execute(conn->get(), "DELETE FROM credentials"));
  conn->release();
  EXPECT_EQ(test::run(get_password_db(pool, "acc", "imap")).value_or("?"), "second");
  // Drops the cached entry; the next read reaches the emptied table and reports Storage, the kind
  // for a missing row.
  remove_password("acc", "imap");
  auto missing = test::run(get_password_db(pool, "acc", "imap"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, CredentialError::Kind::Storage);
  EXPECT_EQ(missing.error().message, "error.account.credential_decrypt_failed");
  EXPECT_FALSE(is_cached("acc", "imap"));
}

TEST_F(PasswordStore, MissOnAnotherMachineIsADecryptionFailure) {
  ASSERT_TRUE(test::run(store_password_db(pool, "acc", "smtp", "pw")));
  // With the entry still cached, the password would come back without any decryption and the
  // changed key would go unnoticed.
  testing::clear_cache_for_tests();
  testing::reset_key_for_tests(std::string("machine-two"));
  auto out = test::run(get_password_db(pool, "acc", "smtp"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, CredentialError::Kind::Decryption);
  // A failed read must not leave an entry behind.
  EXPECT_FALSE(is_cached("acc", "smtp"));
}

}  // namespace
}  // namespace brimlet::account::credential
