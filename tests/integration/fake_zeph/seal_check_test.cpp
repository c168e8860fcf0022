// The fake backend opens registration envelopes sealed the way the client seals them (OpenSSL here, as in the
// client): RSA-OAEP SHA-256 wrapping of a fresh AES-256 key, AES-256-GCM ciphertext without its tag, SHA-256 hex
// of the payload. Envelopes sealed slightly wrong must be refused, or the fake would pass a broken client.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "probe.h"
#include "support/fake_zeph.h"

namespace brimlet::testing {
namespace {

// Seals a registration payload with OpenSSL, posts it to the fake backend and checks the HTTP
// answer together with the fake's journal. The test fetches the public key and its version first,
// because sealing needs the key and the register URL ends in the version. The chosen flaw spoils
// one step of the sealing and leaves the others as in a correct envelope, so a refusal can be
// traced to that step. After the one good envelope, the token from the answer is tried on an
// authenticated route.
enum class Flaw { none, digest_of_other_text, tag_kept, oaep_sha1 };

// Base64 takes four characters for each started group of three bytes, so the 32-byte key would
// give 44 and the 12-byte nonce gives 16. EVP_EncodeBlock also writes a closing NUL after them,
// which lands on the string's own terminator.
std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Writes the high half of a byte first, in lowercase: 0x4f becomes "4f". A SHA-256 digest has 32
// bytes, so the result has 64 characters.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// Builds the envelope as JSON: "d" is the ciphertext, "k" the wrapped AES key, "i" the nonce and
// "s" the digest of the plain payload. It throws if the PEM does not read or the key does not
// wrap.
nlohmann::json seal(const std::string& payload, const std::string& pem, Flaw flaw) {
  // The memory BIO reads the PEM in place without copying it, so the string has to outlive the
  // BIO.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  if (!key) throw std::runtime_error("the fake's public key does not read as SPKI PEM");

  // Both are drawn anew for each envelope, because GCM must not see the same key and nonce twice.
  std::string aes_key(32, '\0'), nonce(12, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(aes_key.data()), 32);
  RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), 12);

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> gcm(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string ciphertext(payload.size() + 16, '\0');
  int length = 0, tail = 0;
  // The cipher is chosen before the key and nonce are given, so that the nonce length can be set
  // in between.
  EVP_EncryptInit_ex(gcm.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(gcm.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_EncryptInit_ex(gcm.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(aes_key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  EVP_EncryptUpdate(gcm.get(), reinterpret_cast<unsigned char*>(ciphertext.data()), &length,
                    reinterpret_cast<const unsigned char*>(payload.data()), static_cast<int>(payload.size()));
  // GCM adds no padding, so the tail is 0 and the ciphertext is as long as the payload. The call
  // still has to come before the tag is read, as it computes the tag.
  EVP_EncryptFinal_ex(gcm.get(), reinterpret_cast<unsigned char*>(ciphertext.data()) + length, &tail);
  ciphertext.resize(static_cast<std::size_t>(length + tail));
  if (flaw == Flaw::tag_kept) {
    std::string tag(16, '\0');
    EVP_CIPHER_CTX_ctrl(gcm.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    ciphertext += tag;
  }

  // One hash serves both OAEP and its MGF1 mask, so the SHA-1 flaw changes the two together.
  const EVP_MD* hash = flaw == Flaw::oaep_sha1 ? EVP_sha1() : EVP_sha256();
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> rsa(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY_encrypt_init(rsa.get());
  EVP_PKEY_CTX_set_rsa_padding(rsa.get(), RSA_PKCS1_OAEP_PADDING);
  EVP_PKEY_CTX_set_rsa_oaep_md(rsa.get(), hash);
  EVP_PKEY_CTX_set_rsa_mgf1_md(rsa.get(), hash);
  std::size_t wrapped_length = 0;
  // With no output buffer the call only reports how much room is needed, 256 bytes for a 2048-bit
  // key. The second call does the wrapping and sets the length used.
  EVP_PKEY_encrypt(rsa.get(), nullptr, &wrapped_length, reinterpret_cast<const unsigned char*>(aes_key.data()), 32);
  std::string wrapped(wrapped_length, '\0');
  if (EVP_PKEY_encrypt(rsa.get(), reinterpret_cast<unsigned char*>(wrapped.data()), &wrapped_length,
                       reinterpret_cast<const unsigned char*>(aes_key.data()), 32) != 1)
    throw std::runtime_error("RSA-OAEP failed");
  wrapped.resize(wrapped_length);

  // The extra space changes the digest while the ciphertext still decrypts to the right payload.
  const std::string digest = sha256_hex(flaw == Flaw::digest_of_other_text ? payload + " " : payload);
  return {{"d", base64(ciphertext)}, {"k", base64(wrapped)}, {"i", base64(nonce)}, {"s", digest}};
}

TEST(FakeZephSelfCheck, OpensWhatTheClientSealsAndRefusesWhatIsSealedWrong) {
  FakeZeph fake;
  const auto key_answer = probe({.url = fake.api_base() + "/provisioning/public_key/json"}, fake.ca_file());
  ASSERT_EQ(key_answer.status, 200) << key_answer.body;
  const auto key = nlohmann::json::parse(key_answer.body).at("data");
  const std::string pem = key.at("publicKey"), version = key.at("version");
  EXPECT_EQ(pem, fake.public_key_pem());
  EXPECT_EQ(pem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0U);

  // The password has letters outside ASCII, so the comparison at the end also covers UTF-8. The
  // spaces added to the text below are JSON whitespace and parse away.
  const nlohmann::json payload = {{"email", "alice@example.com"}, {"username", "alice@example.com"},
                                  {"password", "pässwörd"},       {"sharedMailbox", false},
                                  {"authType", "BasicAuth"},      {"appConfigId", 12}};
  // Long enough that the counter runs over several AES blocks.
  const std::string text = payload.dump() + std::string(100, ' ');

  struct Case {
    const char* name;
    Flaw flaw;
    std::string version;
    long status;
    const char* error;
  };
  const Case cases[] = {
      {"sealed right", Flaw::none, version, 200, ""},
      {"digest of another text", Flaw::digest_of_other_text, version, 400, "\"s\" does not match"},
      {"GCM tag left on the ciphertext", Flaw::tag_kept, version, 400, "\"s\" does not match"},
      {"key wrapped with OAEP SHA-1", Flaw::oaep_sha1, version, 400, "does not unwrap"},
      {"another key version", Flaw::none, version + "0", 404, "unknown key version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, so that entry 0 below is this case's request.
    fake.clear_journal();
    const auto answer = probe({.method = "POST",
                               .url = fake.api_base() + "/auth/register/" + c.version,
                               .headers = {"Content-Type: application/json"},
                               .body = seal(text, pem, c.flaw).dump()},
                              fake.ca_file());
    EXPECT_EQ(answer.status, c.status) << answer.body;
    const auto journal = fake.journal();
    ASSERT_EQ(journal.size(), 1U);
    EXPECT_NE(journal[0].error.find(c.error), std::string::npos) << journal[0].error;
    if (c.status != 200) {
      // A refused envelope leaves no payload in the journal, even where only the digest was wrong.
      EXPECT_TRUE(journal[0].payload.is_null());
      continue;
    }
    EXPECT_EQ(journal[0].payload, payload);
    // The tokens of the answer are the fake's own: its authenticated routes take them.
    const auto data = nlohmann::json::parse(answer.body).at("data");
    EXPECT_FALSE(data.at("connection_digest").get<std::string>().empty());
    const auto authed = probe({.url = fake.api_base() + "/authed/me",
                               .headers = {"Authorization: JWT " + data.at("pAccessToken").get<std::string>()}},
                              fake.ca_file());
    EXPECT_EQ(authed.status, 200) << authed.body;
  }
}

}  // namespace
}  // namespace brimlet::testing
