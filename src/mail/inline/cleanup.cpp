/*
 * Deletes attachment folders and inline files that the database no longer accounts for, along two
 * paths: after a deletion, for the ids it names, and in a sweep over the folders found on disk.
 * Both ask attachment_dir_referenced before removing a folder, since a row of another message may
 * point into it. Queries run on pooled connections, while disk work is handed to blocking tasks. A
 * failed query keeps the files in question, because a leftover can be collected later but a
 * deleted file is lost.
 */
#include "mail/inline/cleanup.h"

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <system_error>

#include "data_root/data_root.h"
#include "logging/log.h"
#include "mail/inline/disk.h"
#include "mail/inline/file_names.h"
#include "mail/storage/bridges.h"
#include "mime_parser/decoders/utf8.h"
#include "rt/blocking.h"
#include "rt/task.h"

namespace brimlet::mail::inline_images {
namespace {

constexpr std::string_view kMailTarget = "brimlet_desktop_lib::mail";
constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::inline";

enum class Kind { directory, regular, other };

struct Entry {
  std::filesystem::path path;
  std::string name;
  Kind kind = Kind::other;
  bool old_enough = false;  // modified at least the minimum age ago, and not in the future
};

// Metadata without following links; none when it cannot be read.
std::optional<Entry> inspect(const std::filesystem::path& path, std::chrono::seconds minimum_age) {
  struct stat st {};
  // lstat reports a symbolic link as itself, so a link becomes Kind::other and both callers pass
  // it over.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  Entry e{path, path.filename().string()};
  e.kind = S_ISDIR(st.st_mode) ? Kind::directory : S_ISREG(st.st_mode) ? Kind::regular : Kind::other;
  const auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                              std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  const auto now = std::chrono::system_clock::now();
  // With a minimum of 600 seconds, a change 600 seconds ago qualifies and one 599 seconds ago does
  // not.
  e.old_enough = modified <= now && now - modified >= minimum_age;
  return e;
}

// The candidate folders of the attachments root: plain names other than the two owned by other features, old
// enough, real directories. Listing stops at the first failure to read an entry.
std::vector<Entry> candidate_folders(const std::filesystem::path& root, std::chrono::seconds minimum_age) {
  std::vector<Entry> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!is_plain_folder_name(name) || name == "eml" || name == "scheduled") continue;
    auto entry = inspect(it->path(), minimum_age);
    if (!entry || !entry->old_enough || entry->kind != Kind::directory) continue;
    out.push_back(std::move(*entry));
  }
  return out;
}

// Also true when the folder was already gone, because remove_all does not treat that as an error.
bool remove_tree(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return !ec;
}

// Splits on both separators, so "C:\mail\inline\a.png" and "/mail/inline/a.png" both give "a.png".
// Text without a separator comes back whole.
std::string last_component(std::string_view path) {
  const auto at = path.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

}  // namespace

asio::awaitable<bool> attachment_dir_referenced(db::pool::PoolHandle pool, std::string message_id) {
  // The closing separator keeps apart ids that share a beginning: for m1 the text is
  // /attachments/m1/, which does not occur in /attachments/m10/x.png. instr compares literally, so
  // no character of the id acts as a wildcard.
  const std::string forward = "/attachments/" + message_id + "/";
  const std::string backward = "\\attachments\\" + message_id + "\\";
  auto conn = co_await pool->acquire();
  if (!conn) {
    logging::warn(kMailTarget, "[mail] 첨부 디렉토리 참조 조회 실패 — 정리 보류 msg={}: {}", message_id,
                  conn.error().text());
    co_return true;
  }
  auto found = db::query_bool(conn->get(),
                              "SELECT 1 FROM attachments WHERE local_path IS NOT NULL AND (instr(local_path, ?) > 0 OR "
                              "instr(local_path, ?) > 0) LIMIT 1",
                              forward, backward);
  if (!found) {
    logging::warn(kMailTarget, "[mail] 첨부 디렉토리 참조 조회 실패 — 정리 보류 msg={}: {}", message_id,
                  found.error().text());
    co_return true;
  }
  co_return *found;
}

void install_attachment_dir_remover(db::pool::PoolHandle pool) {
  storage::set_attachment_dir_remover([pool](const std::vector<std::string>& ids) {
    // The coroutine takes its ids by value, so the detached task can outlive the vector passed to
    // this callback.
    rt::spawn_detached(remove_message_attachment_dirs(pool, ids), "attachment folder removal");
  });
}

asio::awaitable<void> remove_message_attachment_dirs(db::pool::PoolHandle pool, std::vector<std::string> ids) {
  auto root = data_root::get();
  if (!root) co_return;
  co_await remove_message_attachment_dirs_in(std::move(pool), *root, std::move(ids));
}

asio::awaitable<void> remove_message_attachment_dirs_in(db::pool::PoolHandle pool, std::filesystem::path data_root,
                                                        std::vector<std::string> ids) {
  for (const auto& id : ids) {
    // The id becomes a path component below, so anything but a plain folder name must not reach
    // the join and the recursive removal.
    if (!is_plain_folder_name(id)) {
      logging::warn(kMailTarget, "[mail] 첨부 디스크 정리 스킵 — 비정상 message_id");
      continue;
    }
    const std::filesystem::path dir = attachments_root(data_root) / id;
    auto probe = [dir] {
      std::error_code ec;
      const bool exists = std::filesystem::exists(dir, ec);
      // A failed look counts as present, so the folder still goes on to the reference check and
      // the removal, where an error gets logged.
      return exists || ec;
    };
    const bool present = co_await rt::spawn_blocking(std::move(probe));
    if (!present) continue;
    const bool referenced = co_await attachment_dir_referenced(pool, id);
    if (referenced) {
      logging::info(kMailTarget, "[mail] 첨부 디스크 정리 보류 — 다른 메시지가 참조 중 msg={}", id);
      continue;
    }
    auto remove = [dir] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      return ec;
    };
    const std::error_code failed = co_await rt::spawn_blocking(std::move(remove));
    // A folder that vanished in the meantime is the wanted outcome, so it causes no warning.
    if (failed && failed != std::errc::no_such_file_or_directory)
      logging::warn(kMailTarget, "[mail] 첨부 디스크 정리 실패 msg={}: {}", id, failed.message());
  }
}

asio::awaitable<void> startup_attachment_sweep(db::pool::PoolHandle pool) {
  auto root = data_root::get();
  if (!root) co_return;
  co_await cleanup_orphan_attachment_dirs_in(std::move(pool), *root, kSweepMinimumAge);
}

// Each folder name is taken as a message id. If the message exists, its inline subfolder is
// thinned out; if not, the whole folder goes unless a row still points into it. A failing messages
// query ends the sweep, because without its answer an orphan cannot be told from a folder in use.
asio::awaitable<void> cleanup_orphan_attachment_dirs_in(db::pool::PoolHandle pool, std::filesystem::path data_root,
                                                        std::chrono::seconds minimum_age) {
  auto list = [root = attachments_root(data_root), minimum_age] { return candidate_folders(root, minimum_age); };
  const std::vector<Entry> folders = co_await rt::spawn_blocking(std::move(list));
  std::uint64_t removed_folders = 0, removed_files = 0;
  // Shared with the blocking work, which may outlive this frame when the sweep is cancelled.
  std::shared_ptr<std::unordered_set<std::string>> linked;
  // Keeps a failed path query from being repeated for each remaining folder; the removal of
  // orphans carries on without it.
  bool linked_failed = false;
  for (const Entry& folder : folders) {
    std::optional<bool> exists;
    {
      // The enclosing block ends this handle's life before attachment_dir_referenced acquires a
      // connection of its own and before the disk work is awaited.
      auto conn = co_await pool->acquire();
      if (!conn) {
        logging::warn(kTarget, "[inline] 첨부 디렉토리 정리 — messages 조회 실패(중단): {}", conn.error().text());
        co_return;
      }
      auto found = db::query_bool(conn->get(), "SELECT 1 FROM messages WHERE id = ?", folder.name);
      if (!found) {
        logging::warn(kTarget, "[inline] 첨부 디렉토리 정리 — messages 조회 실패(중단): {}", found.error().text());
        co_return;
      }
      exists = *found;
      // The linked names are read once, at the first folder whose message exists, and cover the
      // whole table. A sweep that meets just orphans never runs this query.
      if (*exists && !linked && !linked_failed) {
        auto paths = db::query_texts(conn->get(),
                                     "SELECT local_path FROM attachments WHERE local_path IS NOT NULL AND local_path "
                                     "<> ''");
        if (!paths) {
          logging::warn(kTarget, "[inline] 인라인 파일 정리 — local_path 조회 실패(생략): {}", paths.error().text());
          linked_failed = true;
        } else {
          linked = std::make_shared<std::unordered_set<std::string>>();
          // Matching goes by file name alone, so it does not depend on how the stored path's root
          // is written. A name linked for one message also protects a file of that name in
          // another's folder.
          for (const auto& p : *paths) linked->insert(last_component(p));
        }
      }
    }
    if (*exists) {
      // Without the list, linked files would look unlinked, so the folder is left alone.
      if (!linked) continue;
      auto clean = [dir = folder.path / "inline", names = linked, minimum_age] {
        return remove_unlinked_inline_files(dir, *names, minimum_age);
      };
      removed_files += co_await rt::spawn_blocking(std::move(clean));
      continue;
    }
    const bool referenced = co_await attachment_dir_referenced(pool, folder.name);
    if (referenced) continue;
    auto remove = [dir = folder.path] { return remove_tree(dir); };
    const bool removed = co_await rt::spawn_blocking(std::move(remove));
    if (removed) ++removed_folders;
  }
  if (removed_folders > 0) logging::info(kTarget, "[inline] 고아 첨부 디렉토리 {}건 정리", removed_folders);
  if (removed_files > 0) logging::info(kTarget, "[inline] 미참조 인라인 파일 {}건 정리", removed_files);
}

std::uint64_t remove_unlinked_inline_files(const std::filesystem::path& folder,
                                           const std::unordered_set<std::string>& linked_names,
                                           std::chrono::seconds minimum_age) {
  std::uint64_t removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // The tests on the name come first, so metadata is read just for files that could still go.
    if (!mime_parser::utf8::is_valid(name) || !has_inline_file_shape(name)) continue;
    if (linked_names.contains(name)) continue;
    auto entry = inspect(it->path(), minimum_age);
    if (!entry || entry->kind != Kind::regular || !entry->old_enough) continue;
    std::error_code removed_ec;
    // remove returns false for a file already gone and on failure, so the count holds just the
    // files removed here.
    if (std::filesystem::remove(it->path(), removed_ec)) ++removed;
  }
  return removed;
}

}  // namespace brimlet::mail::inline_images
