/*
 * Archives a batch of messages in two phases. The first only reads: it finds each message's source
 * folder and account kind and sorts it into a Gmail or an IMAP group. The second writes group by
 * group: Gmail groups drop their memberships and queue a label removal in one transaction, IMAP
 * groups go through the common move. A failed group doesn't stop the others. Recounts, change
 * events and queue kicks are gathered in sets and run once at the end.
 */
#include "commands/mail/archive.h"

#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "account/sync_profile.h"
#include "commands/mail/lookups.h"
#include "commands/mail/move.h"
#include "logging/log.h"
#include "mail/storage/bodies.h"
#include "mail/storage/folders.h"
#include "mail/storage/gmail.h"

namespace brimlet::commands::mail {

namespace storage = ::brimlet::mail::storage;
namespace op_queue = ::brimlet::mail::op_queue;
using error::IpcError;

namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail::archive";

// What one committed group hands back: the ids really archived, the folders whose counts need
// refreshing, and the number of queued operations.
struct GmailGroupDone {
  std::vector<std::string> archived;
  std::set<std::string> touched;
  std::size_t ops = 0;
};

// One transaction: the inbox and category memberships go and "INBOX" removal is queued, or nothing happens.
asio::awaitable<std::expected<GmailGroupDone, std::string>> archive_gmail_group_in_tx(
    const OrganiseContext& ctx, const std::string& account_id, const std::string& folder_id,
    const std::vector<op_queue::GmailLabelItem>& items) {
  // Every early return below leaves before commit(), so removals already made for earlier items of
  // the group don't stay without their queued label change.
  auto tx = co_await db::pool::begin_immediate(ctx.pool);
  if (!tx) co_return std::unexpected(tx.error().text());
  GmailGroupDone done;
  std::vector<op_queue::GmailLabelItem> kept;
  for (const auto& item : items) {
    auto removed = storage::archive_message_bridges_gmail_in_tx(tx->conn(), item.message_id);
    if (!removed) co_return std::unexpected(removed.error());
    // Nothing was removed, so there is nothing to tell the server either: the item is left out of
    // the queue and out of `archived`, and the rest of the group goes on.
    if (removed->empty()) {
      logging::warn(kTarget, "[archive_messages] 제거할 bridge 없음(이미 보관됨?) msg={}", item.message_id);
      continue;
    }
    done.touched.insert(removed->begin(), removed->end());
    kept.push_back(item);
  }
  const std::vector<std::string> add, remove{"INBOX"};
  // Queued in the same transaction as the local removal, so the store can't show a message as
  // archived while the server change is lost. Only `kept` is passed, not the full list.
  auto written = enqueue_gmail_batch_labels_in_tx(tx->conn(), account_id, folder_id, kept, add, remove, std::nullopt);
  if (!written) co_return std::unexpected(written.error());
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(committed.error().text());
  // The ids are moved out only now, after the queue has read them and the commit has succeeded.
  for (auto& item : kept) done.archived.push_back(std::move(item.message_id));
  done.ops = *written;
  co_return done;
}
}  // namespace

asio::awaitable<std::expected<ArchiveOutcome, IpcError>> archive_messages_internal(
    const OrganiseContext& ctx, std::vector<std::string> ids, std::optional<std::vector<std::string>> sources) {
  logging::debug(kTarget, "[IPC archive_messages] count={} source_folder_ids={}", ids.size(),
                 sources ? "Some(" + std::to_string(sources->size()) + ")" : std::string("None"));
  ArchiveOutcome out;
  if (ids.empty()) co_return out;
  // Sources are matched to ids by position, so lists of different length can't be paired. With 3
  // ids and 2 sources the whole list is dropped, and each message falls back to the folder in its
  // own metadata.
  if (sources && sources->size() != ids.size()) {
    logging::warn(kTarget, "[archive_messages] source_folder_ids 길이 불일치({} != {}) — 무시, 대표 bridge 사용",
                  sources->size(), ids.size());
    sources.reset();
  }
  // Both caches live for this call and save a lookup per message of the same account. Only
  // successful lookups are stored, so after a failure the account's next message tries again. A
  // missing archive folder is a successful answer and is remembered as an empty optional.
  std::map<std::string, bool> gmail_cache;
  std::map<std::string, std::optional<std::string>> archive_cache;
  // Keyed by account and source folder, one transaction per key: two messages from folder A and
  // one from folder B of the same account make two groups, and a failure in B leaves A archived.
  std::map<std::pair<std::string, std::string>, std::vector<op_queue::GmailLabelItem>> gmail_groups;
  // Keyed by account and archive folder. The value holds two parallel lists, message ids and their
  // source folders, which must grow together because the move pairs them by position.
  std::map<std::pair<std::string, std::string>, std::pair<std::vector<std::string>, std::vector<std::string>>>
      imap_groups;
  std::set<std::string> recount, notify, kick_gmail;

  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    auto message = co_await storage::get_message_metadata(ctx.pool, id);
    // A message that can't be placed is logged and skipped in this loop; it ends up neither in
    // `archived` nor in `failed`.
    if (!message) {
      logging::warn(kTarget, "[archive_messages] 메시지 조회 실패 msg={} err={}", id, message.error().display());
      continue;
    }
    std::optional<std::string> requested;
    if (sources) requested = (*sources)[i];
    auto source = co_await resolve_source_folder(ctx.pool, id, requested, message->folder_id);
    // Unlike the skips around it, a database failure here ends the whole call. No group has been
    // written yet at this point, so nothing is left half done.
    if (!source)
      co_return std::unexpected(IpcError::from_database_failure(source.error()));
    if (!*source) {
      logging::warn(kTarget, "[archive_messages] source bridge 없음 msg={} requested={}", id,
                    requested ? "Some(" + *requested + ")" : std::string("None"));
      continue;
    }
    const std::string& account = message->account_id;
    auto provider = gmail_cache.find(account);
    if (provider == gmail_cache.end()) {
      auto is_gmail = co_await account::manager::try_is_gmail_account(ctx.pool, account);
      if (!is_gmail) {
        logging::warn(kTarget, "[archive_messages] provider 조회 실패 — 건너뜀 msg={} err={}", id, is_gmail.error().text());
        continue;
      }
      provider = gmail_cache.emplace(account, *is_gmail).first;
    }
    // Gmail messages take their own path and never need an archive folder; the label change needs
    // the remote id, so a message without one is skipped.
    if (provider->second) {
      auto remote = co_await gmail_remote_id(ctx.pool, id);
      if (!remote) {
        logging::warn(kTarget, "[archive_messages] Gmail remote_id 조회 실패 — 건너뜀 msg={} err={}", id, remote.error());
        continue;
      }
      if (!*remote) {
        logging::warn(kTarget, "[archive_messages] Gmail remote_id 없음 — 건너뜀 msg={}", id);
        continue;
      }
      gmail_groups[{account, **source}].push_back({id, **remote});
      continue;
    }
    auto archive = archive_cache.find(account);
    if (archive == archive_cache.end()) {
      auto found = co_await storage::get_folder_id_by_type(ctx.pool, account, "archive");
      if (!found) {
        logging::warn(kTarget, "[archive_messages] 보관 폴더 조회 실패 account={} err={}", account, found.error());
        continue;
      }
      archive = archive_cache.emplace(account, std::move(*found)).first;
    }
    if (!archive->second) {
      logging::warn(kTarget, "[archive_messages] 보관 폴더 없음 — 건너뜀 account={} msg={}", account, id);
      continue;
    }
    // The source is already the archive folder, so a move would go from a folder to itself.
    if (*archive->second == **source) {
      logging::debug(kTarget, "[archive_messages] 이미 보관 폴더에 있음 — 건너뜀 msg={}", id);
      continue;
    }
    auto& group = imap_groups[{account, *archive->second}];
    group.first.push_back(id);
    group.second.push_back(**source);
  }

  for (const auto& group : gmail_groups) {
    const std::string& account = group.first.first;
    const std::string& folder = group.first.second;
    auto done = co_await archive_gmail_group_in_tx(ctx, account, folder, group.second);
    if (!done) {
      // The group was rolled back as a whole, so all of its messages count as failed, including
      // those whose removal had worked before the error.
      out.failed += static_cast<std::uint32_t>(group.second.size());
      logging::warn(kTarget, "[archive_messages] Gmail 보관 실패 — 그룹 롤백 size={} folder={} err={}",
                    group.second.size(), folder, done.error());
      continue;
    }
    if (!done->archived.empty()) notify.insert(account);
    recount.insert(done->touched.begin(), done->touched.end());
    // The account's queue is kicked only when this group really put something in it.
    if (done->ops > 0) {
      kick_gmail.insert(account);
      logging::info(kTarget, "[archive_messages] Gmail INBOX 라벨 제거 큐 archived={} ops={} account={} folder={}",
                    done->archived.size(), done->ops, account, folder);
    }
    out.archived.insert(out.archived.end(), done->archived.begin(), done->archived.end());
  }
  for (const auto& group : imap_groups) {
    const std::string& account = group.first.first;
    const std::string& archive_folder = group.first.second;
    const std::size_t size = group.second.first.size();
    // One call moves the whole group, and `size` was taken from the id list for the counts and log
    // lines. A failure of the call itself counts every message of the group as failed.
    auto moved = co_await move_messages_internal(ctx, group.second.first, archive_folder, group.second.second, true);
    if (!moved) {
      out.failed += static_cast<std::uint32_t>(size);
      logging::warn(kTarget, "[archive_messages] 보관 일괄 이동 실패 account={} folder={} size={} err={}", account,
                    archive_folder, size, moved.error().display());
      continue;
    }
    std::size_t count = 0;
    for (const auto& result : moved->results) {
      // The error is looked at first, then the status. A result with neither an error nor the
      // status `moved` raises no count, so `requested` in the log can exceed moved and failed
      // together.
      if (result.error) ++out.failed;
      else if (result.outcome && result.outcome->status == MoveStatus::moved) {
        out.archived.push_back(result.message_id);
        ++count;
      }
    }
    recount.insert(moved->touched_folder_ids.begin(), moved->touched_folder_ids.end());
    notify.insert(moved->account_id);
    logging::info(kTarget, "[archive_messages] IMAP 보관 일괄 이동 requested={} moved={} account={} folder={}", size,
                  count, account, archive_folder);
  }

  // Counts are refreshed before the events go out, so a listener that reloads on the event doesn't
  // read the old ones. The sets remove repeats: an account with three groups gets one event.
  co_await recount_folders(ctx.pool, recount, "archive_messages");
  for (const auto& account : notify) emit_mail_changed(ctx, account, nlohmann::json::object());
  KickAccounts kicks;
  // Only Gmail accounts are collected for this kick; IMAP groups were handed over to the move call
  // entirely.
  for (const auto& account : kick_gmail) kicks[account] = true;
  kick_all(ctx, kicks);
  logging::info(kTarget, "[archive_messages] {} archived / {} failed", out.archived.size(), out.failed);
  co_return out;
}

}  // namespace brimlet::commands::mail
