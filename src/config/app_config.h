#pragma once
// app_config.json: where the data lives and the salt its database key is derived from. Losing the salt makes the
// database unreadable, so the document is kept twice and every copy is replaced atomically.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brimlet::config {

struct DbEncryptionConfig {
  bool enabled = false;
  std::uint32_t cipher_version = 4;
  std::optional<std::string> kdf_salt;
  bool operator==(const DbEncryptionConfig&) const = default;
};

struct RetiredProfile {
  std::optional<std::string> data_dir;
  std::optional<std::string> kdf_salt;
  std::string retired_at;
  bool operator==(const RetiredProfile&) const = default;
  bool same_folder(const RetiredProfile& other) const { return data_dir == other.data_dir && kdf_salt == other.kdf_salt; }
};

enum class ConfigSide { Primary, Backup };
const char* side_name(ConfigSide side);

enum class SaveStage { before_rename, after_rename_sync };
const char* stage_name(SaveStage stage);

struct SaveError {
  SaveStage stage = SaveStage::before_rename;
  ConfigSide side = ConfigSide::Primary;
  std::string message;
  std::string text() const;
};

// A failed preserving save: a write failure of one copy, or a failure to preserve an unparsable copy.
struct PreserveError {
  std::variant<SaveError, std::string> error;
  std::string text() const;
  // Whether the primary copy on disk already holds the new document.
  bool committed() const;
};

struct WriteFailure {
  SaveStage stage = SaveStage::before_rename;
  std::string message;
};

struct AppConfig {
  std::uint32_t version = 1;
  DbEncryptionConfig db_encryption;
  bool dev_mode = false;
  std::optional<std::string> data_dir;
  std::vector<RetiredProfile> retired_profiles;

  bool operator==(const AppConfig&) const = default;
  AppConfig clone() const { return *this; }

  static std::filesystem::path primary_path(const std::filesystem::path& app_data_dir);
  static std::filesystem::path backup_path(const std::filesystem::path& app_data_dir);

  // The pretty two-space form, keys in document order, no newline after the last brace.
  std::expected<std::string, std::string> serialize() const;
  static std::expected<void, SaveError> write_both(const AppConfig& document, const std::filesystem::path& app_data_dir);
};

// The outcome of reading one copy.
struct ConfigFile {
  enum class State { missing, read_failed, parse_failed, parsed };
  State state = State::missing;
  int read_errno = 0;            // read_failed
  std::string parse_detail;      // parse_failed
  std::optional<AppConfig> config;  // parsed

  static ConfigFile read(const std::filesystem::path& path);
  static ConfigFile parse(std::string_view bytes);
  const char* state_name() const;
  std::string detail() const;
  std::string read_error_text() const;
  bool valid() const { return state == State::parsed; }
};

struct ConfigCandidates {
  ConfigFile primary;
  ConfigFile backup;
  static ConfigCandidates read(const std::filesystem::path& app_data_dir);
  const ConfigFile& side(ConfigSide s) const { return s == ConfigSide::Primary ? primary : backup; }
  // The primary when valid, else the backup when valid, else the default document.
  AppConfig active_or_default() const;
};

// The preserving save: merges the retired lists of both copies, keeps any unparsable copy under a .corrupt- name,
// then writes both copies. Returns the document as written.
std::expected<AppConfig, PreserveError> save_preserving(const AppConfig& config, const std::filesystem::path& app_data_dir,
                                                        const ConfigCandidates& candidates);

// The I/O error kind's name ("NotFound", "PermissionDenied", ...), as used in detail texts.
std::string io_kind_name(int err);

}  // namespace brimlet::config
