/*
 * Decides whether a requested path may be used, and returns its resolved form rather than the text
 * passed in. The outer function finds the attachments folder, locks the process-wide allowlist and
 * applies the rule: first the folder test, then an exact lookup among the paths handed over. An
 * error is returned only when both fail.
 */
#include "mail/eml_viewer/path_rule.h"

#include <fmt/core.h>
#include <openssl/evp.h>

#include <array>

#include "data_root/data_root.h"
#include "logging/log.h"
#include "mime_parser/decoders/utf8.h"

namespace brimlet::mail::eml_viewer {
namespace {

namespace fs = std::filesystem;
using error::IpcError;
constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::eml_viewer";

// Whole components are compared, not characters: under the root /d/att, /d/att/a.eml matches while
// /d/att2/a.eml does not.
bool starts_with_components(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// canonical follows symbolic links and removes "..", so a link in the folder is judged by its
// target. It needs an existing path; a missing one gives nothing.
std::optional<fs::path> resolved(std::string_view path) {
  std::error_code ec;
  fs::path out = fs::canonical(fs::path(path), ec);
  if (ec) return std::nullopt;
  return out;
}

}  // namespace

// Takes the mutex itself, so a thread that holds lock() must not call it. The path has to be
// resolved already, because lookups compare it with a canonical one.
void EmlAllowlist::add(const fs::path& resolved_path) {
  std::lock_guard guard(mutex_);
  paths_.insert(resolved_path);
}

// Does not lock: the caller already holds the mutex, which is not recursive.
bool EmlAllowlist::contains_locked(const fs::path& resolved_path) const { return paths_.contains(resolved_path); }

void EmlAllowlist::clear_for_tests() {
  std::lock_guard guard(mutex_);
  paths_.clear();
}

EmlAllowlist& external_eml_allowlist() {
  static EmlAllowlist list;
  return list;
}

std::string eml_viewer_key(const fs::path& resolved_path) {
  const std::string text = mime_parser::utf8::lossy(resolved_path.native());
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  std::string hex;
  // Eight of the 32 digest bytes, two digits each, make the 16 characters.
  for (std::size_t i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::expected<std::optional<fs::path>, IpcError> attachments_root_dir() {
  const auto data = data_root::get();
  if (!data) {
    return std::unexpected(
        IpcError::internal_with_detail(std::string(kAttachmentFailed), "error.internal: data root not initialized"));
  }
  std::error_code ec;
  fs::path root = fs::canonical(*data / "attachments", ec);
  // A missing folder is no error, so files that were handed over can still be accepted.
  if (ec == std::errc::no_such_file_or_directory) return std::optional<fs::path>();
  if (ec) return std::unexpected(IpcError::internal_with_detail(std::string(kAttachmentFailed), ec.message()));
  return std::optional<fs::path>(std::move(root));
}

std::expected<fs::path, IpcError> ensure_path_allowed(const std::optional<fs::path>& root,
                                                      const EmlAllowlist& allowlist, std::string_view path) {
  // Kept until the allowlist has been asked too. It stays a validation error unless a root exists
  // and the path does not resolve.
  IpcError pending = IpcError::validation(std::string(kAttachmentFailed));
  if (root) {
    const auto inside = resolved(path);
    if (!inside) {
      pending = IpcError::not_found(std::string(kAttachmentFailed));
    } else if (starts_with_components(*inside, *root)) {
      const std::string name = inside->filename().native();
      if (!(mime_parser::utf8::is_valid(name) && name.starts_with('-'))) return *inside;
    } else {
      logging::warn(kTarget, "[eml_viewer] refused, a path outside the attachments folder was requested");
    }
  }
  // Resolved here again because the folder test is skipped without a root. Only the exact path
  // counts: a listed directory does not admit its files.
  const auto again = resolved(path);
  if (again && allowlist.contains_locked(*again)) return *again;
  return std::unexpected(std::move(pending));
}

std::expected<fs::path, IpcError> ensure_path_under_attachments(std::string_view path) {
  auto root = attachments_root_dir();
  if (!root) return std::unexpected(root.error());
  auto& list = external_eml_allowlist();
  // Stays locked until the rule has returned, as contains_locked requires.
  auto guard = list.lock();
  return ensure_path_allowed(*root, list, path);
}

}  // namespace brimlet::mail::eml_viewer
