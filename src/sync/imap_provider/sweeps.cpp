/*
 * Runs one backfill batch over rows that are already stored: it fetches a little header data for
 * their UIDs and writes what was derived back to the store. Both batches look up the folder, check
 * out a session selected under the stored UIDVALIDITY, FETCH, give the session back and only then
 * write, with the folder lock held from before the FETCH until the coroutine ends. The preview
 * batch takes that lock first; the priority batch tests it, lets go during the checkout and takes
 * it again. A taken lock gives a busy outcome, not an error.
 */
#include "sync/imap_provider/sweeps.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "logging/log.h"
#include "mail/imap_client/header_fetch.h"
#include "mail/imap_pool/imap_pool.h"
#include "mail/storage/folders.h"
#include "mail/storage/priority_backfill.h"
#include "mime_parser/mail/parser.h"
#include "sync/imap_provider/headers.h"
#include "sync/imap_provider/older.h"
#include "sync/imap_provider/priority_limits.h"
#include "sync/imap_provider/reconcile.h"
#include "sync/imap_provider/sessions.h"
#include "sync/imap_provider/uid_sets.h"
#include "sync/locks.h"

namespace brimlet::sync::imap_provider {
namespace {

constexpr std::string_view kPreviewTarget = "brimlet_desktop_lib::sync::imap_provider::preview";
constexpr std::string_view kPriorityTarget = "brimlet_desktop_lib::sync::imap_provider::priority_sweep";

using mail::storage::AttachmentMark;
using mail::storage::SweepTargets;

// The fields are positional: fetched, has_more, busy, zero_updates. Here zero_updates is set, so
// this outcome differs from a busy one, which leaves it false.
SweepOutcome nothing_to_do() { return SweepOutcome{0, true, false, true}; }
SweepOutcome lock_busy() { return SweepOutcome{0, true, true, false}; }

// The folder as stored, when it is the account's.
asio::awaitable<std::expected<mail::storage::Folder, SyncError>> account_folder(db::pool::PoolHandle pool,
                                                                                const std::string& account_id,
                                                                                const std::string& folder_id) {
  auto loaded = co_await mail::storage::get_folder(std::move(pool), folder_id);
  if (!loaded) co_return std::unexpected(SyncError::storage(loaded.error()));
  // A folder of another account gets the same answer as a missing one, so no sweep can touch rows
  // outside the account it was started for.
  if (!*loaded || (*loaded)->account_id != account_id)
    co_return std::unexpected(SyncError::storage("error.sync.folder_not_found: " + folder_id));
  co_return std::move(**loaded);
}

std::vector<std::int64_t> uids_of(const SweepTargets& targets) {
  std::vector<std::int64_t> uids;
  uids.reserve(targets.size());
  // One UID per target, in target order and with repeats kept; sorting and removing duplicates is
  // left to uid_sequence_set.
  for (const auto& [id, uid] : targets) uids.push_back(uid);
  return uids;
}

// Message id by UID; the first target wins when a UID repeats.
std::map<std::int64_t, std::string> ids_by_uid(const SweepTargets& targets) {
  std::map<std::int64_t, std::string> out;
  for (const auto& [id, uid] : targets) out.emplace(uid, id);
  return out;
}

// Turns one fetched message into the row update for message_id. Only the header and the text
// prefix are parsed, so the result is an estimate wherever the body structure is missing.
mail::storage::DerivedMetadataUpdate derived_update(std::string message_id, const mail::imap_client::ImapMessage& m) {
  const auto derived = mime_parser::mail::derive_from_header_and_text(m.header, m.text_prefix);
  mail::storage::DerivedMetadataUpdate update;
  update.message_id = std::move(message_id);
  // A message without a derivable preview gets an empty string, not an absent value.
  update.preview = derived.preview.value_or("");
  // The body structure, when the server gave one, knows better than the start of the text.
  if (m.list_meta) {
    // The structure's invitation type wins; the type derived from the text fills in only when the
    // structure names none.
    update.invite_type = m.list_meta->invite_type ? m.list_meta->invite_type : derived.invite_type;
    update.attachments = m.list_meta->has_attachments ? AttachmentMark::Has : AttachmentMark::None;
  } else {
    // Without a body structure the attachment mark has three states: no derived value stays
    // Unknown, while a derived true or false becomes Has or None.
    update.invite_type = derived.invite_type;
    update.attachments = !derived.has_attachments ? AttachmentMark::Unknown
                         : *derived.has_attachments ? AttachmentMark::Has
                                                    : AttachmentMark::None;
  }
  return update;
}

}  // namespace

namespace preview {

asio::awaitable<std::expected<SweepOutcome, SyncError>> sweep_previews(std::string account_id,
                                                                       db::pool::PoolHandle pool,
                                                                       std::string folder_id, SweepTargets targets,
                                                                       rt::CancellationToken token) {
  if (targets.empty()) co_return nothing_to_do();
  // The guard lives to the end of the coroutine, so the FETCH and the store update below both run
  // under the folder lock.
  auto held = locks::folder_sync_lock(account_id, folder_id)->try_lock();
  if (!held) {
    logging::debug(kPreviewTarget, "[PreviewSweep] folder={} lock 미획득 — skip", folder_id);
    co_return lock_busy();
  }
  // The targets are moved in and only the returned rows go on; from here kept replaces targets,
  // which must not be read again.
  auto kept = co_await mail::storage::retain_bridged_targets(pool, folder_id, std::move(targets));
  if (!kept) co_return std::unexpected(SyncError::storage(kept.error()));
  if (kept->empty()) co_return nothing_to_do();
  auto folder = co_await account_folder(pool, account_id, folder_id);
  if (!folder) co_return std::unexpected(folder.error());

  const auto uids = uids_of(*kept);
  const auto uid_set = uid_sequence_set(uids);
  // kept is not empty at this point, so both iterators can be dereferenced. The two values are
  // only logged.
  const auto [low, high] = std::minmax_element(uids.begin(), uids.end());
  logging::info(kPreviewTarget, "[PreviewSweep] folder={} targets={} uid_set={}..{}", folder->name, kept->size(), *low,
                *high);

  // The checkout fails when the server's UIDVALIDITY differs from the stored one, so the stored
  // UIDs still name the same messages in the FETCH below.
  auto checked = co_await checkout_selected(pool, account_id, *folder);
  if (!checked) co_return std::unexpected(checked.error());
  auto& session = checked->first;
  const std::optional<rt::CancellationToken> opt_token = token;
  auto fetched = co_await headers::fetch_headers_with_recovery(pool, account_id, folder_id, uid_set, "preview_sweep",
                                                               opt_token, session, headers::HeaderFetchMode::Standard);
  // Decided before the session is moved into release. A failed fetch or a poisoned session must
  // not be handed to the next user as reusable.
  const bool reusable = fetched.has_value() && !session.poisoned();
  mail::imap_pool::release(std::move(session), account_id, reusable);
  if (!fetched) co_return std::unexpected(headers::recovery_sync_error(fetched.error()));

  const auto ids = ids_by_uid(*kept);
  std::vector<mail::storage::DerivedMetadataUpdate> updates;
  for (const auto& message : *fetched) {
    // Messages are matched by UID and not by position, so an answer that is out of order or lacks
    // some UIDs still updates the right rows. A target without an answer gets no update.
    auto it = ids.find(message.uid);
    if (it != ids.end()) updates.push_back(derived_update(it->second, message));
  }
  mail::storage::DerivedSweepCounts counts;
  if (!updates.empty()) {
    auto applied = co_await mail::storage::apply_derived_sweep(pool, std::move(updates));
    if (!applied) co_return std::unexpected(SyncError::storage(applied.error()));
    counts = *applied;
  }
  logging::info(kPreviewTarget,
                "[PreviewSweep] folder={} previews={} marked_empty={} invites={} attachments_changed={} probed={}",
                folder->name, counts.previews, counts.marked_empty, counts.invites, counts.attachments_changed,
                counts.probed);
  // The first value sums changes, not messages: 3 previews, 1 invitation and 2 attachment changes
  // give 6. zero_updates looks at the probe count alone, so a batch that probed rows but changed
  // nothing still counts as progress.
  co_return SweepOutcome{counts.previews + counts.invites + counts.attachments_changed, true, false,
                         counts.probed == 0};
}

}  // namespace preview

namespace priority_sweep {

asio::awaitable<std::expected<SweepOutcome, SyncError>> sweep_priorities(std::string account_id,
                                                                         db::pool::PoolHandle pool,
                                                                         std::string folder_id, SweepTargets targets,
                                                                         rt::CancellationToken token) {
  (void)token;  // two header fields of at most 500 messages: one short FETCH, nothing to cut short
  // Unlike the preview sweep, this one leaves zero_updates false on every path that returns an
  // outcome.
  if (targets.empty()) co_return SweepOutcome{0, true, false, false};
  const auto lock = locks::folder_sync_lock(account_id, folder_id);
  {
    // A first look, so that a busy folder costs no session.
    auto look = lock->try_lock();
    if (!look) {
      logging::debug(kPriorityTarget, "[PrioritySweep] folder={} lock 미획득 — skip", folder_id);
      co_return lock_busy();
    }
  }
  // The guard of the first look ended with its block, so the folder is free again during the
  // lookup and the checkout, and another synchronisation may run in between.
  auto folder = co_await account_folder(pool, account_id, folder_id);
  if (!folder) co_return std::unexpected(folder.error());
  auto checked = co_await checkout_selected(pool, account_id, *folder);
  if (!checked) co_return std::unexpected(checked.error());
  // References into checked, which therefore has to stay alive while the session is in use.
  auto& [session, server_validity] = *checked;
  auto held = co_await older::acquire_folder_lock(std::nullopt, lock);
  if (!held) {
    // Nothing was sent on the session since its checkout, so it goes back as reusable.
    mail::imap_pool::release(std::move(session), account_id, true);
    logging::debug(kPriorityTarget, "[PrioritySweep] folder={} lock 미획득 — skip", folder_id);
    co_return lock_busy();
  }
  // The checkout compared UIDVALIDITY before the lock was held. The value is compared again under
  // the lock, because the stored one may have changed meanwhile and the target UIDs would then
  // name other messages.
  auto same = co_await reconcile::abort_fetch_on_uidvalidity_change(server_validity, pool, folder_id, folder->name);
  if (!same) {
    mail::imap_pool::release(std::move(session), account_id, true);
    co_return std::unexpected(same.error());
  }

  const auto uid_set = preview::uid_sequence_set(uids_of(targets));
  std::vector<std::string> fields{"Importance", "X-Priority"};  // named: no braced temporary in a co_await
  auto fetched = co_await mail::imap_client::fetch_header_fields(session, uid_set, std::move(fields));
  const bool reusable = fetched.has_value() && !session.poisoned();
  mail::imap_pool::release(std::move(session), account_id, reusable);

  std::vector<mail::storage::ExaminedEntry> examined;
  examined.reserve(targets.size());
  // Built from the targets and not from the answer, so a row whose UID the server did not return
  // is also recorded as examined.
  for (const auto& [id, uid] : targets) examined.push_back({id, uid});

  if (!fetched) {
    // A failed FETCH is noted and returned while the folder's limit is above 1, with no row
    // marked. At limit 1 the rows are recorded as examined without a priority, so one message that
    // keeps failing does not hold up the others. The error is returned in both cases.
    const auto limit = priority_batch_limit(folder_id);
    if (limit > 1) {
      (void)note_fetch_failed(folder_id);
      co_return std::unexpected(SyncError::protocol(fetched.error()));
    }
    logging::warn(kPriorityTarget,
                  "[PrioritySweep] folder={} uid={} 상한 1 FETCH 도 실패 — 이 행은 우선순위 확인을 포기한다: {}",
                  folder->name, targets.front().second, fetched.error());
    auto gave_up = co_await mail::storage::apply_priority_backfill(pool, folder_id, {}, std::move(examined));
    if (!gave_up) co_return std::unexpected(SyncError::storage(gave_up.error()));
    co_return std::unexpected(SyncError::protocol(fetched.error()));
  }

  note_fetch_succeeded(folder_id);
  const auto ids = ids_by_uid(targets);
  std::vector<mail::storage::PriorityUpdate> updates;
  for (const auto& record : *fetched) {
    auto it = ids.find(record.uid);
    if (it == ids.end()) continue;
    auto priority = mime_parser::mail::parse_header(record.bytes).priority;
    // Any other value, or none, makes no update; such a row is still covered by examined.
    if (priority && (*priority == "high" || *priority == "low"))
      updates.push_back({it->second, static_cast<std::int64_t>(record.uid), std::move(priority)});
  }
  // Counted here because updates is moved into the next call.
  const auto high_low = updates.size();
  auto changed = co_await mail::storage::apply_priority_backfill(pool, folder_id, std::move(updates), std::move(examined));
  if (!changed) co_return std::unexpected(SyncError::storage(changed.error()));
  logging::info(kPriorityTarget, "[PrioritySweep] folder={} targets={} fetched={} high_low={} updated={}", folder->name,
                targets.size(), fetched->size(), high_low, *changed);
  co_return SweepOutcome{*changed, true, false, false};
}

}  // namespace priority_sweep

}  // namespace brimlet::sync::imap_provider
