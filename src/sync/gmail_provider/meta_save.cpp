/*
 * Brings the local store in line with message metadata read from Gmail, one message at a time or
 * as a batch. Both ways first ask kept_locally: a message that maps to no folder is deleted
 * locally, the rest become rows through message_input and go to the store. The store may answer a
 * guarded save with no value, which means it was held back; the message is then noted in the
 * ledger and reported as held. Folder counts are not touched by the saves, so a caller runs
 * refresh_folder_counts once its saves are done.
 */
#include "sync/gmail_provider/meta_save.h"

#include <fmt/ranges.h>

#include "config/rfc3339.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/storage/gmail.h"
#include "sync/gmail_provider/ledger.h"
#include "sync/gmail_provider/meta_record.h"

namespace brimlet::sync::gmail_provider {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::sync::gmail_provider::meta_save";

}  // namespace

asio::awaitable<std::expected<SaveOutcome, std::string>> save_meta_with(const GmailApiSyncProvider& provider,
                                                                        std::string account_id, std::string remote_id,
                                                                        gmail::GmailMessageMeta meta,
                                                                        const LabelMap& labels, bool guard) {
  if (!kept_locally(meta.label_ids, labels)) {
    logging::debug(kTarget, "[Gmail] 폴더 매핑 라벨 없음(보관 처리 등) — 로컬 보관 안 함 id={} labels={}", remote_id,
                   meta.label_ids);
    // Leaving every mapped folder counts as a successful save, so the caller sees applied here,
    // just as for a written row.
    auto deleted = co_await mail::storage::gmail::delete_gmail_message(provider.pool(), account_id, remote_id);
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    co_return SaveOutcome::applied;
  }
  auto input = message_input(account_id, remote_id, meta);
  mail::storage::gmail::LabelFolders folders(labels.begin(), labels.end());
  // The last argument is the opposite of the guard: an unguarded save also replaces the bridges in
  // every server folder, a guarded one does not.
  auto saved = co_await mail::storage::gmail::save_gmail_message_inner(provider.pool(), std::move(input),
                                                                       std::move(folders), guard, !guard);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  // Two layers are told apart here: the outer error means the save failed, while an empty inner
  // value means it was held back and nothing more can be done now.
  if (saved->has_value()) co_return SaveOutcome::applied;
  logging::debug(kTarget, "[Gmail] 대기 중인 서버 작업 미적용 — 서버 라벨 보류 id={}", remote_id);
  auto noted = co_await note_held(provider.pool(), account_id, remote_id);
  // A held message that could not be noted is reported as an error, because without a ledger entry
  // no later run would know to apply its labels.
  if (!noted) co_return std::unexpected(noted.error().text());
  co_return SaveOutcome::held;
}

asio::awaitable<std::expected<SaveOutcome, std::string>> save_meta(const GmailApiSyncProvider& provider,
                                                                   std::string account_id, std::string remote_id,
                                                                   gmail::GmailMessageMeta meta, const LabelMap& labels) {
  auto outcome = co_await save_meta_with(provider, std::move(account_id), std::move(remote_id), std::move(meta), labels,
                                         true);
  co_return outcome;
}

asio::awaitable<std::expected<void, std::string>> refresh_folder_counts(const GmailApiSyncProvider& provider,
                                                                        std::string account_id) {
  auto conn = co_await provider.pool()->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  // Counts from the bridge rows instead of adding up differences, so running it again gives the
  // same numbers and a folder without messages gets 0. Local folders are left out by is_local = 0.
  auto done = db::execute(conn->get(),
                          "UPDATE folders SET total = (SELECT COUNT(*) FROM message_bridge b WHERE b.folder_id = "
                          "folders.id), unread = (SELECT COUNT(*) FROM message_bridge b WHERE b.folder_id = folders.id "
                          "AND b.is_read = 0), updated_at = ? WHERE account_id = ? AND is_local = 0",
                          config::rfc3339::now_utc(false), account_id);
  if (!done) co_return std::unexpected(done.error().text());
  co_return std::expected<void, std::string>{};
}

}  // namespace brimlet::sync::gmail_provider

namespace brimlet::sync::gmail_provider {

asio::awaitable<std::vector<std::expected<SaveOutcome, std::string>>> save_metas(const GmailApiSyncProvider& provider,
                                                                                 std::string account_id,
                                                                                 std::vector<MetaToSave> batch,
                                                                                 const LabelMap& labels) {
  // Starts out as applied in every place; the steps below overwrite an entry just for a dropped
  // message, a failure or a held save.
  std::vector<std::expected<SaveOutcome, std::string>> outcomes(batch.size(), SaveOutcome::applied);
  std::vector<mail::storage::gmail::GmailMessageInput> inputs;
  // Maps a result back to its input. If the second of three messages is dropped, positions is {0,
  // 2}, and the store's second result belongs to outcomes[2].
  std::vector<std::size_t> positions;  // of each input in the batch
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!kept_locally(batch[i].meta.label_ids, labels)) {
      // save_meta repeats the folder check and takes its delete branch. The remote id is copied,
      // not moved, as is the rule for the whole batch: the held branch below still reads ids from
      // it.
      auto one = co_await save_meta(provider, account_id, batch[i].remote_id, std::move(batch[i].meta), labels);
      outcomes[i] = std::move(one);
      continue;
    }
    inputs.push_back(message_input(account_id, batch[i].remote_id, batch[i].meta));
    positions.push_back(i);
  }
  if (inputs.empty()) co_return outcomes;
  mail::storage::gmail::LabelFolders folders(labels.begin(), labels.end());
  auto saved = co_await mail::storage::gmail::save_gmail_messages(provider.pool(), std::move(inputs),
                                                                  std::move(folders), true, false);
  if (!saved) {
    // The transaction failed as a whole, so every message in it gets the same error text. Messages
    // dropped in the loop above keep their own outcomes, since their deletes ran outside it.
    for (auto at : positions) outcomes[at] = std::unexpected(saved.error());
    co_return outcomes;
  }
  for (std::size_t k = 0; k < positions.size(); ++k) {
    const std::size_t at = positions[k];
    auto& one = (*saved)[k];
    if (!one) {
      outcomes[at] = std::unexpected(std::move(one.error()));
    } else if (!one->has_value()) {
      logging::debug(kTarget, "[Gmail] 대기 중인 서버 작업 미적용 — 서버 라벨 보류 id={}", batch[at].remote_id);
      // Noted after the batch save has returned; a failed note turns just this message's outcome
      // into an error and the loop goes on.
      auto noted = co_await note_held(provider.pool(), account_id, batch[at].remote_id);
      if (noted) {
        outcomes[at] = SaveOutcome::held;
      } else {
        outcomes[at] = std::unexpected(noted.error().text());
      }
    }
  }
  co_return outcomes;
}

}  // namespace brimlet::sync::gmail_provider
