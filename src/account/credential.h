#pragma once
// The one cipher for account secrets (AES-256-GCM under a key bound to this machine) and the password store with
// its process-wide cache of plain passwords, so that opening a connection costs a map lookup, not a decryption.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "db/pool.h"

namespace brimlet::db::bootstrap {
struct Hooks;
}

namespace brimlet::account::credential {

struct CredentialError {
  enum class Kind { Encryption, Decryption, Storage };
  Kind kind;
  std::string message;
  // "Encryption error: ...", "Decryption error: ...", "Storage error: ...".
  std::string display() const;
};

template <typename T>
using CredentialResult = std::expected<T, CredentialError>;

// The text mixed into the key after the machine identifier. It is a setting (BRIMLET_CREDENTIAL_KEY_LABEL, read
// once at start) so that no key material is fixed in code; the default keeps existing cipher texts readable.
inline constexpr std::string_view kDefaultKeyLabel = "tarnwick-consoles-k9q";
// Reads the setting; must run before the first cipher use (later calls do not change a derived key).
void configure_from_environment();
void set_key_label(std::string label);

CredentialResult<std::string> encrypt(std::string_view plain);
CredentialResult<std::string> decrypt(std::string_view stored);
CredentialResult<std::string> decrypt_or_legacy(std::string_view stored);

asio::awaitable<CredentialResult<std::string>> get_password_db(db::pool::PoolHandle pool, std::string account_id,
                                                              std::string server_type);
void store_password(const std::string& account_id, const std::string& server_type, std::string plain);
asio::awaitable<CredentialResult<void>> store_password_db(db::pool::PoolHandle pool, std::string account_id,
                                                         std::string server_type, std::string plain);
void remove_password(const std::string& account_id, const std::string& server_type);
// Lets the database bootstrap fill the cache from the `credentials` table at start.
void fill_bootstrap_hooks(db::bootstrap::Hooks& hooks);
// Whether the cache holds an entry (for tests and diagnostics; never hands out the value).
bool is_cached(const std::string& account_id, const std::string& server_type);

namespace testing {
// Derives the key again from the given identifier (none: the fallback); only tests switch machines.
void reset_key_for_tests(const std::optional<std::string>& machine_id);
void clear_cache_for_tests();
}  // namespace testing

}  // namespace brimlet::account::credential
