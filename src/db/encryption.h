#pragma once
// The database key: Argon2id over the machine's platform identifier and the per-installation salt kept in
// app_config.json. The key is stored nowhere and derived again at every start; its buffers are wiped after use.
#include <expected>
#include <string>
#include <string_view>

#include "config/app_config.h"

namespace brimlet::db::encryption {

struct KeyError {
  enum class Kind { MachineUid, InvalidSalt, Kdf };
  Kind kind;
  std::string message;
};

// 64 lower-case hexadecimal digits of the 32-byte key, wiped when destroyed. Never logged.
class DbKey {
 public:
  DbKey() = default;
  explicit DbKey(std::string hex) : hex_(std::move(hex)) {}
  DbKey(const DbKey& other) : hex_(other.hex_) {}
  DbKey(DbKey&& other) noexcept : hex_(std::move(other.hex_)) { other.wipe(); }
  DbKey& operator=(const DbKey& other);
  DbKey& operator=(DbKey&& other) noexcept;
  ~DbKey() { wipe(); }
  std::string_view hex() const noexcept { return hex_; }
  bool empty() const noexcept { return hex_.empty(); }

 private:
  void wipe() noexcept;
  std::string hex_;
};

// 16 random bytes in the unpadded base64 of the PHC string format (22 characters), that text again in padded
// standard base64: 32 characters ending in "==".
std::string generate_salt();

std::expected<DbKey, KeyError> derive_key(std::string_view salt_text);

// Marks encryption as in use and makes a salt for a new database; never replaces a salt.
std::expected<void, std::string> ensure_encryption_config(config::DbEncryptionConfig& settings, bool database_exists);

// Standard base64 with canonical "=" padding; the error text names the problem.
std::expected<std::string, std::string> decode_base64_strict(std::string_view text);
std::string encode_base64(std::string_view bytes, bool padded);

}  // namespace brimlet::db::encryption
