/*
 * Derives the database key from the machine identifier and the stored salt, and makes that salt
 * for a new installation. ensure_encryption_config settles the salt first; derive_key then decodes
 * it, runs Argon2id and returns the result as a DbKey, which wipes its digits when it goes.
 */
#include "db/encryption.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>

#include "db/base64.h"
#include "logging/log.h"
#include "platform/machine_id.h"

namespace brimlet::db::encryption {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::db::encryption";

}  // namespace

DbKey& DbKey::operator=(const DbKey& other) {
  if (this != &other) {
    // Wiped before the assignment, which could otherwise free the old buffer with the digits still
    // in it.
    wipe();
    hex_ = other.hex_;
  }
  return *this;
}

DbKey& DbKey::operator=(DbKey&& other) noexcept {
  if (this != &other) {
    wipe();
    hex_ = std::move(other.hex_);
    other.wipe();
  }
  return *this;
}

void DbKey::wipe() noexcept {
  // clear() only resets the length, and a plain overwrite could be optimised away.
  if (!hex_.empty()) OPENSSL_cleanse(hex_.data(), hex_.size());
  hex_.clear();
}

std::expected<std::string, std::string> decode_base64_strict(std::string_view text) {
  std::string error;
  auto bytes = base64::decode_strict(text, error);
  if (!bytes) return std::unexpected(std::move(error));
  return std::move(*bytes);
}

std::string encode_base64(std::string_view bytes, bool padded) { return base64::encode(bytes, padded); }

std::string generate_salt() {
  std::array<unsigned char, 16> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    // The OS random source failing is not recoverable: a weak salt would weaken every key derived from it.
    std::abort();
  }
  std::string phc = encode_base64(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()), false);
  OPENSSL_cleanse(raw.data(), raw.size());
  // derive_key undoes only this outer encoding, so Argon2 gets the 22-character text as its salt,
  // not the 16 raw bytes.
  return encode_base64(phc, true);
}

std::expected<DbKey, KeyError> derive_key(std::string_view salt_text) {
  auto machine = platform::machine_id();
  if (!machine) return std::unexpected(KeyError{KeyError::Kind::MachineUid, "platform identifier unavailable"});
  auto salt = decode_base64_strict(salt_text);
  if (!salt) return std::unexpected(KeyError{KeyError::Kind::InvalidSalt, "base64 decode: " + salt.error()});
  if (salt->size() < 16) return std::unexpected(KeyError{KeyError::Kind::InvalidSalt, "salt < 16 bytes"});
  // The limit is on the encoded length: 48 bytes give 64 characters and pass, 49 give 66 and are
  // refused.
  if (encode_base64(*salt, false).size() > 64) {
    return std::unexpected(KeyError{KeyError::Kind::InvalidSalt, "salt encode: salt too long"});
  }
  std::array<unsigned char, 32> out{};
  // Two passes over 19456 KiB with one lane. Changing any of these values gives another key, and
  // existing databases would no longer open.
  int rc = argon2_hash(2, 19456, 1, machine->data(), machine->size(), salt->data(), salt->size(), out.data(), out.size(),
                       nullptr, 0, Argon2_id, ARGON2_VERSION_13);
  OPENSSL_cleanse(machine->data(), machine->size());
  OPENSSL_cleanse(salt->data(), salt->size());
  if (rc != ARGON2_OK) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(KeyError{KeyError::Kind::Kdf, std::string("argon2 hash: ") + argon2_error_message(rc)});
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(64, '0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    // High half first: the byte 0xa7 becomes "a7".
    hex[2 * i] = kHex[out[i] >> 4];
    hex[2 * i + 1] = kHex[out[i] & 0x0f];
  }
  OPENSSL_cleanse(out.data(), out.size());
  DbKey key(std::move(hex));
  return key;
}

std::expected<void, std::string> ensure_encryption_config(config::DbEncryptionConfig& settings, bool database_exists) {
  settings.enabled = true;
  if (settings.kdf_salt) return {};
  // A new salt would give a key that cannot open the existing database, so this stops instead.
  if (database_exists) return std::unexpected(std::string("error.database.encryption_failed: 기존 DB가 있으나 kdf_salt가 없음"));
  settings.kdf_salt = generate_salt();
  logging::info(kTarget, "DB 암호화용 salt 자동 생성");
  return {};
}

}  // namespace brimlet::db::encryption
