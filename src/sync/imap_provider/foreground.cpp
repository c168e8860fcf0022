#include "sync/imap_provider/foreground.h"

#include <chrono>

#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/imap_client/body_fetch.h"
#include "mail/imap_client/frame.h"
#include "mail/imap_client/session_strand.h"
#include "mail/imap_pool/imap_pool.h"
#include "mail/storage/common.h"
#include "sync/imap_provider/body.h"
#include "sync/imap_provider/sessions.h"

namespace brimlet::sync::imap_provider {
namespace {

namespace client = mail::imap_client;
constexpr std::string_view kTarget = "brimlet_desktop_lib::sync::imap_provider";

std::string stale_uid(const std::string& folder_id) { return "error.sync.stale_uid: " + folder_id; }

std::string uidvalidity_changed(const mail::storage::Folder& folder) {
  return "error.sync.uidvalidity_changed: " + folder.name;
}

// Whether the UIDs fetched still meant what they meant when the folder was selected: the server reports a reset
// of the folder on a selected session with an untagged UIDVALIDITY code, which may come with the fetch's answer.
bool generation_held(const SelectedSession& opened) {
  if (selection_holds(opened.session, opened.folder, opened.uid_validity)) return true;
  logging::warn(kTarget, "[Body] folder={} fetch 중 UIDVALIDITY 변경 통지 — 결과 폐기", opened.folder.name);
  return false;
}

// Bridge checks around the download and the desync memo.
asio::awaitable<std::expected<std::string, std::string>> fetch_on_demand_raw(
    client::ImapSession& session, db::pool::PoolHandle pool, const std::string& folder_id, std::uint32_t uid,
    const std::optional<std::string>& expected) {
  std::optional<std::string> known;
  auto before = co_await bridge_message_id(pool, folder_id, uid);
  if (before) {
    if (!*before) {
      logging::warn(kTarget, "[Body] uid={} 의 bridge 매핑이 없다 folder={} — stale UID fetch 중단", uid, folder_id);
      co_return std::unexpected(stale_uid(folder_id));
    }
    if (expected && **before != *expected) {
      logging::warn(kTarget, "[Body] uid={} 가 요청한 메시지가 아니다 folder={} expected={} actual={} — stale UID fetch 중단",
                    uid, folder_id, *expected, **before);
      co_return std::unexpected(stale_uid(folder_id));
    }
    known = **before;
  }
  const bool blocked = known && body::is_probe_blocked(*known);
  StoredServerCopy stored;
  if (known && !blocked) {
    stored = co_await stored_server_copy(pool, *known);
  }
  client::BodyResult raw;
  if (blocked) {
    logging::debug(kTarget, "[Body] uid={} probe 생략(직전 desync) — 원문 전체 fetch", uid);
    raw = co_await client::fetch_body(session, uid);
  } else if (!stored.has_attachments) {
    // The structure seen at header sync had no attachment, so there is nothing a lean fetch could leave out:
    // asking for the structure again would cost a round trip and the server a parse for a plan that cannot form.
    logging::trace(kTarget, "[Body] uid={} 첨부 없음(헤더 동기화 구조) — probe 생략하고 full fetch", uid);
    raw = co_await client::fetch_body(session, uid);
  } else {
    // A message the server reported as small is taken whole, as the background download takes it: asking for its
    // structure first would cost a round trip and the server a parse to save next to nothing.
    raw = co_await client::fetch_body_lean(session, uid, stored.size);
  }
  if (!raw) {
    if (known && raw.error().find("during parsing of") != std::string::npos &&
        body::record_desync_memo(*known, blocked)) {
      logging::warn(kTarget, "[Body] uid={} probe 생략 후에도 desync — 재시도불가 등재 folder={}", uid, folder_id);
    }
    co_return std::unexpected(raw.error());
  }
  if (known) {
    auto after = co_await bridge_message_id(pool, folder_id, uid);
    if (after && (!*after || **after != *known)) {
      logging::warn(kTarget, "[Body] uid={} 의 bridge 매핑이 fetch 중 바뀜 folder={} — 결과 폐기", uid, folder_id);
      co_return std::unexpected(stale_uid(folder_id));
    }
  }
  co_return std::move(*raw);
}

struct Downloaded {
  std::expected<std::string, std::string> raw;
  std::optional<std::uint32_t> uid_validity;  // the folder generation the download was made under
};

// One download on an ad-hoc session with the folder selected; the session goes back to the pool afterwards, to be
// reused only after a success.
asio::awaitable<std::expected<Downloaded, SyncError>> download_once(db::pool::PoolHandle pool,
                                                                    const std::string& account_id,
                                                                    const std::string& folder_id, std::uint32_t uid,
                                                                    const std::optional<std::string>& expected) {
  auto opened = co_await open_adhoc_selected(pool, account_id, folder_id);
  if (!opened) co_return std::unexpected(opened.error());
  logging::debug(kTarget, "[Body] fetch_body_with_attachments 시작 folder={} uid={}", opened->folder.name, uid);
  // On the session's strand, where its reader lives: the fetch's commands and the steps between them stay on one
  // thread instead of crossing over for every write and every answer.
  auto strand = opened->session.executor();
  auto fetch = fetch_on_demand_raw(opened->session, pool, folder_id, uid, expected);
  auto raw = co_await client::run_on_session_strand(std::move(strand), std::move(fetch));
  if (raw && !generation_held(*opened)) raw = std::unexpected(uidvalidity_changed(opened->folder));
  const bool reusable = raw.has_value() && !opened->session.poisoned();
  mail::imap_pool::release(std::move(opened->session), account_id, reusable);
  co_return Downloaded{std::move(raw), opened->uid_validity};
}

}  // namespace

asio::awaitable<StoredServerCopy> stored_server_copy(db::pool::PoolHandle pool, std::string message_id) {
  StoredServerCopy copy;
  auto conn = co_await pool->acquire();
  if (!conn) co_return copy;
  auto stmt = conn->get().prepare(db::Cached{"SELECT size, has_attachments FROM messages WHERE id = ?"});
  if (!stmt) co_return copy;
  stmt->bind_all(message_id);
  auto row = stmt->step();
  if (!row || !*row) co_return copy;
  if (const auto size = stmt->column_int(0); size > 0) copy.size = static_cast<std::uint64_t>(size);
  copy.has_attachments = stmt->column_int(1) != 0;
  co_return copy;
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> bridge_message_id(db::pool::PoolHandle pool,
                                                                                          std::string folder_id,
                                                                                          std::uint32_t uid) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare("SELECT message_id FROM message_bridge WHERE folder_id = ? AND uid = ?");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind_all(folder_id, static_cast<std::int64_t>(uid));
  auto row = stmt->step();
  if (!row) co_return std::unexpected(row.error().text());
  if (!*row) co_return std::optional<std::string>();
  co_return stmt->column_optional_text(0);
}

asio::awaitable<std::expected<FetchBodyResult, SyncError>> fetch_body_with_attachments(
    db::pool::PoolHandle pool, std::string account_id, std::string folder_id, std::uint32_t uid,
    std::optional<std::string> expected_message_id) {
  auto downloaded = co_await download_once(pool, account_id, folder_id, uid, expected_message_id);
  if (!downloaded) co_return std::unexpected(downloaded.error());
  auto& raw = downloaded->raw;
  if (!raw) co_return std::unexpected(SyncError::protocol(raw.error()));
  logging::debug(kTarget, "[Body] fetch_body_with_attachments 완료 uid={} ({} bytes)", uid, raw->size());
  auto parsed = mime_parser::mail::parse_all_with(*raw);
  FetchBodyResult result;
  result.body_id = mail::storage::new_id();
  result.created_at = mail::storage::now_text();
  result.html = std::move(parsed.body_html);
  result.text = std::move(parsed.body_text);
  result.attachments = std::move(parsed.header.attachments);
  result.inline_images = std::move(parsed.inline_images);
  result.invite_type = std::move(parsed.header.invite_type);
  result.has_attachments = parsed.header.has_attachments;
  result.uid_validity = downloaded->uid_validity;
  co_return result;
}

asio::awaitable<std::expected<std::pair<std::string, std::optional<std::uint32_t>>, SyncError>>
fetch_message_raw_full_with_generation(db::pool::PoolHandle pool, std::string account_id, std::string folder_id,
                                       std::uint32_t uid, rt::Clock& permit_clock) {
  const auto started = std::chrono::steady_clock::now();
  auto opened = co_await open_adhoc_selected(pool, account_id, folder_id, permit_clock);
  if (!opened) co_return std::unexpected(opened.error());
  logging::debug(kTarget, "[EmlExport] fetch_message_raw_full 시작 folder={} uid={}", opened->folder.name, uid);
  auto raw = co_await client::fetch_body(opened->session, uid);
  if (raw && !generation_held(*opened)) raw = std::unexpected(uidvalidity_changed(opened->folder));
  const bool reusable = raw.has_value() && !opened->session.poisoned();
  mail::imap_pool::release(std::move(opened->session), account_id, reusable);
  if (!raw) co_return std::unexpected(SyncError::protocol(raw.error()));
  const auto total =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  logging::log(total >= 1000 ? logging::Level::info : logging::Level::debug, kTarget,
               "[EmlExport] fetch_message_raw_full 완료 uid={} ({} bytes) total={}ms", uid, raw->size(), total);
  co_return std::pair{std::move(*raw), opened->uid_validity};
}

}  // namespace brimlet::sync::imap_provider
