/*
 * Decides which local files may be attached or handed out. A path is first resolved through its
 * links to a regular file, and the result is accepted if it lies below the attachments folder,
 * matches a path stored in the database, or is approved by the installed grant. Both entry points
 * apply these three rules but differ in order and outcome: check_attachment_paths stops at the
 * first refused entry with an error, while allowed_attachment_file answers with the resolved path
 * or nothing. The grant is process-wide state behind a mutex; the rest is worked out anew on each
 * call.
 */
#include "mail/compose/path_guard.h"

#include <mutex>
#include <system_error>

#include "data_root/data_root.h"
#include "logging/log.h"

namespace brimlet::mail::compose {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::compose";
constexpr std::string_view kKey = "error.mail.attachment_failed";

std::mutex& grant_mutex() {
  static std::mutex m;
  return m;
}
// Touch the slot only with grant_mutex held, as both users here do.
AttachmentGrant& grant_slot() {
  static AttachmentGrant grant;
  return grant;
}

bool granted(const std::string& account_id, const fs::path& resolved) {
  AttachmentGrant grant;
  {
    // The grant is copied under the lock and called after it is released, so a slow callback does
    // not hold up others, and one that installs a new grant does not deadlock on this
    // non-recursive mutex.
    std::lock_guard lock(grant_mutex());
    grant = grant_slot();
  }
  return grant && grant(account_id, resolved);
}

// True when `path` is `root` itself or lies below it (both already resolved).
bool lies_under(const fs::path& path, const fs::path& root) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    // Whole components are compared, not characters, so "/data/attachments-old" does not pass for
    // "/data/attachments": the third component differs.
    if (p == path.end() || *p != *r) return false;
  }
  return p != path.end();
}

// Having no root is not an error for the callers: they skip the folder rule and go on to the
// stored paths and the grant.
std::optional<fs::path> resolved_root(const std::optional<fs::path>& given) {
  std::optional<fs::path> root = given;
  if (!root) {
    auto data = data_root::get();
    if (!data) return std::nullopt;
    root = *data / "attachments";
  }
  std::error_code ec;
  // The weak form also accepts a folder that does not exist yet, where canonical would fail. Links
  // are resolved here as they are for the file, otherwise the two could not be compared by
  // component.
  auto canonical = fs::weakly_canonical(*root, ec);
  if (ec) return std::nullopt;
  return canonical;
}

}  // namespace

void install_attachment_grant(AttachmentGrant grant) {
  std::lock_guard lock(grant_mutex());
  grant_slot() = std::move(grant);
}

// `request` is held by reference across the co_await below, so the caller has to keep it alive
// until the coroutine finishes; the other arguments are owned copies.
asio::awaitable<std::expected<void, error::IpcError>> check_attachment_paths(
    db::pool::PoolHandle pool, std::string account_id, const ComposeRequest& request,
    std::optional<fs::path> attachments_root) {
  if (!request.attachments || request.attachments->empty()) co_return std::expected<void, error::IpcError>{};
  const auto root = resolved_root(attachments_root);
  std::vector<std::string> stored;
  // The query runs at most once per call, and not at all while every entry lies below the root.
  // The flag is needed because an empty `stored` may also mean that the account has no stored
  // paths.
  bool stored_loaded = false;
  for (const auto& entry : *request.attachments) {
    const std::string& shown = entry.filename.empty() ? entry.path : entry.filename;
    std::error_code ec;
    fs::path resolved = fs::canonical(fs::path(entry.path), ec);
    // A NUL would end the C path early and name another file than the one checked.
    const bool cut = entry.path.find('\0') != std::string::npos;
    // The first `ec` is the result of canonical and has to be tested before is_regular_file
    // overwrites it.
    if (cut || ec || entry.path.empty() || !fs::is_regular_file(resolved, ec) || ec) {
      logging::warn(kTarget, "[compose] attachment refused: not a regular file file={}", shown);
      co_return std::unexpected(error::IpcError::validation_with_detail(std::string(kKey), shown));
    }
    if (root && lies_under(resolved, *root)) continue;
    if (!stored_loaded) {
      auto conn = co_await pool->acquire();
      // Failing to reach the database refuses the message; the grant is not consulted in its
      // place.
      if (!conn) co_return std::unexpected(error::IpcError::validation_with_detail(std::string(kKey), conn.error().text()));
      auto paths = db::query_texts(conn->get(),
                                   "SELECT a.local_path FROM attachments a JOIN messages m ON m.id = a.message_id "
                                   "WHERE m.account_id = ? AND a.local_path IS NOT NULL",
                                   account_id);
      if (!paths) co_return std::unexpected(error::IpcError::validation_with_detail(std::string(kKey), paths.error().text()));
      stored = std::move(*paths);
      stored_loaded = true;
    }
    bool known = false;
    for (const auto& p : stored) {
      std::error_code sec;
      // Stored paths are resolved too, so two spellings of one file match. One that no longer
      // resolves is passed over, not treated as a failure.
      auto stored_resolved = fs::canonical(fs::path(p), sec);
      if (!sec && stored_resolved == resolved) {
        known = true;
        break;
      }
    }
    if (known || granted(account_id, resolved)) continue;
    logging::warn(kTarget, "[compose] attachment refused: path not allowed file={}", shown);
    co_return std::unexpected(error::IpcError::validation_with_detail(std::string(kKey), shown));
  }
  co_return std::expected<void, error::IpcError>{};
}

asio::awaitable<std::optional<fs::path>> allowed_attachment_file(db::pool::PoolHandle pool,
                                                                 std::optional<std::string> account_id,
                                                                 std::string path,
                                                                 std::optional<fs::path> attachments_root) {
  if (path.empty() || path.find('\0') != std::string::npos) co_return std::nullopt;
  std::error_code ec;
  fs::path resolved = fs::canonical(fs::path(path), ec);
  if (ec || !fs::is_regular_file(resolved, ec) || ec) co_return std::nullopt;
  const auto root = resolved_root(attachments_root);
  // The resolved path is returned, not the one passed in, so the caller can open what was checked
  // without following the links again.
  if (root && lies_under(resolved, *root)) co_return resolved;
  // Asked before the database here, so a granted file needs no connection.
  if (granted(account_id.value_or(std::string()), resolved)) co_return resolved;
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::nullopt;
  // Without an account, the stored paths of all accounts count.
  auto stored = account_id
                    ? db::query_texts(conn->get(),
                                      "SELECT a.local_path FROM attachments a JOIN messages m ON m.id = a.message_id "
                                      "WHERE m.account_id = ? AND a.local_path IS NOT NULL",
                                      *account_id)
                    : db::query_texts(conn->get(), "SELECT local_path FROM attachments WHERE local_path IS NOT NULL");
  if (!stored) co_return std::nullopt;
  for (const auto& p : *stored) {
    std::error_code sec;
    if (fs::canonical(fs::path(p), sec) == resolved && !sec) co_return resolved;
  }
  co_return std::nullopt;
}

}  // namespace brimlet::mail::compose
