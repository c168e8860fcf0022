#include "sync/imap_provider/body.h"

#include <mutex>
#include <set>

#include "data_root/data_root.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/imap_client/frame.h"
#include "mail/imap_client/body_fetch.h"
#include "mail/imap_client/header_fetch.h"
#include "mail/inline/persist.h"
#include "mail/storage/bodies.h"
#include "mail/storage/server_flags.h"
#include "mime_parser/mail/parser.h"
#include "sync/body_priority.h"
#include "sync/imap_provider/cancel.h"
#include "sync/imap_provider/fetch_answers.h"
#include "sync/imap_provider/header_save.h"

namespace brimlet::sync::imap_provider::body {
namespace {

namespace client = mail::imap_client;
constexpr std::string_view kTarget = "brimlet_desktop_lib::sync::imap_provider::body";

struct Memo {
  std::mutex mutex;
  std::set<std::string, std::less<>> ids;
  bool contains(const std::string& id) {
    std::lock_guard lock(mutex);
    return ids.contains(id);
  }
  void insert(const std::string& id) {
    std::lock_guard lock(mutex);
    ids.insert(id);
  }
};
Memo& permanent_failures() {
  static Memo memo;
  return memo;
}
Memo& probe_blocked() {
  static Memo memo;
  return memo;
}

constexpr std::string_view kCandidateQuery =
    "SELECT m.id AS id, mb.uid AS uid, mb.folder_id AS folder_id, f.full_path AS full_path, m.body_fetched AS "
    "body_fetched FROM messages m JOIN message_bridge mb ON mb.message_id = m.id JOIN folders f ON f.id = "
    "mb.folder_id WHERE m.account_id = ? AND f.is_local = 0 AND mb.uid IS NOT NULL AND m.body_prefetch_eligible = 1";
constexpr std::string_view kOnlyMissing = " AND m.body_fetched = 0";
constexpr std::string_view kMissingOrUnresolved =
    " AND (m.body_fetched = 0 OR (COALESCE((SELECT b.cid_resolved FROM message_bodies b WHERE b.message_id = m.id), "
    "0) = 0 AND EXISTS (SELECT 1 FROM message_bodies b WHERE b.message_id = m.id AND b.html LIKE '%cid:%') AND "
    "m.is_draft = 0 AND NOT EXISTS (SELECT 1 FROM attachments a WHERE a.message_id = m.id AND a.is_inline = 1 AND "
    "a.content IS NOT NULL)))";

}  // namespace

bool is_remembered_permanent_failure(const std::string& message_id) {
  return permanent_failures().contains(message_id);
}
void remember_permanent_failure(const std::string& message_id) { permanent_failures().insert(message_id); }
bool is_probe_blocked(const std::string& message_id) { return probe_blocked().contains(message_id); }

bool record_desync_memo(const std::string& message_id, bool probe_was_blocked) {
  if (probe_was_blocked) {
    remember_permanent_failure(message_id);
    return true;
  }
  probe_blocked().insert(message_id);
  return false;
}

asio::awaitable<std::expected<std::map<std::uint32_t, std::uint64_t>, std::string>> measure_and_persist_sizes(
    client::ImapSession& session, db::pool::PoolHandle pool, const std::vector<Candidate>& candidates,
    std::map<std::uint32_t, std::uint64_t> known) {
  std::map<std::uint32_t, std::uint64_t> sizes;
  for (const auto& c : candidates) {
    auto found = known.find(static_cast<std::uint32_t>(c.uid));
    if (found != known.end()) sizes[found->first] = found->second;
  }
  std::vector<std::uint32_t> to_measure;
  std::set<std::uint32_t> listed;
  for (const auto& c : candidates) {
    const auto uid = static_cast<std::uint32_t>(c.uid);
    if (c.uid <= 0 || sizes.contains(uid) || !listed.insert(uid).second) continue;
    to_measure.push_back(uid);
  }
  if (to_measure.empty()) co_return sizes;
  int failures_in_row = 0;
  for (auto& set : client::size_fetch_uid_sets(to_measure)) {
    auto answers = co_await client::fetch_sizes(session, set);
    if (!answers) {
      if (mail::imap_client::poisons_session(answers.error())) co_return std::unexpected(answers.error());
      logging::warn(kTarget, "[BodySize] 크기 실측 chunk 실패 (해당 chunk 만 probe 로 폴백): {}", answers.error());
      if (++failures_in_row >= 2) {
        logging::warn(kTarget, "[BodySize] 크기 실측 연속 실패 {}회 — 남은 chunk 포기", failures_in_row);
        break;
      }
      continue;
    }
    failures_in_row = 0;
    for (const auto& [uid, size] : uid_sizes(*answers)) sizes[uid] = size;
  }
  std::vector<std::pair<std::string, std::int64_t>> updates;
  for (const auto& c : candidates) {
    const auto uid = static_cast<std::uint32_t>(c.uid);
    if (known.contains(uid)) continue;
    auto found = sizes.find(uid);
    if (found != sizes.end()) updates.emplace_back(c.message_id, static_cast<std::int64_t>(found->second));
  }
  if (!updates.empty()) {
    const auto count = updates.size();
    auto stored = co_await mail::storage::update_message_sizes(pool, std::move(updates));
    if (!stored) logging::warn(kTarget, "[BodySize] 크기 저장 실패 ({}건, 게이트는 그대로 진행): {}", count, stored.error());
  }
  co_return sizes;
}

asio::awaitable<std::expected<std::optional<bool>, SyncError>> prepare_background_body(
    db::pool::PoolHandle pool, std::string account_id, std::string folder_id, std::string message_id,
    std::int64_t uid, std::optional<rt::CancellationToken> token, bool only_missing_bodies) {
  auto waited = co_await body_priority::wait_for_background(account_id, "body-message", token);
  if (!waited) co_return std::unexpected(waited.error());
  std::optional<bool> fetched;
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(SyncError::storage(conn.error().text()));
    const std::string sql = "SELECT c.body_fetched FROM (" + std::string(kCandidateQuery) +
                            std::string(only_missing_bodies ? kOnlyMissing : kMissingOrUnresolved) +
                            ") c WHERE c.id = ? AND c.folder_id = ? AND c.uid = ?";
    auto stmt = conn->get().prepare(sql);
    if (!stmt) co_return std::unexpected(SyncError::storage(stmt.error().text()));
    stmt->bind_all(account_id, message_id, folder_id, uid);
    auto row = stmt->step();
    if (!row) co_return std::unexpected(SyncError::storage(row.error().text()));
    if (*row) fetched = stmt->column_int(0) != 0;
  }
  if (auto c = check_cancelled(token); !c) co_return std::unexpected(c.error());
  co_return fetched;
}

asio::awaitable<std::expected<std::vector<CandidateRow>, std::string>> candidate_rows(db::pool::PoolHandle pool,
                                                                                     std::string account_id,
                                                                                     bool only_missing_bodies) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  const std::string sql = std::string(kCandidateQuery) +
                          std::string(only_missing_bodies ? kOnlyMissing : kMissingOrUnresolved) +
                          " ORDER BY f.full_path, m.date DESC";
  auto stmt = conn->get().prepare(sql);
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind_all(account_id);
  std::vector<CandidateRow> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) co_return std::unexpected(row.error().text());
    if (!*row) break;
    rows.push_back({stmt->column_text(0), stmt->column_int(1), stmt->column_text(2), stmt->column_text(3),
                    stmt->column_int(4) != 0});
  }
  co_return rows;
}

asio::awaitable<DownloadOutcome> download_and_store(client::ImapSession& session, db::pool::PoolHandle pool,
                                                    const std::string& folder_id, const Candidate& candidate,
                                                    std::optional<std::uint32_t> uid_validity,
                                                    std::optional<std::uint64_t> size, const std::string& context,
                                                    const std::optional<rt::CancellationToken>& token) {
  auto body_token = co_await mail::storage::capture_body_token(pool, candidate.message_id);
  if (!body_token) {
    logging::warn(kTarget, "[BodyFetch] uid={} content token 조회 실패 {}: {}", candidate.uid, context, body_token.error());
    co_return DownloadOutcome{DownloadOutcome::Kind::save_failed, body_token.error()};
  }
  const auto uid = static_cast<std::uint32_t>(candidate.uid);
  const bool blocked = is_probe_blocked(candidate.message_id);
  client::BodyResult raw;
  if (blocked) {
    logging::debug(kTarget, "[BodyFetch] uid={} probe 생략(직전 desync) — 원문 전체 fetch", candidate.uid);
    raw = co_await client::fetch_body(session, uid);
  } else {
    raw = co_await client::fetch_body_lean(session, uid, size);
  }
  if (!raw) {
    const std::string& error = raw.error();
    logging::warn(kTarget, "[BodyFetch] uid={} 본문 fetch 실패 {}: {}", candidate.uid, context, error);
    if (std::string_view(error).contains("during parsing of")) {
      if (record_desync_memo(candidate.message_id, blocked)) {
        logging::warn(kTarget, "[BodyFetch] uid={} probe 생략 후에도 desync — 재시도불가 등재 {}", candidate.uid, context);
      }
    } else if (std::string_view(error).contains("error.mail.body_too_large")) {
      remember_permanent_failure(candidate.message_id);
    }
    co_return DownloadOutcome{DownloadOutcome::Kind::download_failed, error};
  }
  // A stopped account stores nothing more; the downloaded bytes are dropped.
  if (auto c = check_cancelled(token); !c) co_return DownloadOutcome{DownloadOutcome::Kind::cancelled, {}};
  auto parsed = mime_parser::mail::parse_all_with(*raw);
  raw->clear();
  mail::storage::DerivedMetadata derived;
  derived.has_attachments = parsed.header.has_attachments;
  derived.invite_type = parsed.header.invite_type;
  derived.preview = parsed.header.preview;
  // The attachment rows go with the body, so that the list of a prefetched message shows its files.
  derived.attachments = headers::to_store_attachments(parsed.header.attachments);
  mail::storage::BridgeGuard guard{*body_token, folder_id, candidate.uid,
                                   uid_validity ? std::optional<std::int64_t>(*uid_validity) : std::nullopt};
  const bool wants_inline = parsed.body_html && parsed.body_html->find("cid:") != std::string::npos;
  auto saved = co_await mail::storage::save_server_body(pool, candidate.message_id, std::move(parsed.body_html),
                                                        std::move(parsed.body_text), guard, std::move(derived));
  if (!saved) {
    logging::warn(kTarget, "[BodyFetch] uid={} msg_id={} 본문 저장 실패 {}: {}", candidate.uid, candidate.message_id,
                  context, saved.error());
    co_return DownloadOutcome{DownloadOutcome::Kind::save_failed, saved.error()};
  }
  if (auto* skipped = std::get_if<mail::storage::BodySkipped>(&*saved)) {
    logging::debug(kTarget, "[BodyFetch] uid={} msg_id={} 본문 저장 생략({}) {}", candidate.uid, candidate.message_id,
                   skipped->reason, context);
    co_return DownloadOutcome{DownloadOutcome::Kind::skipped, skipped->reason};
  }
  std::vector<mime_parser::mail::InlineImageData> images;
  if (wants_inline) images = std::move(parsed.inline_images);
  auto settled = co_await mail::inline_images::settle_after_body_fetch(pool, candidate.message_id, std::move(images),
                                                                       guard, data_root::get());
  if (!settled) {
    logging::warn(kTarget, "[BodyFetch] uid={} 인라인 정착 실패(본문은 저장됨) {}: {}", candidate.uid, context,
                  settled.error());
  }
  co_return DownloadOutcome{DownloadOutcome::Kind::stored, {}};
}

asio::awaitable<BatchResult> fetch_bodies_for(std::optional<std::uint32_t> uid_validity, client::ImapSession& session,
                                              db::pool::PoolHandle pool, std::string account_id, std::string folder_id,
                                              std::vector<Candidate> candidates,
                                              std::map<std::uint32_t, std::uint64_t> known_sizes,
                                              std::optional<rt::CancellationToken> token) {
  const std::string context = "account=" + account_id + " folder=" + folder_id;
  const auto before = candidates.size();
  std::erase_if(candidates, [](const Candidate& c) { return is_remembered_permanent_failure(c.message_id); });
  if (candidates.size() != before) {
    logging::debug(kTarget, "[BodyFetch] 재시도불가 등재 {}건 제외", before - candidates.size());
  }
  BatchResult result;
  if (candidates.empty()) co_return result;
  auto waited = co_await body_priority::wait_for_background(account_id, "auto-body-batch", token);
  if (!waited) co_return result;
  auto sizes = co_await measure_and_persist_sizes(session, pool, candidates, std::move(known_sizes));
  if (!sizes) {
    logging::warn(kTarget, "[BodyFetch] 크기 실측 중 세션 오염 — 이 세션의 본문 fetch 중단 {}: {}", context, sizes.error());
    result.session_poisoned = true;
    co_return result;
  }
  std::size_t attempted = 0;
  int consecutive = 0;
  const auto remaining = [&] { return candidates.size() > attempted ? candidates.size() - attempted : 0; };
  for (const auto& candidate : candidates) {
    auto still = co_await prepare_background_body(pool, account_id, folder_id, candidate.message_id, candidate.uid,
                                                  token, true);
    if (!still) {
      if (still.error().kind == provider::SyncErrorKind::Cancelled) break;
      logging::warn(kTarget, "[BodyFetch] 대상 재확인 실패 {}: {}", context, still.error().text());
      continue;
    }
    if (!*still) continue;
    ++attempted;
    std::optional<std::uint64_t> size;
    if (auto found = sizes->find(static_cast<std::uint32_t>(candidate.uid)); found != sizes->end()) {
      size = found->second;
    }
    auto outcome =
        co_await download_and_store(session, pool, folder_id, candidate, uid_validity, size, context, token);
    using Kind = DownloadOutcome::Kind;
    if (outcome.kind == Kind::cancelled) break;
    if (outcome.kind == Kind::download_failed) {
      const auto& error = outcome.detail;
      const std::string_view text = error;
      if (!text.contains("during parsing of") && !text.contains("error.mail.body_too_large")) ++consecutive;
      if (mail::imap_client::poisons_session(error)) {
        logging::warn(kTarget, "[BodyFetch] 타임아웃으로 세션 오염 — 남은 {}건 중단 {}", remaining(), context);
        result.session_poisoned = true;
        break;
      }
      if (consecutive > kMaxConsecutiveFailures) {
        logging::warn(kTarget, "[BodyFetch] 연속 실패 {}건 — 남은 {}건 중단 {}", consecutive, remaining(), context);
        break;
      }
      continue;
    }
    if (outcome.kind == Kind::save_failed) continue;
    consecutive = 0;
    if (outcome.kind == Kind::stored) ++result.fetched;
  }
  co_return result;
}

}  // namespace brimlet::sync::imap_provider::body
