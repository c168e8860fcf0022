/*
 * Seals account secrets and serves plain passwords from memory. The key is derived on first use
 * from the machine identifier and the label, then kept, so the label has to be set earlier. A read
 * goes from the cache to the table row, through decrypt and back into the cache; a write is
 * encrypted, stored in the table and only then cached. One mutex guards the key and its label,
 * another the cache, and neither is held across an await.
 */
#include "account/credential.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "account/ids.h"
#include "config/rfc3339.h"
#include "db/bootstrap.h"
#include "db/encryption.h"
#include "logging/log.h"
#include "platform/machine_id.h"

namespace brimlet::account::credential {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::account::credential";
// Stands in for an unreadable machine identifier; the key derived from it is the same everywhere, so nothing new
// is encrypted under it.
constexpr std::string_view kFallbackKeyText = "brimlet-fallback-key-01";
// Nonce label of the earlier fixed-nonce form, which is only ever read.
constexpr std::string_view kLegacyNonceLabel = "brimlet-legacy-nonc";
// A sealed value is nonce, ciphertext and tag in one run, then base64. A 5-byte password gives 12
// + 5 + 16 = 33 bytes before encoding.
constexpr std::size_t kNonceLen = 12, kTagLen = 16;

// `fallback` travels with the key so that encrypt can refuse it, while decrypt still tries it.
struct DerivedKey {
  bool fallback = false;
  std::array<unsigned char, 32> key{};
};

// Guards both derived_key and key_label.
std::mutex key_mutex;
std::optional<DerivedKey> derived_key;
std::string key_label{kDefaultKeyLabel};

std::mutex cache_mutex;
// A function-local static is built on first use, so it does not depend on the initialisation order
// of other globals. The reference comes back without a lock: callers must hold cache_mutex for as
// long as they use it.
std::map<std::string, std::string>& cache() {
  static std::map<std::string, std::string> entries;
  return entries;
}
std::string cache_key(const std::string& account_id, const std::string& server_type) {
  return account_id + ":" + server_type;
}

// Reads key_label, so the caller must hold key_mutex. The key is the SHA-256 of identifier and
// label joined without a separator; its 32 bytes are just what AES-256 takes. A change to the
// label, the order or the hash makes stored texts unreadable.
DerivedKey derive(const std::optional<std::string>& machine_id) {
  DerivedKey out;
  std::string input;
  if (machine_id) {
    input = *machine_id;
  } else {
    logging::error(kTarget,
                   "[credential] 머신 식별자 읽기 실패 — 대체 키 사용. 저장된 자격증명 복호화가 실패할 수 있으며 "
                   "(모든 계정 재로그인 필요) 새 암호화 저장은 거부됨: machine id unavailable");
    input = std::string(kFallbackKeyText);
    out.fallback = true;
  }
  input += key_label;
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), out.key.data());
  // Wipes the key text before the buffer is freed; unlike a plain memset, this call is not
  // optimised away.
  OPENSSL_cleanse(input.data(), input.size());
  return out;
}

// The reference outlives the lock. That holds because the key is set once and then left alone;
// only reset_key_for_tests replaces it, so that must not run while another thread encrypts or
// decrypts.
const DerivedKey& key() {
  std::lock_guard lock(key_mutex);
  if (!derived_key) derived_key = derive(platform::machine_id());
  return *derived_key;
}

std::string openssl_error(const char* what) { return std::string(what) + " failed"; }

// Returns nonce, ciphertext and tag in one string, sized up front so that `body` stays valid. GCM
// ciphertext is as long as its plain text, so an empty text gives 28 bytes. A nonce must not be
// used twice under one key.
std::expected<std::string, std::string> gcm_encrypt(const DerivedKey& k, std::string_view nonce,
                                                    std::string_view plain) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return std::unexpected(openssl_error("cipher context"));
  std::string out(nonce);
  out.resize(nonce.size() + plain.size() + kTagLen);
  auto* body = reinterpret_cast<unsigned char*>(out.data() + nonce.size());
  int len = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded, because the length must be known before the nonce is read.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k.key.data(),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1)
    return std::unexpected(openssl_error("encrypt init"));
  if (!plain.empty() && EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                                          static_cast<int>(plain.size())) != 1)
    return std::unexpected(openssl_error("encrypt"));
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), body + len, &tail) != 1) return std::unexpected(openssl_error("encrypt final"));
  // The tag can be fetched only after the final call; it goes directly behind the ciphertext.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, body + plain.size()) != 1)
    return std::unexpected(openssl_error("tag"));
  return out;
}

// `sealed` is ciphertext followed by the tag.
std::expected<std::string, std::string> gcm_decrypt(const DerivedKey& k, std::string_view nonce,
                                                    std::string_view sealed) {
  // Also keeps the subtraction below from wrapping around on short input.
  if (sealed.size() < kTagLen) return std::unexpected(std::string("aead::Error"));
  const auto body_len = sealed.size() - kTagLen;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return std::unexpected(openssl_error("cipher context"));
  std::string out(body_len, '\0');
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k.key.data(),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1)
    return std::unexpected(openssl_error("decrypt init"));
  if (body_len > 0 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(sealed.data()), static_cast<int>(body_len)) != 1)
    return std::unexpected(std::string("aead::Error"));
  std::string tag(sealed.substr(body_len));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1)
    return std::unexpected(std::string("aead::Error"));
  int tail = 0;
  // The tag is checked here. Until this call succeeds the bytes in `out` are unauthenticated, so a
  // failure drops them and returns only an error.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &tail) != 1)
    return std::unexpected(std::string("aead::Error"));
  return out;
}

// Strict check: the lead byte gives the number of continuation bytes, and the decoded code point
// must then be in range, not a surrogate and not written longer than needed.
bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The last byte needed is at i + extra. For E2 82 AC at i = 0 that is 2, below the size 3; cut
    // to two bytes, 2 >= 2 refuses it.
    if (i + extra >= s.size()) return false;
    for (std::size_t j = 1; j <= extra; ++j) {
      const auto cc = static_cast<unsigned char>(s[i + j]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Indexed by `extra`, the smallest code point that needs that length. C1 81 decodes to 0x41,
    // below 0x80, so this overlong "A" is refused.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// The first 12 bytes of the label's SHA-256, the same on every call. Changing the label would make
// texts of the earlier form unreadable.
std::string legacy_nonce() {
  std::array<unsigned char, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(kLegacyNonceLabel.data()), kLegacyNonceLabel.size(), digest.data());
  return std::string(reinterpret_cast<const char*>(digest.data()), kNonceLen);
}

CredentialError storage(std::string message) { return {CredentialError::Kind::Storage, std::move(message)}; }
CredentialError decryption(std::string message) { return {CredentialError::Kind::Decryption, std::move(message)}; }

}  // namespace

std::string CredentialError::display() const {
  switch (kind) {
    case Kind::Encryption: return "Encryption error: " + message;
    case Kind::Decryption: return "Decryption error: " + message;
    case Kind::Storage: return "Storage error: " + message;
  }
  // Reached only if `kind` holds a value outside the enumerators.
  return message;
}

void set_key_label(std::string label) {
  std::lock_guard lock(key_mutex);
  key_label = std::move(label);
}

// An empty variable counts as unset and leaves the default label in place.
void configure_from_environment() {
  if (const char* label = std::getenv("BRIMLET_CREDENTIAL_KEY_LABEL"); label && *label) set_key_label(label);
}

// Each call draws a new random nonce, so the same text encrypts to a different result every time
// and stored values cannot be compared for equality.
CredentialResult<std::string> encrypt(std::string_view plain) {
  const auto& k = key();
  if (k.fallback) {
    logging::error(kTarget, "[credential] 대체 키 활성 상태 — 새 자격증명 암호화 거부 (모든 기기 공통 키로 저장될 위험)");
    return std::unexpected(CredentialError{CredentialError::Kind::Encryption, "error.account.credential_key_unavailable"});
  }
  std::string nonce(kNonceLen, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), kNonceLen) != 1)
    return std::unexpected(CredentialError{CredentialError::Kind::Encryption, "random source failed"});
  auto sealed = gcm_encrypt(k, nonce, plain);
  if (!sealed) return std::unexpected(CredentialError{CredentialError::Kind::Encryption, sealed.error()});
  return db::encryption::encode_base64(*sealed, true);
}

// Nothing in a stored value marks its form, so both are tried and the tag tells which one fits.
// When both fail, the error returned is that of the earlier form.
CredentialResult<std::string> decrypt(std::string_view stored) {
  const auto& k = key();
  auto raw = db::encryption::decode_base64_strict(stored);
  if (!raw) return std::unexpected(decryption(raw.error()));
  std::string_view bytes(*raw);
  // 28 bytes, a 12-byte nonce and a 16-byte tag, is the shortest current form. An earlier-form
  // text of 5 characters has 21 bytes and skips this attempt; one of 20 characters has 36, fails
  // the tag here and is then opened below.
  if (bytes.size() > 27) {
    auto plain = gcm_decrypt(k, bytes.substr(0, kNonceLen), bytes.substr(kNonceLen));
    if (plain && is_utf8(*plain)) return std::move(*plain);
  }
  // The earlier form stores no nonce, so the whole input is ciphertext and tag.
  auto plain = gcm_decrypt(k, legacy_nonce(), bytes);
  if (!plain) return std::unexpected(decryption(plain.error()));
  if (!is_utf8(*plain)) return std::unexpected(decryption("invalid utf-8 sequence"));
  return std::move(*plain);
}

// Accepts values stored before encryption as well: what does not look like ciphertext is returned
// unchanged. "token.abc" has a dot, which base64 lacks, so it comes back as it is.
CredentialResult<std::string> decrypt_or_legacy(std::string_view stored) {
  auto plain = decrypt(stored);
  if (plain) return plain;
  auto raw = db::encryption::decode_base64_strict(stored);
  // Input that decodes to at least 28 bytes has the shape of ciphertext, so the decryption error
  // is returned instead of the text itself.
  if (raw && raw->size() >= kNonceLen + kTagLen) {
    logging::error(kTarget,
                   "[credential] 암호문 형태인데 복호화 실패 — 암호문을 토큰으로 전송하지 않고 중단 (머신 식별자가 "
                   "바뀌었을 수 있음): {}",
                   plain.error().display());
    return plain;
  }
  return std::string(stored);
}

// Changes only the cache, replacing an existing entry; store_password_db is the one that also
// writes the table.
void store_password(const std::string& account_id, const std::string& server_type, std::string plain) {
  std::lock_guard lock(cache_mutex);
  cache()[cache_key(account_id, server_type)] = std::move(plain);
}

// Drops only the cached copy. The table row stays, so a later get_password_db can load it again.
void remove_password(const std::string& account_id, const std::string& server_type) {
  std::lock_guard lock(cache_mutex);
  cache().erase(cache_key(account_id, server_type));
}

bool is_cached(const std::string& account_id, const std::string& server_type) {
  std::lock_guard lock(cache_mutex);
  return cache().contains(cache_key(account_id, server_type));
}

asio::awaitable<CredentialResult<std::string>> get_password_db(db::pool::PoolHandle pool, std::string account_id,
                                                              std::string server_type) {
  {
    // The block ends the lock before the first await; holding a mutex across a suspension could
    // block other threads or unlock it on the wrong one.
    std::lock_guard lock(cache_mutex);
    if (auto it = cache().find(cache_key(account_id, server_type)); it != cache().end()) co_return it->second;
  }
  std::optional<std::string> encrypted;
  {
    // The row's text is copied out so that statement and connection end with this block, before
    // the decryption. The statement is declared later and is therefore destroyed first, while its
    // connection still exists.
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(storage(conn.error().text()));
    auto stmt = conn->get().prepare("SELECT encrypted FROM credentials WHERE account_id = ? AND server_type = ?");
    if (!stmt) co_return std::unexpected(storage(stmt.error().text()));
    stmt->bind_all(account_id, server_type);
    auto row = stmt->step();
    if (!row) co_return std::unexpected(storage(row.error().text()));
    if (*row) encrypted = stmt->column_text(0);
  }
  // A missing row is reported with kind Storage, which tells it apart from a row that does not
  // decrypt.
  if (!encrypted) {
    logging::warn(kTarget, "[credential] 자격증명 행 없음 account_id={} server_type={}", account_id, server_type);
    co_return std::unexpected(storage("error.account.credential_decrypt_failed"));
  }
  auto plain = decrypt(*encrypted);
  if (!plain) {
    logging::warn(kTarget, "[credential] 복호화 실패 account_id={} server_type={} (머신 식별자가 바뀌었을 수 있음)",
                  account_id, server_type);
    co_return std::unexpected(plain.error());
  }
  store_password(account_id, server_type, *plain);
  co_return std::move(*plain);
}

asio::awaitable<CredentialResult<void>> store_password_db(db::pool::PoolHandle pool, std::string account_id,
                                                         std::string server_type, std::string plain) {
  // Encrypting first means that a refused or failed encryption takes no connection and leaves
  // table and cache as they were.
  auto sealed = encrypt(plain);
  if (!sealed) co_return std::unexpected(sealed.error());
  const auto now = config::rfc3339::now_utc();
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(storage(conn.error().text()));
    // The last two values serve the update branch, hence `*sealed` and `now` appear again. On a
    // conflict the row keeps its id and created_at. The statement needs a unique index over
    // account_id and server_type.
    auto written = db::execute(conn->get(),
                               "INSERT INTO credentials (id, account_id, server_type, encrypted, created_at, updated_at) "
                               "VALUES (?, ?, ?, ?, ?, ?) "
                               "ON CONFLICT(account_id, server_type) DO UPDATE SET encrypted = ?, updated_at = ?",
                               new_uuid_v4(), account_id, server_type, *sealed, now, now, *sealed, now);
    if (!written) co_return std::unexpected(storage(written.error().text()));
  }
  // Runs only after the write succeeded, so a failed write leaves the earlier cached password in
  // use.
  store_password(account_id, server_type, std::move(plain));
  co_return CredentialResult<void>{};
}

// The decrypt hook reduces the typed error to its display text, and the store hook fills the cache
// without writing to the table.
void fill_bootstrap_hooks(db::bootstrap::Hooks& hooks) {
  hooks.decrypt_credential = [](const std::string& encrypted) -> std::expected<std::string, std::string> {
    auto plain = decrypt(encrypted);
    if (!plain) return std::unexpected(plain.error().display());
    return std::move(*plain);
  };
  hooks.store_credential = [](const std::string& account_id, const std::string& server_type, std::string plain) {
    store_password(account_id, server_type, std::move(plain));
  };
}

namespace testing {
// Replaces the key at once but leaves the cache alone; a test that expects a real decryption must
// clear the cache too.
void reset_key_for_tests(const std::optional<std::string>& machine_id) {
  std::lock_guard lock(key_mutex);
  derived_key = derive(machine_id);
}
void clear_cache_for_tests() {
  std::lock_guard lock(cache_mutex);
  cache().clear();
}
}  // namespace testing

}  // namespace brimlet::account::credential
