/*
 * Keeps the stored list of favourite folders in step with a folder's new path. The work runs from
 * account to scope, from scope to the stored list, then through path normalising and entry
 * renaming back to the store. Only when the list really changed are the windows told and a push
 * queued, in that order and after the write. An empty optional means "nothing to do" at each
 * stage, while an error means the database or a hook failed.
 */
#include "settings/favorite_paths.h"

#include <nlohmann/json.hpp>

#include "ascii/ascii.h"
#include "imap_parser/parser.h"
#include "logging/log.h"
#include "settings/events.h"
#include "settings/main_account.h"
#include "settings/sync_hooks.h"

namespace brimlet::settings::favorite_paths {
namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::settings::favorite_paths";
constexpr std::string_view kKey = "favoriteMailboxes";

}  // namespace

// An absent sub account id gives "email"; id "a1" gives "account:a1".
std::string FavoriteTarget::scope() const { return sub_account_id ? "account:" + *sub_account_id : "email"; }

// Splits the path at the server's delimiter and joins the pieces with "/". With delimiter ".",
// "inbox.Work" becomes "INBOX/Work". Any empty piece gives nullopt: "a..b", a leading or trailing
// delimiter, and the empty path itself, which splits into one empty piece.
std::optional<std::string> canonical_favorite_path(std::string_view path, std::string_view delimiter) {
  // An empty delimiter must be replaced before the loop: find would match it at once without
  // moving forward, and the loop would never end.
  std::string_view delim = delimiter.empty() ? std::string_view("/") : delimiter;
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    auto pos = path.find(delim, start);
    pieces.push_back(path.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + delim.size();
  }
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].empty()) return std::nullopt;
    if (i) out += '/';
    // IMAP treats the name INBOX as case-insensitive, but only at the top level, so
    // "Archive/inbox" keeps its spelling.
    out += (i == 0 && ascii::ieq(pieces[i], "INBOX")) ? std::string_view("INBOX") : pieces[i];
  }
  return out;
}

// Renames the folder itself and everything below it, keeping the order of the list. Moving "Work"
// to "Jobs" turns ["Work", "Work/2024", "Workshop"] into ["Jobs", "Jobs/2024", "Workshop"].
// Comparison is exact, so entries and both paths must already be in canonical form.
std::optional<std::vector<std::string>> rename_favorite_entries(const std::vector<std::string>& entries,
                                                                std::string_view old_path, std::string_view new_path) {
  if (old_path.empty() || new_path.empty() || old_path == new_path) return std::nullopt;
  // The slash keeps siblings that merely share the first letters, such as "Workshop", out of the
  // rename.
  const std::string prefix = std::string(old_path) + "/";
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    std::string next = entry;
    if (entry == old_path) next = std::string(new_path);
    else if (entry.starts_with(prefix)) next = std::string(new_path) + "/" + entry.substr(prefix.size());
    // A rename can land on a path that is already a favourite: ["Work", "Jobs"] becomes ["Jobs"],
    // and the first position wins.
    if (std::find(out.begin(), out.end(), next) == out.end()) out.push_back(std::move(next));
  }
  // Nullopt tells the caller to skip the write. Dropped duplicates count as a change even if no
  // entry was renamed.
  if (out.size() < entries.size() || out != entries) return out;
  return std::nullopt;
}

asio::awaitable<SettingsResult<std::optional<FavoriteTarget>>> favorite_target(db::pool::PoolHandle pool,
                                                                               std::string account_id) {
  auto main = co_await current_main(pool);
  if (!main) co_return std::unexpected(main.error());
  if (*main && **main == account_id) co_return std::optional<FavoriteTarget>(FavoriteTarget{});
  const auto& is_target = sync_hooks::current().is_sub_target;
  // With no hook installed only the main account has favourites to rewrite.
  if (!is_target) co_return std::optional<FavoriteTarget>{};
  auto target = co_await is_target(pool, account_id);
  if (!target) co_return std::unexpected(target.error());
  if (*target) co_return std::optional<FavoriteTarget>(FavoriteTarget{account_id});
  co_return std::optional<FavoriteTarget>{};
}

asio::awaitable<SettingsResult<std::optional<Rewritten>>> rewrite_in_db(db::pool::PoolHandle pool, std::string account_id,
                                                                        std::string old_path, std::string new_path,
                                                                        std::string delimiter) {
  using Out = std::optional<Rewritten>;
  auto target = co_await favorite_target(pool, account_id);
  if (!target) co_return std::unexpected(target.error());
  if (!*target) co_return Out{};
  SettingsRepo repo(pool);
  auto stored = co_await repo.get((*target)->scope(), std::string(kKey));
  if (!stored) co_return std::unexpected(stored.error());
  if (!*stored || !(*stored)->is_array()) co_return Out{};
  std::vector<std::string> entries;
  for (const auto& item : **stored) {
    // One entry that is not text leaves the whole list alone, since writing back only the text
    // entries would lose the others.
    if (!item.is_string()) co_return Out{};
    entries.push_back(item.get<std::string>());
  }
  // Folder paths arrive as the server names them (modified UTF-7); favourites hold decoded text.
  auto old_canonical = canonical_favorite_path(imap_parser::decode_utf7_imap(old_path), delimiter);
  auto new_canonical = canonical_favorite_path(imap_parser::decode_utf7_imap(new_path), delimiter);
  if (!old_canonical || !new_canonical) co_return Out{};
  auto renamed = rename_favorite_entries(entries, *old_canonical, *new_canonical);
  if (!renamed) co_return Out{};
  auto written = co_await repo.set((*target)->scope(), std::string(kKey), nlohmann::json(*renamed));
  if (!written) co_return std::unexpected(written.error());
  co_return Out(Rewritten{**target, std::move(*renamed)});
}

// Each failure is logged and swallowed here, since the folder has already changed its path.
asio::awaitable<void> rewrite_after_folder_path_change(db::pool::PoolHandle pool, platform::AppHandle app,
                                                       std::string account_id, std::string old_path,
                                                       std::string new_path, std::string delimiter) {
  auto result = co_await rewrite_in_db(pool, account_id, old_path, new_path, delimiter);
  if (!result) {
    logging::warn(kTarget, "[settings::favorite_paths] 즐겨찾기 경로 재작성 실패 (폴더 작업은 유지): account={} {} → {}: {}",
                  account_id, old_path, new_path, result.error().display());
    co_return;
  }
  if (!*result) co_return;
  const auto& rewritten = **result;
  logging::info(kTarget, "[settings::favorite_paths] 즐겨찾기 경로 재작성: account={} {} → {} ({} 항목)", account_id,
                old_path, new_path, rewritten.entries.size());
  // A failed broadcast does not stop the push below: the new list is already stored.
  if (auto sent = emit_settings_changed_checked(app, rewritten.target.scope(), std::string(kKey), SettingsOp::upsert); !sent)
    logging::warn(kTarget, "[settings::favorite_paths] emit 실패 — UI invalidate 안 됨: {}", sent.error());
  const auto& hooks = sync_hooks::current();
  // The target carries no id for the main account, so the id is looked up again; if that fails or
  // finds none, no push is queued.
  if (!rewritten.target.sub_account_id) {
    auto main = co_await current_main(pool);
    if (main && *main && hooks.queue_push_for_main) hooks.queue_push_for_main(**main, "favorite_paths");
  } else if (hooks.queue_sub_push) {
    hooks.queue_sub_push(*rewritten.target.sub_account_id, "favorite_paths", {std::string(kKey)});
  }
}

}  // namespace brimlet::settings::favorite_paths
