#include "sync/imap_provider/background.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <vector>

#include "account/sync_profile.h"
#include "data_root/data_root.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/imap_client/frame.h"
#include "mail/imap_client/body_fetch.h"
#include "mail/imap_client/caps.h"
#include "mail/imap_pool/imap_pool.h"
#include "mail/inline/persist.h"
#include "mail/storage/bodies.h"
#include "mail/storage/server_flags.h"
#include "mime_parser/mail/parser.h"
#include "platform/change_events.h"
#include "sync/body_priority.h"
#include "sync/imap_provider/body.h"
#include "sync/imap_provider/header_save.h"
#include "sync/imap_provider/reconcile.h"

namespace brimlet::sync::imap_provider::body {
namespace {

namespace client = mail::imap_client;
constexpr std::string_view kTarget = "brimlet_desktop_lib::sync::imap_provider::body";
constexpr std::chrono::seconds kProgressEvery{10};

void emit(const std::optional<platform::AppHandle>& app, const std::string& account_id, std::string_view phase) {
  if (app) platform::emit_scoped_on_handle_with(*app, "mail", account_id, nlohmann::json{{"phase", phase}});
}

asio::awaitable<void> run_repairs(const std::optional<platform::AppHandle>& app, db::pool::PoolHandle pool,
                                  const std::string& account_id) {
  auto filled = co_await mail::storage::backfill_previews_from_bodies(pool, account_id,
                                                                     mime_parser::mail::preview_from_body_parts);
  if (!filled) {
    logging::warn(kTarget, "[BgBody] preview backfill 실패: {}", filled.error());
  } else if (*filled > 0) {
    logging::info(kTarget, "[BgBody] preview backfill {}건: {}", *filled, account_id);
    emit(app, account_id, "preview_backfill");
  }
  auto marked = co_await mail::storage::mark_bodies_without_cid_resolved(pool, account_id);
  if (!marked) {
    logging::warn(kTarget, "[BgBody] cid 수렴 표식 실패: {}", marked.error());
  } else if (*marked > 0) {
    logging::info(kTarget, "[BgBody] cid 수렴 표식 {}건: {}", *marked, account_id);
  }
}

asio::awaitable<std::expected<bool, std::string>> message_exists(db::pool::PoolHandle pool, std::string id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto found = db::query_bool(conn->get(), "SELECT EXISTS(SELECT 1 FROM messages WHERE id = ?)", id);
  if (!found) co_return std::unexpected(found.error().text());
  co_return *found;
}

asio::awaitable<std::expected<bool, std::string>> has_attachment_rows(db::pool::PoolHandle pool, std::string id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto found = db::query_bool(conn->get(), "SELECT EXISTS(SELECT 1 FROM attachments WHERE message_id = ?)", id);
  if (!found) co_return std::unexpected(found.error().text());
  co_return *found;
}

// The session and the folder selected on it.
struct Current {
  std::optional<std::string> path;
  std::optional<std::uint32_t> uid_validity;
  std::map<std::uint32_t, std::uint64_t> sizes;
};

enum class Enter : std::uint8_t { ok, skip, stop };

// Counts a database failure; true when the run must stop.
bool db_failure(BgBodyGuard& guard) {
  if (!guard.record_db_failure()) return false;
  logging::error(kTarget, "[BgBody] 연속 DB 조회/저장 실패 초과, 중단 (디스크/DB 장애 의심)");
  return true;
}

// SELECT of the row's folder with its generation check; `after_reconnect` only changes the log texts.
asio::awaitable<Enter> enter_folder(client::ImapSession& session, db::pool::PoolHandle pool, const CandidateRow& row,
                                    Current& current, BgBodyGuard& guard, bool& reusable, bool after_reconnect) {
  current = Current{};
  auto selected = co_await client::select_folder(session, row.full_path);
  if (!selected) {
    if (after_reconnect) {
      logging::warn(kTarget, "[BgBody] 재연결 후 폴더 선택 실패 {} — 폴더 잔여분 skip: {}", row.full_path, selected.error());
    } else {
      logging::warn(kTarget, "[BgBody] 폴더 선택 실패 {} — 폴더 잔여분 skip: {}", row.full_path, selected.error());
    }
    if (mail::imap_client::poisons_session(selected.error())) {
      logging::warn(kTarget, "{}", after_reconnect ? "[BgBody] 재연결 후 SELECT 가 세션을 오염 — 이번 round 중단"
                                                   : "[BgBody] SELECT 실패가 세션을 오염 — 이번 round 중단");
      reusable = false;
      co_return Enter::stop;
    }
    guard.skip_folder(row.folder_id);
    co_return Enter::skip;
  }
  auto same = co_await reconcile::abort_fetch_on_uidvalidity_change(selected->uid_validity, pool, row.folder_id,
                                                                    row.full_path);
  if (!same) {
    if (after_reconnect) {
      logging::warn(kTarget, "[BgBody] 재연결 후 folder={} UIDVALIDITY 변경 — 폴더 skip: {}", row.full_path,
                    same.error().text());
    } else {
      logging::warn(kTarget, "[BgBody] folder={} UIDVALIDITY 변경 — 폴더 skip: {}", row.full_path, same.error().text());
    }
    guard.skip_folder(row.folder_id);
    co_return Enter::skip;
  }
  current.path = row.full_path;
  current.uid_validity = selected->uid_validity;
  co_return Enter::ok;
}

}  // namespace

bool BgBodyGuard::record_fetch_failure(std::string_view text) {
  ++fetch_failures;
  if (std::string_view(text).contains("error.mail.body_too_large")) {
    ++permanent;
    return false;
  }
  ++consecutive_fetch_failures;
  return consecutive_fetch_failures >= kConsecutiveLimit || consecutive_db_failures >= kConsecutiveLimit;
}

bool BgBodyGuard::record_db_failure() {
  ++db_failures;
  ++consecutive_db_failures;
  return consecutive_db_failures > kConsecutiveLimit - 1 || consecutive_fetch_failures > kConsecutiveLimit - 1;
}

asio::awaitable<void> background_fetch_all_bodies(std::optional<platform::AppHandle> app, db::pool::PoolHandle pool,
                                                  std::string account_id, rt::CancellationToken token, bool kick) {
  const bool only_missing = kick;
  if (!only_missing) co_await run_repairs(app, pool, account_id);
  auto rows = co_await candidate_rows(pool, account_id, only_missing);
  if (!rows) {
    logging::error(kTarget, "[BgBody] 대상 조회 실패: {}", rows.error());
    co_return;
  }
  if (rows->empty()) co_return;
  if (token.is_cancelled()) {
    logging::info(kTarget, "[BgBody] 시작 전 취소됨: {}", account_id);
    co_return;
  }
  std::size_t missing = 0;
  for (const auto& r : *rows) missing += r.body_fetched ? 0 : 1;
  logging::info(kTarget, "[BgBody] {}건 백그라운드 fetch 시작 (본문 없음 {}건 / 인라인 미정착 {}건)", rows->size(), missing,
                rows->size() - missing);
  auto waited = co_await body_priority::wait_for_background(account_id, "bg-body-session", token);
  if (!waited) co_return;
  auto checked_out = co_await mail::imap_pool::checkout(pool, account_id);
  if (!checked_out) {
    logging::error(kTarget, "[BgBody] IMAP 연결 실패: {}", checked_out.error().text());
    co_return;
  }
  std::optional<client::ImapSession> session(std::move(*checked_out));

  std::map<std::string, std::vector<Candidate>> groups;
  for (const auto& r : *rows) {
    if (!is_remembered_permanent_failure(r.message_id)) groups[r.folder_id].push_back({r.message_id, r.uid});
  }
  BgBodyGuard guard;
  std::uint64_t stored = 0;
  std::uint64_t since_event = 0;
  auto last_event = std::chrono::steady_clock::now();
  bool reusable = true;
  Current current;
  const std::optional<rt::CancellationToken> opt_token = token;

  for (const auto& row : *rows) {
    if (token.is_cancelled()) {
      logging::info(kTarget, "[BgBody] 취소되어 중단: {}", account_id);
      break;
    }
    if (guard.skipped_folders.contains(row.folder_id) || is_remembered_permanent_failure(row.message_id)) continue;
    auto still = co_await prepare_background_body(pool, account_id, row.folder_id, row.message_id, row.uid, opt_token,
                                                  only_missing);
    if (!still) {
      if (still.error().kind == provider::SyncErrorKind::Cancelled) break;
      logging::warn(kTarget, "[BgBody] 대상 재확인 실패: {}", still.error().text());
      if (db_failure(guard)) break;
      continue;
    }
    if (!*still) continue;
    const bool body_fetched = **still;

    if (current.path != row.full_path) {
      auto entered = co_await enter_folder(*session, pool, row, current, guard, reusable, false);
      if (entered == Enter::stop) break;
      if (entered == Enter::skip) continue;
      if (token.is_cancelled()) break;
      auto sizes = co_await measure_and_persist_sizes(*session, pool, groups[row.folder_id], {});
      if (!sizes) {
        logging::warn(kTarget, "[BgBody] 크기 실측 중 세션 오염 — 중단: {}", sizes.error());
        reusable = false;
        break;
      }
      current.sizes = std::move(*sizes);
    }
    if (token.is_cancelled()) break;

    auto body_token = co_await mail::storage::capture_body_token(pool, row.message_id);
    if (!body_token) {
      logging::warn(kTarget, "[BgBody] uid={} content token 조회 실패: {}", row.uid, body_token.error());
      if (db_failure(guard)) break;
      continue;
    }
    const auto uid = static_cast<std::uint32_t>(row.uid);
    const bool blocked = is_probe_blocked(row.message_id);
    client::BodyResult raw;
    if (blocked) {
      logging::debug(kTarget, "[BgBody] uid={} probe 생략(직전 desync) — 원문 전체 fetch", row.uid);
      raw = co_await client::fetch_body(*session, uid);
    } else {
      std::optional<std::uint64_t> size;
      if (auto found = current.sizes.find(uid); found != current.sizes.end()) size = found->second;
      raw = co_await client::fetch_body_lean(*session, uid, size);
    }
    if (!raw) {
      const std::string error = raw.error();
      reusable = false;
      logging::warn(kTarget, "[BgBody] uid={} fetch 실패: {}", row.uid, error);
      if (std::string_view(error).contains("during parsing of")) {
        ++guard.desyncs;
        ++guard.fetch_failures;
        if (record_desync_memo(row.message_id, blocked)) {
          ++guard.permanent;
          logging::warn(kTarget, "[BgBody] uid={} probe 생략 후에도 desync — 재시도불가 등재", row.uid);
        }
        if (guard.reconnects >= kMaxReconnects) {
          logging::error(kTarget, "[BgBody] desync 재연결 상한({}) 초과 — 이번 round 중단", kMaxReconnects);
          break;
        }
        ++guard.reconnects;
        session.reset();  // closed, never parked
        auto fresh = co_await mail::imap_pool::checkout(pool, account_id);
        if (!fresh) {
          logging::error(kTarget, "[BgBody] desync 후 재연결 실패 — 중단: {}", fresh.error().text());
          co_return;
        }
        session.emplace(std::move(*fresh));
        auto sizes = std::move(current.sizes);
        auto entered = co_await enter_folder(*session, pool, row, current, guard, reusable, true);
        if (entered == Enter::stop) break;
        if (entered == Enter::skip) continue;
        current.sizes = std::move(sizes);
        reusable = true;
        logging::info(kTarget, "[BgBody] desync 로 세션 재연결({}/{}) — 대기열 계속", guard.reconnects, kMaxReconnects);
        continue;
      }
      if (mail::imap_client::poisons_session(error)) {
        guard.record_fetch_failure(error);
        logging::warn(kTarget, "[BgBody] 타임아웃으로 세션 오염 — 이번 round 중단");
        break;
      }
      if (std::string_view(error).contains("error.mail.body_too_large")) remember_permanent_failure(row.message_id);
      if (guard.record_fetch_failure(error)) {
        logging::error(kTarget, "[BgBody] 연속 fetch 실패 초과, 중단");
        break;
      }
      continue;
    }
    reusable = true;
    guard.consecutive_fetch_failures = 0;
    if (token.is_cancelled()) {
      logging::info(kTarget, "[BgBody] fetch 후 취소 감지, 중단: {}", account_id);
      break;
    }
    auto parsed = mime_parser::mail::parse_all_with(*raw);
    raw->clear();
    auto exists = co_await message_exists(pool, row.message_id);
    if (!exists) {
      logging::warn(kTarget, "[BgBody] uid={} 존재 확인 실패: {}", row.uid, exists.error());
      if (db_failure(guard)) break;
      continue;
    }
    if (!*exists) continue;
    if (token.is_cancelled()) break;
    mail::storage::DerivedMetadata derived;
    derived.has_attachments = parsed.header.has_attachments;
    derived.invite_type = parsed.header.invite_type;
    derived.preview = parsed.header.preview;
    if (!parsed.header.attachments.empty()) {
      auto existing = co_await has_attachment_rows(pool, row.message_id);
      if (!body_fetched || !existing || !*existing) {
        derived.attachments = headers::to_store_attachments(parsed.header.attachments);
      }
    }
    mail::storage::BridgeGuard write_guard{
        *body_token, row.folder_id, row.uid,
        current.uid_validity ? std::optional<std::int64_t>(*current.uid_validity) : std::nullopt};
    const bool wants_inline = parsed.body_html && std::string_view(*parsed.body_html).contains("cid:");
    auto saved = co_await mail::storage::save_server_body(pool, row.message_id, std::move(parsed.body_html),
                                                          std::move(parsed.body_text), write_guard, std::move(derived));
    if (!saved) {
      logging::warn(kTarget, "[BgBody] uid={} 저장 실패: {}", row.uid, saved.error());
      if (db_failure(guard)) break;
      continue;
    }
    guard.consecutive_db_failures = 0;
    if (auto* skipped = std::get_if<mail::storage::BodySkipped>(&*saved)) {
      logging::debug(kTarget, "[BgBody] uid={} 본문 저장 생략({})", row.uid, skipped->reason);
      continue;
    }
    std::vector<mime_parser::mail::InlineImageData> images;
    if (wants_inline) images = std::move(parsed.inline_images);
    auto settled = co_await mail::inline_images::settle_after_body_fetch(pool, row.message_id, std::move(images),
                                                                         write_guard, data_root::get());
    if (!settled) logging::warn(kTarget, "[BgBody] uid={} 인라인 정착 실패(본문은 저장됨): {}", row.uid, settled.error());
    ++stored;
    ++since_event;
    if (std::chrono::steady_clock::now() - last_event >= kProgressEvery) {
      emit(app, account_id, "bg_body");
      last_event = std::chrono::steady_clock::now();
      since_event = 0;
    }
  }

  if (session) mail::imap_pool::release(std::move(*session), account_id, reusable && !session->poisoned());
  logging::info(kTarget, "[BgBody] 완료: {}건 fetch, fetch 실패 {}건 / DB 조회/저장 실패 {}건 / 재시도불가 {}건 / desync {}건(재연결 {}회)",
                stored, guard.fetch_failures, guard.db_failures, guard.permanent, guard.desyncs, guard.reconnects);
  if (since_event > 0 && app) {
    bool announce = !token.is_cancelled();
    if (!announce) {
      auto profile = co_await account::manager::get_sync_profile(pool, account_id);
      announce = profile && profile->mail_enabled && profile->mail_allowed;
    }
    if (announce) emit(app, account_id, "bg_body_complete");
  }
}

}  // namespace brimlet::sync::imap_provider::body
