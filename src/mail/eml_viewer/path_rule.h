#pragma once
// The one rule every .eml viewer command applies to the path the page names: the file lies inside the
// attachments folder (resolved, compared by components), or it was handed to the program from outside during
// this run. A name beginning with "-" inside the folder is refused unless it was handed over, so it never reaches
// an opener as an option.
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "error/ipc_error.h"

namespace brimlet::mail::eml_viewer {

inline constexpr std::string_view kAttachmentFailed = "error.mail.eml_viewer_attachment_failed";

// Resolved paths of outside .eml files; only grows during a run.
class EmlAllowlist {
 public:
  void add(const std::filesystem::path& resolved);
  bool contains_locked(const std::filesystem::path& resolved) const;
  // Held by the rule while it resolves and looks up, and by a copy until it finished.
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mutex_); }
  void clear_for_tests();

 private:
  mutable std::mutex mutex_;
  std::set<std::filesystem::path> paths_;
};

EmlAllowlist& external_eml_allowlist();

// First 16 lower-case hex digits of SHA-256 over the path's bytes read as UTF-8 (invalid sequences replaced).
std::string eml_viewer_key(const std::filesystem::path& resolved);

// The resolved attachments folder; nothing when it does not exist; INTERNAL when there is no data root or it
// cannot be resolved for another reason.
std::expected<std::optional<std::filesystem::path>, error::IpcError> attachments_root_dir();

// The rule itself; the caller holds the allowlist lock.
std::expected<std::filesystem::path, error::IpcError> ensure_path_allowed(
    const std::optional<std::filesystem::path>& root, const EmlAllowlist& allowlist, std::string_view path);

// Root, lock, rule.
std::expected<std::filesystem::path, error::IpcError> ensure_path_under_attachments(std::string_view path);

}  // namespace brimlet::mail::eml_viewer
