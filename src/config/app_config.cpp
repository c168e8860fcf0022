/*
 * Reads, checks and writes the application's JSON settings, kept as a primary file and a backup
 * with the same content. Reading gives each file a state of missing, unreadable, unparsable or
 * parsed, and the active settings come from the primary, then the backup, then defaults. Saving
 * serializes once and writes the primary before the backup, and its errors tell which file failed
 * and whether the rename had happened. The field readers and serialize must agree on key names, or
 * a saved value is lost on the next read.
 */
#include "config/app_config.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fstream>
#include <limits>
#include <set>
#include <system_error>

#include "config/files.h"
#include "json_input/json_input.h"

namespace brimlet::config {
namespace {

using Json = nlohmann::json;

// A reading failure with the reader's category; the position is resolved from a byte offset.
struct ReadError {
  std::string category;
  std::size_t offset = 0;
};

std::string position_text(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Returns how many leading bytes are valid UTF-8. A result equal to the size means the whole text
// is valid; a smaller one is the start of the first bad sequence.
std::size_t valid_utf8_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's top bits give the sequence length: 0xC3 shifted right by 5 is 6, so two
    // bytes. A stray continuation byte such as 0x80 matches no pattern and gives 0.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > s.size()) return i;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return i;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Rejects code points written with more bytes than needed, surrogates and values above
    // 0x10FFFF. The bytes C0 AF decode to 0x2F, which is below 0x80 and so too small for two
    // bytes.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return i;
    i += len;
  }
  return i;
}

// Where a repeated key shows up again, for the error position.
std::size_t second_key_offset(std::string_view text, const std::string& key) {
  // Searches the raw text, since the parsed document no longer has positions. For {"a":1,"a":2}
  // and the key a, the finds are at 1 and 7, and 7 is returned. One find gives that place, none
  // gives 0.
  std::string quoted = "\"" + key + "\"";
  auto first = text.find(quoted);
  if (first == std::string_view::npos) return 0;
  auto second = text.find(quoted, first + quoted.size());
  return second == std::string_view::npos ? first : second;
}

// Accepts whole numbers from 0 to 4294967295 and leaves the output alone on failure. The unsigned
// test comes first because the library's integer test is true for unsigned values too. A number
// such as 3.0 is stored as a float and refused.
bool read_u32(const Json& v, std::uint32_t& out) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0 || n > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
  }
  return false;
}

// Null clears the value and a string sets it; any other type fails the read.
bool read_opt_text(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// Unknown keys are skipped and absent ones keep the value already in the output, so documents with
// more or fewer keys still load. A known key of the wrong type fails the whole read.
bool read_encryption(const Json& v, DbEncryptionConfig& out) {
  if (!v.is_object()) return false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == "enabled") {
      if (!it->is_boolean()) return false;
      out.enabled = it->get<bool>();
    } else if (it.key() == "cipher_version") {
      if (!read_u32(*it, out.cipher_version)) return false;
    } else if (it.key() == "kdf_salt") {
      if (!read_opt_text(*it, out.kdf_salt)) return false;
    }
  }
  return true;
}

bool read_retired(const Json& v, RetiredProfile& out) {
  if (!v.is_object()) return false;
  bool has_retired_at = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == "data_dir") {
      if (!read_opt_text(*it, out.data_dir)) return false;
    } else if (it.key() == "kdf_salt") {
      if (!read_opt_text(*it, out.kdf_salt)) return false;
    } else if (it.key() == "retired_at") {
      if (!it->is_string()) return false;
      out.retired_at = it->get<std::string>();
      has_retired_at = true;
    }
  }
  // A retired profile must have retired_at; data_dir and kdf_salt may be absent or null.
  return has_retired_at;
}

// Fills the output as it goes, so after a failure it may be half written. ConfigFile::parse
// therefore reads into a local object and keeps it only on success.
bool read_document(const Json& v, AppConfig& out) {
  if (!v.is_object()) return false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const auto& key = it.key();
    if (key == "version") {
      if (!read_u32(*it, out.version)) return false;
    } else if (key == "db_encryption") {
      if (!read_encryption(*it, out.db_encryption)) return false;
    } else if (key == "dev_mode") {
      if (!it->is_boolean()) return false;
      out.dev_mode = it->get<bool>();
    } else if (key == "data_dir") {
      if (!read_opt_text(*it, out.data_dir)) return false;
    } else if (key == "retired_profiles") {
      if (!it->is_array()) return false;
      for (const auto& item : *it) {
        RetiredProfile profile;
        // One bad entry fails the document instead of being dropped, so a later save cannot
        // silently lose a profile.
        if (!read_retired(item, profile)) return false;
        out.retired_profiles.push_back(std::move(profile));
      }
    }
  }
  return true;
}

Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

const char* side_name(ConfigSide side) { return side == ConfigSide::Primary ? "Primary" : "Backup"; }
const char* stage_name(SaveStage stage) {
  return stage == SaveStage::before_rename ? "before_rename" : "after_rename_sync";
}

std::string SaveError::text() const {
  return std::string("config save ") + side_name(side) + " " + stage_name(stage) + ": " + message;
}

// The error is either a SaveError, which brings its own text, or a plain message that gets a
// prefix here.
std::string PreserveError::text() const {
  if (auto save = std::get_if<SaveError>(&error)) return save->text();
  return "config preserve: " + std::get<std::string>(error);
}

// Tells whether the new content reached the primary file despite the error. write_both tries the
// backup only once the primary has been renamed, so a backup error at either stage counts. A
// primary error counts only after the rename, and a plain message never does.
bool PreserveError::committed() const {
  auto save = std::get_if<SaveError>(&error);
  if (!save) return false;
  return save->side == ConfigSide::Backup || save->stage == SaveStage::after_rename_sync;
}

std::filesystem::path AppConfig::primary_path(const std::filesystem::path& dir) { return dir / "app_config.json"; }
std::filesystem::path AppConfig::backup_path(const std::filesystem::path& dir) { return dir / "app_config.json.bak"; }

// The ordered JSON type keeps keys in the order they are set here, so equal settings give equal
// bytes. Unset optional texts are written as null, which read_opt_text turns back into unset.
std::expected<std::string, std::string> AppConfig::serialize() const {
  try {
    nlohmann::ordered_json doc;
    doc["version"] = version;
    nlohmann::ordered_json enc;
    enc["enabled"] = db_encryption.enabled;
    enc["cipher_version"] = db_encryption.cipher_version;
    enc["kdf_salt"] = opt_text(db_encryption.kdf_salt);
    doc["db_encryption"] = std::move(enc);
    doc["dev_mode"] = dev_mode;
    doc["data_dir"] = opt_text(data_dir);
    auto retired = nlohmann::ordered_json::array();
    for (const auto& p : retired_profiles) {
      nlohmann::ordered_json item;
      item["data_dir"] = opt_text(p.data_dir);
      item["kdf_salt"] = opt_text(p.kdf_salt);
      item["retired_at"] = p.retired_at;
      retired.push_back(std::move(item));
    }
    doc["retired_profiles"] = std::move(retired);
    std::string out;
    out.reserve(128);
    // The dump throws when a string is not valid UTF-8; the handler below turns that into an error
    // before any file is touched.
    out = doc.dump(2);
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("error.config.serialize_failed: ") + e.what());
  }
}

std::expected<void, SaveError> AppConfig::write_both(const AppConfig& document, const std::filesystem::path& dir) {
  auto bytes = document.serialize();
  if (!bytes) return std::unexpected(SaveError{SaveStage::before_rename, ConfigSide::Primary, bytes.error()});
  auto primary = write_atomic(primary_path(dir), *bytes);
  // The primary still has its old content, so stopping here leaves both files as they were and
  // still matching.
  if (!primary && primary.error().stage == SaveStage::before_rename) {
    return std::unexpected(SaveError{SaveStage::before_rename, ConfigSide::Primary, primary.error().message});
  }
  // Also reached when the primary was renamed but its sync failed. It already has the new content
  // by then, so the backup is written as well to match it.
  auto backup = write_atomic(backup_path(dir), *bytes);
  // The primary's sync failure is reported ahead of any backup error, so if both fail only the
  // first is returned.
  if (!primary) return std::unexpected(SaveError{SaveStage::after_rename_sync, ConfigSide::Primary, primary.error().message});
  if (!backup) return std::unexpected(SaveError{backup.error().stage, ConfigSide::Backup, backup.error().message});
  return {};
}

// Checks run in a fixed order: encoding, nesting depth, syntax, repeated keys, then field types.
// The state starts as parse_failed, so an early return only has to fill in the detail, and config
// stays unset.
ConfigFile ConfigFile::parse(std::string_view bytes) {
  ConfigFile out;
  out.state = State::parse_failed;
  auto valid = valid_utf8_prefix(bytes);
  if (valid != bytes.size()) {
    out.parse_detail = "invalid utf-8 at byte " + std::to_string(valid);
    return out;
  }
  // Depth is measured on the raw text, so an overly nested document is refused before the parser
  // starts on it.
  if (json_input::nests_deeper_than(bytes)) {
    out.parse_detail = "Syntax: " + json_input::too_deep_text();
    return out;
  }
  // Keys may not repeat within one object; the reader itself keeps the last one silently.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  // Keeps one set of seen keys per open object, the innermost last. {"a":{"a":1}} passes because
  // the inner object has its own set, while {"a":1,"a":2} is noted at the second insert. Returning
  // true keeps each value and lets parsing go on, so only the first repeat is remembered.
  auto guard = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second && !duplicate) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default: break;
    }
    return true;
  };
  Json doc;
  try {
    doc = Json::parse(bytes.begin(), bytes.end(), guard);
  } catch (const Json::parse_error& e) {
    std::string what = e.what();
    // The library has no separate exception for input that ends early, so its message text decides
    // between Eof and Syntax.
    bool eof = what.find("unexpected end of input") != std::string::npos;
    // The library counts bytes from 1, while position_text expects an offset from 0: byte 5
    // becomes offset 4. Zero stays zero so that the subtraction cannot wrap.
    auto offset = e.byte > 0 ? e.byte - 1 : 0;
    out.parse_detail = std::string(eof ? "Eof" : "Syntax") + position_text(bytes, offset);
    return out;
  } catch (const std::exception&) {
    out.parse_detail = "Data" + position_text(bytes, bytes.size());
    return out;
  }
  // Looked at only after a complete parse, so a syntax error later in the text is reported in
  // place of the repeated key.
  if (duplicate) {
    out.parse_detail = "Data" + position_text(bytes, second_key_offset(bytes, *duplicate));
    return out;
  }
  AppConfig config;
  bool ok = false;
  try {
    ok = read_document(doc, config);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    // The field readers do not say where they failed, so the end of the text is given as the
    // position.
    out.parse_detail = "Data" + position_text(bytes, bytes.size());
    return out;
  }
  // The one place where the state becomes parsed, set together with the config that goes with it.
  out.state = State::parsed;
  out.config = std::move(config);
  return out;
}

// Separates a file that does not exist from one that cannot be opened. Content that was read goes
// to parse, which sets the final state.
ConfigFile ConfigFile::read(const std::filesystem::path& path) {
  ConfigFile out;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, because the exists call below may change errno.
    int err = errno;
    std::error_code ec;
    // Missing needs a definite answer. If the existence check itself fails, for example on a
    // directory that may not be searched, the result is read_failed.
    if (!std::filesystem::exists(path, ec) && !ec) {
      out.state = State::missing;
      return out;
    }
    out.state = State::read_failed;
    // EIO takes the place of a zero errno, so a failed read does not carry the code for success.
    out.read_errno = err ? err : EIO;
    return out;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    out.state = State::read_failed;
    out.read_errno = EIO;
    return out;
  }
  return parse(bytes);
}

const char* ConfigFile::state_name() const {
  switch (state) {
    case State::missing: return "missing";
    case State::read_failed: return "read_failed";
    case State::parse_failed: return "parse_failed";
    case State::parsed: return "parsed";
  }
  return "missing";
}

// A short reason for the two failure states: the error kind for a read failure, the category and
// position for a parse failure. Missing and parsed files give an empty string.
std::string ConfigFile::detail() const {
  if (state == State::read_failed) return io_kind_name(read_errno);
  if (state == State::parse_failed) return parse_detail;
  return {};
}

// Joins the system's message and its number, so ENOENT ends in "(os error 2)". It is meaningful
// only in the read_failed state, where read_errno is set.
std::string ConfigFile::read_error_text() const {
  return std::generic_category().message(read_errno) + " (os error " + std::to_string(read_errno) + ")";
}

// Both files are read even when the primary is fine, so a caller can inspect the state of each.
ConfigCandidates ConfigCandidates::read(const std::filesystem::path& dir) {
  return ConfigCandidates{ConfigFile::read(AppConfig::primary_path(dir)), ConfigFile::read(AppConfig::backup_path(dir))};
}

// The primary wins whenever it is valid, even if the backup differs. Defaults are returned when
// neither is valid, and the result does not show which case applied, so check the candidates
// before saving over them.
AppConfig ConfigCandidates::active_or_default() const {
  if (primary.valid()) return *primary.config;
  if (backup.valid()) return *backup.config;
  return AppConfig{};
}

// Gives an errno value a fixed name that does not depend on the system's language. EACCES and
// EPERM share one name, and codes not listed become "Other".
std::string io_kind_name(int err) {
  switch (err) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case ENOSPC: return "StorageFull";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case EROFS: return "ReadOnlyFilesystem";
    case EINTR: return "Interrupted";
    default: return "Other";
  }
}

}  // namespace brimlet::config
