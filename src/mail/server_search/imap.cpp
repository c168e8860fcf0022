/*
 * Searches a folder over IMAP and stores the headers of hits that have no local row.
 * search_one_folder opens its own connection, runs connect, select and search under one time
 * limit, then passes the missing uids to fetch_and_save_uids. FolderFillSession reaches the same
 * fetch step with uids from its caller and keeps one connection across folders. The fetch step
 * holds the folder's sync lock, confirms that the uids still belong to the folder's current
 * generation, and saves in batches. Partial results come back as an incomplete flag, not as an
 * error.
 */
#include "mail/server_search/imap.h"

#include <fmt/format.h>

#include <algorithm>

#include "db/write_run.h"
#include "logging/log.h"
#include "logging/redact.h"
#include "mail/imap_client/caps.h"
#include "mail/imap_client/flags_search.h"
#include "mail/imap_client/frame.h"
#include "mail/search/request.h"
#include "mail/storage/bodies.h"
#include "mail/storage/bridges.h"
#include "mail/storage/save.h"
#include "mail/storage/sync_state.h"
#include "mime_parser/mail/message_date.h"
#include "mime_parser/mail/parser.h"
#include "rt/detail/store_result.h"
#include "rt/select.h"
#include "rt/timeout.h"
#include "sync/imap_provider/connect.h"
#include "sync/imap_provider/header_save.h"
#include "sync/imap_provider/headers.h"
#include "sync/imap_provider/reconcile.h"
#include "sync/locks.h"

namespace brimlet::mail::server_search::imap {
namespace {

constexpr std::string_view kImapTarget = "brimlet_desktop_lib::mail::server_search::imap";
using mail::imap_client::ImapSession;

// Backslash and double quote are the two characters that need escaping inside an IMAP quoted
// string: a"b becomes a\"b. Left bare, a quote would end the string early.
std::string escape_quoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

// What the timed phase of a folder search leaves: the session with the folder selected, and the hits.
struct SearchedFolder {
  ImapSession session;
  // The generation reported by the SELECT that the hits belong to. The fetch step compares it
  // again later, as uids have no meaning outside their generation.
  std::optional<std::uint32_t> uid_validity;
  std::uint64_t server_hits = 0;
  std::vector<std::uint32_t> missing;
};

asio::awaitable<std::expected<std::vector<std::uint32_t>, std::string>> local_uids(db::pool::PoolHandle pool,
                                                                                   const std::string& folder_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare(
      "SELECT mb.uid, mb.message_id FROM message_bridge mb WHERE mb.folder_id = ? AND mb.uid >= ? ORDER BY mb.uid");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  // The lower bound of zero leaves out negative uids, which the cast to an unsigned type below
  // would turn into large, unrelated numbers.
  stmt->bind(1, folder_id).bind(2, std::int64_t{0});
  std::vector<std::uint32_t> out;
  while (true) {
    auto row = stmt->step();
    if (!row) co_return std::unexpected(row.error().text());
    if (!*row) break;
    if (!stmt->is_null(0)) out.push_back(static_cast<std::uint32_t>(stmt->column_int(0)));
  }
  co_return out;
}

}  // namespace

// Tries the search with a declared charset and repeats it without one after any failure, since
// some servers reject the CHARSET argument. A keyword that is empty after cleaning gives an empty
// list without contacting the server. The second error is the one returned; the first is just
// logged.
asio::awaitable<std::expected<std::vector<std::uint32_t>, std::string>> uid_search_keyword(ImapSession& session,
                                                                                           std::string keyword) {
  auto with_charset = build_imap_search_command(keyword, true);
  if (!with_charset) co_return std::vector<std::uint32_t>{};
  auto first = co_await mail::imap_client::uid_search_command(session, std::move(*with_charset));
  if (first) co_return first;
  logging::warn(kImapTarget, "[SERVER-SEARCH] CHARSET UTF-8 검색 실패 ({}) — CHARSET 없이 다시 시도", first.error());
  // The optional holds a value here: whether a command can be built depends on the keyword, which
  // passed above, and not on the charset flag.
  auto plain = build_imap_search_command(keyword, false);
  auto second = co_await mail::imap_client::uid_search_command(session, std::move(*plain));
  if (!second) co_return std::unexpected("UID SEARCH 실패: " + second.error());
  co_return second;
}

namespace {

// The part of a folder search that runs under kFolderPhaseLimit. It owns the session until
// success, when the session moves into the result so that the fetch can go on using the selected
// folder.
asio::awaitable<std::expected<SearchedFolder, std::string>> timed_folder_phase(db::pool::PoolHandle pool,
                                                                              std::string account_id,
                                                                              std::string folder_id,
                                                                              std::string folder_path,
                                                                              std::string keyword,
                                                                              rt::CancellationToken cancel) {
  auto connected = co_await sync::imap_provider::connect_imap_with_retry_cancellable(pool, account_id, cancel);
  if (!connected) co_return std::unexpected(connected.error().text());
  ImapSession session = std::move(*connected);
  auto selected = co_await mail::imap_client::select_folder(session, folder_path);
  if (!selected) co_return std::unexpected(selected.error());
  if (cancel.is_cancelled()) {
    co_await logout_within_budget(std::move(session));
    co_return std::unexpected(std::string("cancelled"));
  }
  auto hits = co_await uid_search_keyword(session, keyword);
  if (!hits) co_return std::unexpected(hits.error());
  // missing_uids needs both lists in order: it looks uids up in the local list by binary search
  // and drops repeated hits by comparing neighbours.
  std::sort(hits->begin(), hits->end());
  auto local = co_await local_uids(pool, folder_id);
  if (!local) co_return std::unexpected("로컬 UID 조회 실패: " + local.error());
  std::sort(local->begin(), local->end());
  // server_hits counts what the server returned, stored or not. Hits 3, 5, 9 with 5 stored locally
  // give server_hits 3 and missing 3, 9.
  SearchedFolder out{std::move(session), selected->uid_validity, hits->size(), missing_uids(*hits, *local)};
  co_return out;
}

// The folder's sync lock within the wait, unless the search is cancelled first.
asio::awaitable<std::expected<rt::MutexGuard, bool>> lock_folder(const std::string& account_id,
                                                                 const std::string& folder_id,
                                                                 const rt::CancellationToken& cancel) {
  auto lock = sync::locks::folder_sync_lock(account_id, folder_id);
  std::optional<rt::MutexGuard> guard;
  auto take = rt::detail::store_result(lock->lock_for(kFolderLockWait), guard);
  auto stop = cancel.cancelled();
  // The wait for the lock races against cancellation, so a cancelled search does not sit out the
  // full lock wait.
  co_await rt::select(std::move(take), std::move(stop));
  // Cancellation is tested before the guard, so it wins when both happen together, and a guard
  // already taken is released on return. The error value tells the caller which it was: true for
  // cancelled, false for no lock in time.
  if (cancel.is_cancelled()) co_return std::unexpected(true);
  if (!guard || !*guard) co_return std::unexpected(false);
  co_return std::move(*guard);
}

// One fetched header stored as a synced message of the folder, in a write transaction of its own (of the batch's
// run: the batch takes the write turn once, not once a message).
asio::awaitable<bool> save_one(db::pool::WriteRun& run, db::pool::PoolHandle pool, const std::string& account_id,
                               const std::string& folder_id, std::optional<std::uint32_t> uid_validity,
                               const mail::imap_client::ImapMessage& message) {
  auto header = mime_parser::mail::parse_header(message.header);
  auto derived = mime_parser::mail::derive_from_header_and_text(message.header, message.text_prefix);
  auto record = sync::imap_provider::headers::build_save_record(account_id, folder_id, message, header, derived, false);
  // The views point into header and message, so both must stay alive until the date is resolved.
  auto view = [](const std::optional<std::string>& t) -> std::optional<std::string_view> {
    if (!t) return std::nullopt;
    return std::string_view(*t);
  };
  record.date = mime_parser::mail::resolve_display_date(view(header.date), view(message.internal_date));
  // A size of zero is taken as not reported, and the length of the header bytes stands in for it.
  record.size = message.size != 0 ? static_cast<std::int64_t>(message.size)
                                  : static_cast<std::int64_t>(message.header.size());
  auto conn = co_await run.begin();
  if (!conn) {
    logging::error(kImapTarget, "[SERVER-SEARCH] 저장 실패 uid={}: {}", message.uid, conn.error().text());
    co_return false;
  }
  auto saved = mail::storage::save_message_in_conn(**conn, record, true);
  if (!saved) {
    run.rollback();
    logging::error(kImapTarget, "[SERVER-SEARCH] 저장 실패 uid={}: {}", message.uid, saved.error());
    co_return false;
  }
  // A failed commit is rolled back as well, so that the run is not left with an open transaction
  // when the next message begins one.
  if (auto committed = run.commit(); !committed) {
    run.rollback();
    logging::error(kImapTarget, "[SERVER-SEARCH] 저장 실패 uid={}: {}", message.uid, committed.error().text());
    co_return false;
  }
  if (!header.attachments.empty()) {
    // Written by a transaction of its own, which takes the turn as every writer does.
    run.end();
    auto rows = sync::imap_provider::headers::to_store_attachments(header.attachments);
    // The guard ties the attachment write to this folder, uid and generation. Without a known
    // UIDVALIDITY that part of the guard is left empty.
    mail::storage::ServerWriteGuard guard = mail::storage::BridgeGuard{
        std::nullopt, folder_id, message.uid,
        uid_validity ? std::optional<std::int64_t>(*uid_validity) : std::nullopt};
    auto stored = co_await mail::storage::save_server_attachments(pool, saved->message_id, std::move(rows), guard);
    if (!stored) {
      logging::warn(kImapTarget, "[SERVER-SEARCH] 첨부 저장 실패 uid={} message={}: {}", message.uid,
                    saved->message_id, stored.error());
    } else if (*stored) {
      logging::debug(kImapTarget, "[SERVER-SEARCH] 첨부 저장 생략(쓰기 가드) uid={} message={}", message.uid,
                     saved->message_id);
    }
  }
  // True even when the attachments failed or were skipped, because the message itself is already
  // committed by then.
  co_return true;
}

}  // namespace

// Trims the keyword and turns control characters into spaces, since a line break inside a quoted
// value would break the command line. For example "a\r\nb" becomes "a", two spaces, "b".
std::string search_keyword(std::string_view keyword) {
  std::string trimmed = mail::search::trim(keyword);
  std::string out;
  out.reserve(trimmed.size());
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const auto c = static_cast<unsigned char>(trimmed[i]);
    if (c < 0x20 || c == 0x7f) {
      out += ' ';
    } else if (c == 0xc2 && i + 1 < trimmed.size() && static_cast<unsigned char>(trimmed[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(trimmed[i + 1]) <= 0x9f) {
      out += ' ';  // a C1 control, U+0080..U+009F
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The search as plain text. The keyword ab without charset gives OR OR OR OR SUBJECT "ab" FROM
// "ab" TO "ab" CC "ab" BCC "ab"; a keyword that is empty after cleaning gives an empty string.
std::string build_imap_search_query(std::string_view keyword, bool with_charset) {
  const std::string k = search_keyword(keyword);
  if (k.empty()) return {};
  const std::string v = "\"" + escape_quoted(k) + "\"";
  return fmt::format("{}OR OR OR OR SUBJECT {} FROM {} TO {} CC {} BCC {}", with_charset ? "CHARSET UTF-8 " : "", v, v,
                     v, v, v);
}

std::optional<mail::imap_client::CommandLine> build_imap_search_command(std::string_view keyword,
                                                                        bool with_charset) {
  const std::string k = search_keyword(keyword);
  if (k.empty()) return std::nullopt;
  mail::imap_client::CommandLine line("UID SEARCH");
  if (with_charset) line.raw("CHARSET UTF-8");
  // OR in IMAP is a prefix operator with exactly two operands, so joining five header keys takes
  // four of them. Adding a header to the list below needs one more OR here and in
  // build_imap_search_query.
  line.raw("OR OR OR OR");
  for (const char* header : {"SUBJECT", "FROM", "TO", "CC", "BCC"}) line.raw(header).search_value(k);
  return line;
}

// local must be sorted ascending, and hits must have duplicates side by side. Zero is skipped
// because it is not a valid IMAP uid. Hits 0, 4, 4, 7 with 7 stored locally give just 4.
std::vector<std::uint32_t> missing_uids(const std::vector<std::uint32_t>& hits,
                                        const std::vector<std::uint32_t>& local) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t uid : hits) {
    if (uid == 0 || std::binary_search(local.begin(), local.end(), uid)) continue;
    if (!out.empty() && out.back() == uid) continue;
    out.push_back(uid);
  }
  return out;
}

asio::awaitable<void> logout_within_budget(ImapSession session) {
  // Logging out is a courtesy to the server, so neither a failure nor running out of time is
  // passed on. The session is consumed either way.
  auto done = co_await rt::with_timeout(mail::imap_client::logout(std::move(session)), kLogoutBudget);
  (void)done;
}

asio::awaitable<std::expected<FolderSearchResult, std::string>> search_one_folder(
    std::string account_id, std::string folder_id, std::string folder_path, std::string keyword,
    db::pool::PoolHandle pool, rt::CancellationToken cancel) {
  auto phase = co_await rt::with_timeout(timed_folder_phase(pool, account_id, folder_id, folder_path, keyword, cancel),
                                         kFolderPhaseLimit);
  // Two layers of result: an empty outer one means that the time limit ran out, while an error in
  // the inner one comes from connecting, selecting, searching or reading local uids.
  if (!phase) {
    co_return std::unexpected(fmt::format("폴더 timeout ({}초, 연결/SELECT/SEARCH): {}", kFolderPhaseLimit.count(),
                                          folder_id));
  }
  if (!*phase) co_return std::unexpected(phase->error());
  SearchedFolder folder = std::move(**phase);
  FolderSearchResult out{folder_id, folder.server_hits, 0, false};
  if (!folder.missing.empty()) {
    // The fetch runs outside the phase limit and has its own budget. Trouble in it marks the
    // folder incomplete and keeps the hit count, where trouble in the first phase fails the whole
    // folder.
    auto saved = co_await fetch_and_save_uids(folder.uid_validity, pool, folder.session, account_id, folder_id,
                                              folder_path, std::move(folder.missing), cancel);
    out.new_count = saved.saved;
    out.incomplete = saved.incomplete;
  }
  logging::debug(kImapTarget, "[SERVER-SEARCH] 폴더 검색 folder={} server_hits={} new={}", folder_id, out.server_hits,
                 out.new_count);
  co_await logout_within_budget(std::move(folder.session));
  co_return out;
}

// Fetches headers for the given uids and stores them, on a session that must already have the
// folder selected. The session is borrowed: when session_poisoned comes back set, the caller must
// not send further commands on it.
asio::awaitable<FetchSaveResult> fetch_and_save_uids(std::optional<std::uint32_t> uid_validity,
                                                     db::pool::PoolHandle pool, ImapSession& session,
                                                     std::string account_id, std::string folder_id,
                                                     std::string folder_path, std::vector<std::uint32_t> uids,
                                                     rt::CancellationToken cancel) {
  FetchSaveResult out;
  // The guard lives in this local until the function returns, so the folder stays locked through
  // the checks and all batches.
  auto locked = co_await lock_folder(account_id, folder_id, cancel);
  if (!locked) {
    if (locked.error()) {
      logging::debug(kImapTarget, "[SERVER-SEARCH] 폴더 잠금 대기 취소 folder={}", folder_id);
    } else {
      logging::warn(kImapTarget, "[SERVER-SEARCH] 폴더 잠금 대기 {}초 초과 — 저장 생략 folder={}",
                    kFolderLockWait.count(), folder_id);
    }
    out.incomplete = true;
    co_return out;
  }
  // Checked after the lock is held, because the folder may have been rebuilt during the wait.
  // Under a new UIDVALIDITY the same uid can name a different message, and headers would be stored
  // under the wrong identity.
  auto same = co_await sync::imap_provider::reconcile::abort_fetch_on_uidvalidity_change(uid_validity, pool, folder_id,
                                                                                        folder_path);
  if (!same) {
    logging::debug(kImapTarget, "[SERVER-SEARCH] SELECT 이후 폴더 세대 변경 — 저장 생략 folder={}: {}", folder_id,
                   same.error().text());
    out.incomplete = true;
    co_return out;
  }
  auto pending = co_await mail::storage::sync_state::get_pending_op_source_uids(pool, folder_id);
  if (!pending) {
    logging::warn(kImapTarget, "[SERVER-SEARCH] 대기 작업 UID 조회 실패 — 필터 없이 진행 folder={}: {}", folder_id,
                  pending.error());
  } else {
    // Uids that are the source of a pending operation are left out and do not count as incomplete.
    // If the lookup fails, the fetch goes on with the full list.
    std::erase_if(uids, [&](std::uint32_t uid) { return pending->contains(uid); });
  }
  // Sorting puts duplicates side by side, which std::unique relies on, and makes the batches run
  // in ascending uid order.
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  const std::size_t total = uids.size();
  std::size_t attempted = 0;
  // The clock starts after the lock wait and the checks, so time spent there does not use up the
  // fetch budget.
  const auto budget_start = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < total; at += kHeaderBatch) {
    if (cancel.is_cancelled()) {
      out.incomplete = true;
      break;
    }
    const auto elapsed = std::chrono::steady_clock::now() - budget_start;
    if (elapsed >= kFetchBudget) {
      out.incomplete = true;
      logging::warn(kImapTarget, "[SERVER-SEARCH] 헤더 가져오기 예산 {}초 소진 — {}/{} UID 처리 후 중단 folder={}",
                    kFetchBudget.count(), attempted, total, folder_id);
      break;
    }
    // A batch gets its normal limit or what is left of the budget, whichever is shorter. The check
    // above ensures that something is left.
    const auto limit = std::min<std::chrono::steady_clock::duration>(kHeaderFetchLimit, kFetchBudget - elapsed);
    const std::size_t end = std::min(total, at + kHeaderBatch);
    // Counted before the fetch, so the number in the budget warning covers batches tried and not
    // messages saved.
    attempted += end - at;
    std::string uid_set;
    for (std::size_t i = at; i < end; ++i) {
      if (i > at) uid_set += ',';
      uid_set += std::to_string(uids[i]);
    }
    auto fetched = co_await rt::with_timeout(
        sync::imap_provider::headers::fetch_headers_with_recovery(
            pool, account_id, folder_id, uid_set, "server_search", cancel, session,
            sync::imap_provider::headers::HeaderFetchMode::Standard),
        limit);
    if (!fetched) {
      logging::error(kImapTarget, "[SERVER-SEARCH] 헤더 가져오기 시간 초과 ({} ms) uids={} — 이후 배치 중단",
                     std::chrono::duration_cast<std::chrono::milliseconds>(limit).count(), uid_set);
      // A fetch cut off midway can leave part of its response unread on the connection, and the
      // next command would then read the wrong reply.
      out.session_poisoned = true;
      out.incomplete = true;
      break;
    }
    if (!*fetched) {
      const std::string& m = fetched->error();
      // Not every error spoils the connection, so the error text decides whether the caller may
      // keep it. The batch loop ends in both cases.
      out.session_poisoned = mail::imap_client::poisons_session(m);
      out.incomplete = true;
      if (m.find("sync.cancelled:") != std::string::npos) {
        logging::debug(kImapTarget, "[SERVER-SEARCH] 헤더 가져오기 취소 folder={}", folder_id);
      } else {
        logging::error(kImapTarget, "[SERVER-SEARCH] 헤더 가져오기 실패 uids={}: {}", uid_set, m);
      }
      break;
    }
    // Created after the network fetch and scoped to one batch, so other writers are not held up
    // while headers are being downloaded.
    db::pool::WriteRun run(pool);
    for (const auto& message : **fetched) {
      if (cancel.is_cancelled()) {
        out.incomplete = true;
        // Leaves the message loop alone; the batch loop tests the same token before it starts
        // another fetch. Messages saved so far stay committed and counted.
        break;
      }
      const bool ok = co_await save_one(run, pool, account_id, folder_id, uid_validity, message);
      if (ok) {
        ++out.saved;
      } else {
        // One message that fails to save does not stop the others in the batch.
        out.incomplete = true;
      }
    }
  }
  co_return out;
}

FolderFillSession::FolderFillSession(db::pool::PoolHandle pool, std::string account_id)
    : pool_(std::move(pool)), account_id_(std::move(account_id)) {}

// Connects if no session is kept, then selects the folder on each call, since the previous call
// may have left another one selected. On success session_ is set, which fill_reporting relies on
// when it dereferences it.
asio::awaitable<std::expected<std::optional<std::uint32_t>, std::string>> FolderFillSession::ensure_selected(
    std::string folder_path, rt::CancellationToken cancel) {
  if (!session_) {
    auto connected = co_await sync::imap_provider::connect_imap_with_retry_cancellable(pool_, account_id_, cancel);
    if (!connected) co_return std::unexpected(connected.error().text());
    session_.emplace(std::move(*connected));
    ++connects_;
  }
  auto selected = co_await mail::imap_client::select_folder(*session_, folder_path);
  if (!selected) {
    // An error that leaves the connection usable keeps the session for the next folder; otherwise
    // it is dropped and the next call connects again.
    if (mail::imap_client::poisons_session(selected.error())) session_.reset();
    co_return std::unexpected(selected.error());
  }
  co_return selected->uid_validity;
}

asio::awaitable<std::expected<FillResult, std::string>> FolderFillSession::fill_reporting(
    std::string folder_id, std::string folder_path, std::vector<std::uint32_t> uids, rt::CancellationToken cancel) {
  auto selected = co_await rt::with_timeout(ensure_selected(folder_path, cancel), kFolderPhaseLimit);
  if (!selected) {
    // The timeout may have struck in the middle of a command, so the state of the connection is
    // unknown and it is not reused.
    session_.reset();
    co_return std::unexpected(
        fmt::format("폴더 timeout ({}초, 연결/SELECT): {}", kFolderPhaseLimit.count(), folder_id));
  }
  if (!*selected) co_return std::unexpected(selected->error());
  auto saved = co_await fetch_and_save_uids(**selected, pool_, *session_, account_id_, folder_id, folder_path,
                                            std::move(uids), cancel);
  // Dropping the session here costs the next folder a new connection but keeps it from reading
  // leftovers of this one.
  if (saved.session_poisoned) session_.reset();
  co_return FillResult{saved.saved, saved.incomplete};
}

asio::awaitable<void> FolderFillSession::finish() {
  logging::debug(kImapTarget, "[SERVER-SEARCH] 채우기 세션 종료 account={} connects={}", account_id_, connects_);
  if (session_) {
    // Moving out of an optional leaves it engaged, so it is reset before the wait. A second finish
    // then finds no session and just logs.
    ImapSession session = std::move(*session_);
    session_.reset();
    co_await logout_within_budget(std::move(session));
  }
}

}  // namespace brimlet::mail::server_search::imap
