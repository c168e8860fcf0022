/*
 * Builds the registration envelope in one pass, sharing no state between calls beyond OpenSSL's
 * per-thread error queue. encrypt_envelope draws a fresh key and nonce, encrypts the payload, and
 * only then has read_rsa_key turn the PEM text into a checked RSA key to wrap the AES key with.
 * read_rsa_key gets its DER bytes from unarmour_public_key, which works on the trimmed and split
 * lines. The helpers report failure as plain text, which encrypt_envelope carries as the detail of
 * an IpcError.
 */
#include "auth/rework/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "db/encryption.h"

namespace brimlet::auth::rework::crypto {
namespace {

using error::IpcError;

// Takes the oldest entry of the thread's error queue and then empties the queue, so leftovers
// cannot be reported for a later failure. Call it right after the failing call; the fallback is
// used when OpenSSL queued nothing.
std::string openssl_error(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

// Key material that is wiped when it goes out of scope.
template <std::size_t N>
struct Secret {
  std::array<unsigned char, N> bytes{};
  // OPENSSL_cleanse rather than memset, because a compiler may drop a plain write to an object
  // that is about to die.
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::string_view trim_unicode_space(std::string_view s) {
  // Gives the byte width of the space at `at`, or 0 when there is none. With `back` set, `at` is
  // the last byte of the candidate, so a trailing NBSP (C2 A0) is matched by its end and returns
  // 2.
  auto is_space = [](std::string_view t, std::size_t at, bool back) -> std::size_t {
    // ASCII white space and the common multi-byte spaces (NBSP, U+2000..U+200A, U+2028/9, U+3000, U+FEFF).
    if (!back) {
      unsigned char c = static_cast<unsigned char>(t[at]);
      if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
      if (t.substr(at).starts_with("\xC2\xA0")) return 2;
      if (t.substr(at).starts_with("\xE3\x80\x80") || t.substr(at).starts_with("\xEF\xBB\xBF")) return 3;
      return 0;
    }
    unsigned char c = static_cast<unsigned char>(t[at]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (t.substr(0, at + 1).ends_with("\xC2\xA0")) return 2;
    if (t.substr(0, at + 1).ends_with("\xE3\x80\x80") || t.substr(0, at + 1).ends_with("\xEF\xBB\xBF")) return 3;
    return 0;
  };
  while (!s.empty()) {
    auto n = is_space(s, 0, false);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    auto n = is_space(s, s.size() - 1, true);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

// The lines are views into `text`, which must outlive them. The text after the last line end is
// added even when empty: "a\r\nb\n" gives "a", "b" and "", and empty input gives one empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  lines.push_back(text.substr(start));
  return lines;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::expected<Pkey, std::string> read_rsa_key(std::string_view pem) {
  auto der = unarmour_public_key(pem);
  if (!der) return std::unexpected(der.error());
  const auto* cursor = reinterpret_cast<const unsigned char*>(der->data());
  Pkey key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der->size())));
  if (!key) return std::unexpected("not a SubjectPublicKeyInfo: " + openssl_error("DER decode failed"));
  if (cursor != reinterpret_cast<const unsigned char*>(der->data()) + der->size()) {
    return std::unexpected("trailing bytes after the SubjectPublicKeyInfo");
  }
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return std::unexpected("not an rsaEncryption key");
  // The canonical encoding of an rsaEncryption key carries NULL parameters; anything else does not round-trip.
  unsigned char* again = nullptr;
  const int again_len = i2d_PUBKEY(key.get(), &again);
  // A negative length from a failed i2d_PUBKEY fails the size comparison first, so memcmp does not
  // see a null buffer.
  const bool canonical = again_len == static_cast<int>(der->size()) && std::memcmp(again, der->data(), der->size()) == 0;
  OPENSSL_free(again);
  if (!canonical) return std::unexpected("SubjectPublicKeyInfo is not the canonical rsaEncryption form");

  BIGNUM* n_raw = nullptr;
  BIGNUM* e_raw = nullptr;
  EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n_raw);
  EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e_raw);
  std::unique_ptr<BIGNUM, BnFree> n(n_raw), e(e_raw);
  if (!n || !e) return std::unexpected("RSA parameters unreadable");
  if (!BN_is_odd(n.get())) return std::unexpected("RSA modulus is even");
  if (BN_num_bits(n.get()) > 4096) return std::unexpected("RSA modulus longer than 4096 bits");
  if (!BN_is_odd(e.get())) return std::unexpected("RSA exponent is even");
  // 33 bits allow at most 2^33 - 1 = 8589934591. Together with the odd check above, the smallest
  // exponent accepted is 3.
  if (BN_num_bits(e.get()) > 33 || BN_is_one(e.get())) return std::unexpected("RSA exponent out of range");
  if (BN_cmp(e.get(), n.get()) >= 0) return std::unexpected("RSA exponent not below the modulus");
  return key;
}

std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace

// ordered_json keeps insertion order, so the keys come out as d, k, i, s; plain nlohmann::json
// would sort them to d, i, k, s.
nlohmann::ordered_json to_json(const Envelope& e) {
  nlohmann::ordered_json out;
  out["d"] = e.d;
  out["k"] = e.k;
  out["i"] = e.i;
  out["s"] = e.s;
  return out;
}

std::expected<std::string, std::string> unarmour_public_key(std::string_view pem) {
  // Trimming first matters at the end: a final newline would otherwise yield an empty line after
  // END and fail the check for trailing text.
  auto lines = split_lines(trim_unicode_space(pem));
  std::size_t at = 0;
  while (at < lines.size() && !lines[at].starts_with("-----BEGIN ")) ++at;
  if (at == lines.size()) return std::unexpected("no PEM BEGIN line");
  // The first BEGIN line decides: a certificate block placed ahead of the key is an error and is
  // not skipped.
  if (lines[at] != "-----BEGIN PUBLIC KEY-----") {
    return std::unexpected("PEM label is not \"PUBLIC KEY\": " + std::string(lines[at]));
  }
  std::string body;
  std::size_t i = at + 1;
  // Set by the first line under 64 characters, after which only the END line may follow. Lengths
  // 64, 64, 20 pass; 64, 20, 64 fail on the third line.
  bool short_seen = false;
  for (; i < lines.size() && !lines[i].starts_with("-----"); ++i) {
    const auto line = lines[i];
    if (short_seen) return std::unexpected("PEM body line after a short line");
    if (line.empty() || line.size() > 64) return std::unexpected("PEM body line of a wrong length");
    if (line.size() < 64) short_seen = true;
    body.append(line);
  }
  if (i == lines.size() || lines[i] != "-----END PUBLIC KEY-----") return std::unexpected("no matching PEM END line");
  if (i + 1 != lines.size()) return std::unexpected("text after the PEM END line");
  if (body.empty()) return std::unexpected("empty PEM body");
  auto der = db::encryption::decode_base64_strict(body);
  if (!der) return std::unexpected("PEM body is not base64: " + der.error());
  return std::move(*der);
}

std::expected<Envelope, IpcError> encrypt_envelope(std::string_view payload, std::string_view public_key_pem) {
  Secret<32> key;
  std::array<unsigned char, 12> nonce{};
  if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1 ||
      RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return std::unexpected(IpcError::internal_with_detail("error.rework.aes_encrypt", openssl_error("random source")));
  }

  // GCM adds no padding, so the ciphertext is exactly as long as the payload, and the check after
  // encryption holds written + tail to that.
  std::string ciphertext(payload.size(), '\0');
  {
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    int tail = 0;
    unsigned char scratch[16];
    auto* out = reinterpret_cast<unsigned char*>(ciphertext.data());
    // The order is fixed: choose the cipher, set the nonce length, then give key and nonce, as the
    // nonce is read at the length set before. The && chain stops at the first failure. An empty
    // payload skips the update and leaves written at 0.
    const bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce.data()) == 1 &&
        (payload.empty() ||
         EVP_EncryptUpdate(ctx.get(), out, &written, reinterpret_cast<const unsigned char*>(payload.data()),
                           static_cast<int>(payload.size())) == 1) &&
        EVP_EncryptFinal_ex(ctx.get(), scratch, &tail) == 1;
    if (!ok || static_cast<std::size_t>(written + tail) != payload.size()) {
      return std::unexpected(IpcError::internal_with_detail("error.rework.aes_encrypt", openssl_error("AES-GCM failed")));
    }
  }

  auto rsa = read_rsa_key(public_key_pem);
  if (!rsa) return std::unexpected(IpcError::internal_with_detail("error.rework.rsa_key_parse", rsa.error()));

  std::vector<unsigned char> wrapped;
  {
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(rsa->get(), nullptr));
    std::size_t length = 0;
    const bool ready = ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
                       EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
                       EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) == 1 &&
                       EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) == 1 &&
                       EVP_PKEY_encrypt(ctx.get(), nullptr, &length, key.bytes.data(), key.bytes.size()) == 1;
    // The call with a null output only reports the needed size; the second call writes the bytes
    // and sets length to the real count, to which the buffer is cut.
    if (ready) wrapped.resize(length);
    if (!ready || EVP_PKEY_encrypt(ctx.get(), wrapped.data(), &length, key.bytes.data(), key.bytes.size()) != 1) {
      return std::unexpected(IpcError::internal_with_detail("error.rework.rsa_encrypt", openssl_error("RSA-OAEP failed")));
    }
    wrapped.resize(length);
  }

  unsigned char digest[32];
  unsigned int digest_len = 0;
  // Taken over the plaintext, not the ciphertext; its 32 bytes become 64 hex digits in s.
  EVP_Digest(payload.data(), payload.size(), digest, &digest_len, EVP_sha256(), nullptr);

  Envelope envelope;
  envelope.d = db::encryption::encode_base64(ciphertext, true);
  envelope.k = db::encryption::encode_base64(
      std::string_view(reinterpret_cast<const char*>(wrapped.data()), wrapped.size()), true);
  envelope.i = db::encryption::encode_base64(
      std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()), true);
  envelope.s = hex(digest, digest_len);
  return envelope;
}

}  // namespace brimlet::auth::rework::crypto
