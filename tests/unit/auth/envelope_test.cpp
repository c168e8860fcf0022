// The registration envelope and the wire readings around it: strict PEM armour and key limits, an envelope that
// the holder of the private key opens to the exact payload, the public-key and registration answers, the version
// as one path segment, and summaries that never carry a token.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

#include "auth/rework/crypto.h"
#include "auth/rework/register_wire.h"
#include "db/encryption.h"

namespace brimlet::auth::rework {
namespace {

using Json = nlohmann::json;

// Plays the backend's side of the exchange: pem() gives the public half that the code under test
// seals to, and open() uses the private half to read the result. The destructor frees the key
// pair, so pass a Key by reference and do not copy it.
struct Key {
  EVP_PKEY* pkey = nullptr;
  explicit Key(unsigned bits) : pkey(EVP_RSA_gen(bits)) {}
  ~Key() { EVP_PKEY_free(pkey); }
  // `relabel`: the same armour under another label ("RSA PUBLIC KEY").
  std::string pem(const std::string& relabel = {}) const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, pkey);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
    // freed.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    if (!relabel.empty()) {
      for (std::string_view edge : {"BEGIN ", "END "}) {
        auto at = out.find(std::string(edge) + "PUBLIC KEY");
        // 10 is the length of "PUBLIC KEY". Both edges are changed and the body is left alone, so
        // a refusal can only come from the label.
        out.replace(at + edge.size(), 10, relabel);
      }
    }
    return out;
  }
  // What the backend does: unwrap the key, run AES-CTR from the GCM counter block 2.
  std::string open(const crypto::Envelope& e) const {
    auto wrapped = *db::encryption::decode_base64_strict(e.k);
    auto nonce = *db::encryption::decode_base64_strict(e.i);
    auto data = *db::encryption::decode_base64_strict(e.d);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_decrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
    // OAEP uses SHA-1 unless told otherwise, so the digest is set here, and the one for MGF1 with
    // it. Both must match what the sealing side used, or the unwrap fails.
    EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256());
    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256());
    unsigned char key[512];
    // Goes in as the room in the buffer and comes back as the length of the unwrapped key.
    size_t key_len = sizeof key;
    const int ok = EVP_PKEY_decrypt(ctx, key, &key_len, reinterpret_cast<const unsigned char*>(wrapped.data()),
                                    wrapped.size());
    EVP_PKEY_CTX_free(ctx);
    // AES-256 needs exactly 32 bytes. The marker text differs from the payload, so a failed unwrap
    // shows up in the caller's comparison.
    if (ok != 1 || key_len != 32) return "<unwrap failed>";
    // With a 12-byte nonce, GCM keeps counter block 1 for the tag and starts the data at block 2,
    // so plain CTR from there decrypts it. The explicit length 4 is needed because the literal
    // begins with zero bytes. No tag is checked on this path.
    std::string iv = nonce + std::string("\0\0\0\x02", 4);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(c, EVP_aes_256_ctr(), nullptr, key, reinterpret_cast<const unsigned char*>(iv.data()));
    // CTR is a stream mode: the output is as long as the input, with no padding and no final block
    // to fetch.
    std::string out(data.size(), '\0');
    int n = 0;
    if (!data.empty()) {
      EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    }
    EVP_CIPHER_CTX_free(c);
    return out;
  }
};

// Generating an RSA key is slow, so the tests share one pair, made on the first call and kept
// until the process ends.
const Key& key2048() {
  static Key key(2048);
  return key;
}

TEST(Envelope, OpensToThePayloadWithTheDocumentedShape) {
  const std::string payload(100, 'p');
  auto first = crypto::encrypt_envelope(payload, key2048().pem());
  // Blanks and line ends around the armour are tolerated; the same payload is sealed again to see
  // which fields change.
  auto second = crypto::encrypt_envelope(payload, "\n  " + key2048().pem() + " \r\n");
  ASSERT_TRUE(first) << first.error().message << " " << first.error().detail.value_or("");
  ASSERT_TRUE(second);
  // 100 bytes make 34 base64 groups, 136 characters; a 16-byte tag would raise that to 156.
  // Likewise the 256-byte RSA block gives 344 characters and the 12-byte nonce 16.
  EXPECT_EQ(first->d.size(), 136u);  // no tag
  EXPECT_EQ(first->k.size(), 344u);
  EXPECT_EQ(first->i.size(), 16u);
  // s depends on the payload alone and repeats. The other three fields must differ on each call,
  // since reusing a key and nonce pair in GCM would expose how two payloads relate.
  EXPECT_EQ(first->s, second->s);
  EXPECT_NE(first->d, second->d);
  EXPECT_NE(first->k, second->k);
  EXPECT_NE(first->i, second->i);
  EXPECT_EQ(key2048().open(*first), payload);
  EXPECT_EQ(Json(crypto::to_json(*first)).size(), 4u);

  // An empty payload is still sealed: d is empty, while s is filled as usual.
  auto empty = crypto::encrypt_envelope("", key2048().pem());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->d, "");
  EXPECT_EQ(empty->s, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Envelope, RefusesKeysOutsideTheStrictForm) {
  const std::string good = key2048().pem();
  std::string crlf;
  for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string long_line = good;
  // The BEGIN line has 26 characters, so a search from 30 skips its line end and finds the one
  // after the first 64-character body line. Removing it leaves a line of 128.
  long_line.erase(long_line.find('\n', 30), 1);  // joins the first two body lines
  const auto begin = good.find('\n') + 1;
  const auto body = good.substr(begin, good.rfind("-----END") - begin);
  std::string body_only;
  for (char c : body) {
    if (c != '\n') body_only += c;
  }
  struct Case {
    const char* name;
    std::string pem;
    std::string key;
  };
  // An empty key means that the PEM is accepted. The 512-bit key is well formed and so fails under
  // another key than the armour errors: its modulus has 64 bytes, but OAEP with SHA-256 takes up
  // 66 before any message.
  const std::vector<Case> cases = {
      {"CR LF lines", crlf, ""},
      {"text before the armour", "comment\n" + good, ""},
      {"RSA PUBLIC KEY label", key2048().pem("RSA PUBLIC KEY"), "error.rework.rsa_key_parse"},
      {"body line over 64", long_line, "error.rework.rsa_key_parse"},
      {"base64 without armour", body_only, "error.rework.rsa_key_parse"},
      {"text after END", good + "trailer", "error.rework.rsa_key_parse"},
      {"no END", good.substr(0, good.rfind("-----END")), "error.rework.rsa_key_parse"},
      {"empty", "", "error.rework.rsa_key_parse"},
      {"512-bit key", Key(512).pem(), "error.rework.rsa_encrypt"},
  };
  for (const auto& c : cases) {
    auto sealed = crypto::encrypt_envelope("x", c.pem);
    if (c.key.empty()) {
      EXPECT_TRUE(sealed) << c.name << ": " << (sealed ? "" : sealed.error().detail.value_or(""));
    } else {
      ASSERT_FALSE(sealed) << c.name;
      EXPECT_EQ(sealed.error().code, error::ErrorCode::internal) << c.name;
      EXPECT_EQ(sealed.error().message, c.key) << c.name << ": " << sealed.error().detail.value_or("");
    }
  }
}

TEST(RegisterWire, PublicKeyAnswersAndTheVersionSegment) {
  using register_wire::read_public_key_answer;
  const Json key = {{"publicKey", "PEM"}, {"version", "7"}};
  // The fields may sit under data or at the top level.
  for (const Json& ok : {Json{{"data", key}}, key}) {
    auto read = read_public_key_answer(ok);
    ASSERT_TRUE(read) << ok.dump();
    EXPECT_EQ(read->version, "7");
  }
  // Once data is present it decides, so a null there is refused even with good fields beside it.
  // The version must be a non-empty string, not a number. It becomes a path segment, and "." or
  // ".." would be resolved away by URL handling; percent-encoding cannot prevent that, since dots
  // are not escaped.
  for (const Json& bad : {Json{{"data", nullptr}, {"publicKey", "PEM"}, {"version", "7"}},
                          Json{{"publicKey", "PEM"}, {"version", 7}}, Json{{"version", "7"}},
                          Json{{"publicKey", "PEM"}, {"version", ""}}, Json{{"publicKey", "PEM"}, {"version", "."}},
                          Json{{"publicKey", "PEM"}, {"version", ".."}}}) {
    auto read = read_public_key_answer(bad);
    ASSERT_FALSE(read) << bad.dump();
    EXPECT_EQ(read.error().message, "error.rework.public_key_invalid") << bad.dump();
  }
  EXPECT_EQ(register_wire::register_url("https://h/v1", "7"), "https://h/v1/auth/register/7");
  // The slash is escaped, so the version stays one segment and cannot climb out of the register
  // path. Below, ? and # are escaped too, or they would start a query or a fragment, and a space
  // becomes %20.
  EXPECT_EQ(register_wire::register_url("https://h/v1", "../x"), "https://h/v1/auth/register/..%2Fx");
  EXPECT_EQ(register_wire::register_url("https://h/v1", "a?b#c d"), "https://h/v1/auth/register/a%3Fb%23c%20d");
}

TEST(RegisterWire, CredentialKinds) {
  using register_wire::credential_kind;
  struct Case {
    const char* auth_type;
    const char* provider;
    std::optional<std::string> service;
    std::string want;
  };
  // A password gives basic IMAP whatever the service says. With OAuth, the gmail provider wins
  // over a conflicting service; for quorvane the service decides, without regard to case, and a
  // missing one falls back to the app's own OAuth over IMAP.
  const std::vector<Case> cases = {
      {"password", "quorvane", "Office365", "BasicAuth/Imap/imap"},
      {"oauth2", "gmail", "office365", "OAuth/Gmail/http"},
      {"oauth2", "quorvane", "OFFICE365", "MSAL/MS365/ews"},
      {"oauth2", "quorvane", "ms365", "MSAL/MS365/ews"},
      {"oauth2", "quorvane", "Outlook", "OAuth/Outlook/eas"},
      {"oauth2", "quorvane", "gmail", "OAuth/Gmail/http"},
      {"oauth2", "quorvane", std::nullopt, "OAuth/Brimlet/imap"},
  };
  for (const auto& c : cases) {
    auto k = credential_kind(c.auth_type, c.provider, c.service);
    EXPECT_EQ(k.auth_type + "/" + k.provider + "/" + k.protocol, c.want) << c.auth_type << " " << c.provider;
  }
}

TEST(RegisterWire, AnswersAndTheirSummaries) {
  using register_wire::read_register_answer;
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string key;  // empty: success
  };
  // An answer that cannot be read, including a null data or a token of the wrong type, is kept
  // apart from one that is readable but has no access token. The 401 body does contain a token,
  // yet the status alone makes it a failure.
  const std::vector<Case> cases = {
      {"wrapped", 200, R"({"data":{"pAccessToken":"a","pRefreshToken":"r","connection_digest":"d"}})", ""},
      {"flat", 200, R"({"pAccessToken":"a","pRefreshToken":"r","connection_digest":"d"})", ""},
      {"data null", 200, R"({"data":null})", "error.rework.register_parse"},
      {"not JSON", 200, "OK", "error.rework.register_parse"},
      {"token not a string", 200, R"({"pAccessToken":5})", "error.rework.register_parse"},
      {"no access token", 200, R"({"code":0,"data":{}})", "error.rework.no_access_token"},
      {"401", 401, R"({"message":"no","pAccessToken":"secret-a"})", "error.rework.register_failed"},
  };
  for (const auto& c : cases) {
    auto read = read_register_answer({c.status, c.body});
    if (c.key.empty()) {
      ASSERT_TRUE(read) << c.name;
      EXPECT_EQ(read->access_token, "a");
      EXPECT_EQ(read->refresh_token, std::optional<std::string>("r"));
      EXPECT_EQ(read->connection_digest, std::optional<std::string>("d"));
      continue;
    }
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().message, c.key) << c.name;
    // Each refusal must carry a detail, as it is read here without a check. Only the 401 body
    // contains the word, so that case is the one that proves tokens stay out of the summary.
    EXPECT_EQ(read.error().detail->find("secret"), std::string::npos) << c.name;
  }
  // Only the access token is required; a missing refresh token is left empty and is no error.
  auto no_refresh = read_register_answer({200, R"({"data":{"pAccessToken":"a"}})"});
  ASSERT_TRUE(no_refresh);
  EXPECT_FALSE(no_refresh->refresh_token);

  auto no_access = read_register_answer({200, R"({"code":0,"data":{}})"});
  // The summary names the keys at both levels and gives the value of code, which is enough to see
  // the answer's shape without its contents.
  EXPECT_EQ(*no_access.error().detail, "keys=[\"code\", \"data\"] data.keys=[] code=0");
  auto refused = read_register_answer({401, ""});
  // An empty body cannot be parsed, so the detail has the status with its standard phrase and a
  // fixed word in place of a body summary.
  EXPECT_EQ(*refused.error().detail, "HTTP 401 Unauthorized: non-json");
  EXPECT_EQ(refused.error().code, error::ErrorCode::auth);
}

}  // namespace
}  // namespace brimlet::auth::rework
