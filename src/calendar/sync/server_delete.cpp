#include "calendar/sync/server_delete.h"

#include <set>

#include <nlohmann/json.hpp>

#include "ascii/ascii.h"
#include "caldav/client/simple_webdav.h"
#include "caldav/client/urls.h"
#include "caldav/push_machine.h"
#include "caldav/push_queue.h"
#include "caldav/verdict_rows.h"
#include "caldav/ical/resource_edits.h"
#include "caldav/ical/resource_split.h"
#include "calendar/coverage.h"
#include "calendar/recurrence/instances.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/events.h"
#include "calendar/storage/folders.h"
#include "calendar/storage/gone_refusal.h"
#include "calendar/storage/identity.h"
#include "calendar/storage/move_state.h"
#include "calendar/storage/push_state.h"
#include "calendar/storage/shared_resource.h"
#include "calendar/storage/shared_write_turn.h"
#include "calendar/storage/todos.h"
#include "calendar/sync/collection_pull.h"
#include "calendar/sync/push_failure.h"
#include "calendar/sync/unsent_parts.h"
#include "calendar/sync/repush.h"
#include "calendar/sync/server_copy.h"
#include "calendar/sync/shared_write_over.h"
#include "calendar/sync/shared_move.h"
#include "config/rfc3339.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::calendar::sync {
namespace {

constexpr std::string_view kDeleteLog = "brimlet_desktop_lib::calendar::sync::server_delete";
constexpr const char* kBackfillIcs = "text/calendar; charset=utf-8";

std::optional<std::chrono::sys_seconds> scan_seconds(const std::string& text) {
  auto parsed = config::rfc3339::parse(text);
  if (!parsed) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(*parsed);
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) { return ascii::ieq(a, b); }

struct TombstoneRow {
  std::optional<std::string> ical_data, status, organizer, calendar_id, account_id, uid;
  std::vector<std::string> attendee_emails;
};

asio::awaitable<std::expected<std::optional<TombstoneRow>, std::string>> read_tombstone(db::pool::PoolHandle pool,
                                                                                       std::string id,
                                                                                       std::string updated_at) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare(
      "SELECT ical_data, status, organizer, attendees_json, calendar_id, account_id, uid FROM events WHERE id = ? AND "
      "updated_at = ? AND deleted = 1");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind_all(id, updated_at);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(row.error().text());
  if (!*row) co_return std::optional<TombstoneRow>();
  TombstoneRow out{stmt->column_optional_text(0), stmt->column_optional_text(1), stmt->column_optional_text(2),
                   stmt->column_optional_text(4), stmt->column_optional_text(5), stmt->column_optional_text(6), {}};
  auto attendees = nlohmann::json::parse(stmt->column_text(3), nullptr, false);
  if (attendees.is_array())
    for (const auto& a : attendees)
      if (a.is_object() && a.contains("email") && a["email"].is_string()) out.attendee_emails.push_back(a["email"]);
  co_return std::optional<TombstoneRow>(std::move(out));
}

asio::awaitable<std::optional<std::string>> calendar_user_address(db::pool::PoolHandle pool, std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::nullopt;
  auto found = db::query_texts(conn->get(), "SELECT calendar_user_address FROM accounts WHERE id = ? AND "
                                            "calendar_user_address IS NOT NULL", account_id);
  if (!found || found->empty()) co_return std::nullopt;
  co_return found->front();
}

SequenceBackfill skip(std::string reason) { return SequenceBackfill{SequenceBackfill::Skip{std::move(reason)}}; }

asio::awaitable<SequenceBackfill> backfill_steps(db::pool::PoolHandle pool, std::string event_id,
                                                 std::string updated_at, std::string url,
                                                 caldav::client::DavCredentials creds, std::optional<std::string> etag) {
  if (!etag) co_return skip("no_etag");
  auto row = co_await read_tombstone(pool, event_id, updated_at);
  if (!row) {
    logging::warn(kDeleteLog, "[CalDAV] SEQUENCE backfill 행 조회 실패: event_id={} err={}", event_id, row.error());
    co_return skip("db_error");
  }
  if (!*row) co_return SequenceBackfill{SequenceBackfill::Stale{}};
  const auto& t = **row;
  auto identity = co_await storage::calendar_identity_email(pool, t.calendar_id.value_or(""), t.account_id.value_or(""));
  if (!identity) {
    logging::warn(kDeleteLog, "[CalDAV] SEQUENCE backfill identity 조회 실패: event_id={} err={}", event_id,
                  identity.error());
    co_return skip("db_error");
  }
  if (!*identity) co_return skip("no_account");
  auto cua = co_await calendar_user_address(pool, t.account_id.value_or(""));
  if (t.status && equals_ascii_nocase(*t.status, "CANCELLED")) co_return skip("cancelled");
  const auto own = storage::normalize_identity_email((*identity)->account_email);
  if (storage::normalize_identity_email((*identity)->identity_email) != own) co_return skip("delegated_calendar");
  const auto organizer = storage::normalize_identity_email(t.organizer.value_or(""));
  if (organizer.empty()) co_return skip("not_organizer");
  if (organizer != own && (!cua || organizer != storage::normalize_identity_email(*cua))) co_return skip("not_organizer");
  bool other_attendee = false;
  for (const auto& a : t.attendee_emails) other_attendee = other_attendee || storage::normalize_identity_email(a) != organizer;
  if (!other_attendee) co_return skip("no_attendee");
  if (t.ical_data && !caldav::ical::add_missing_sequence(*t.ical_data)) co_return skip("has_sequence");

  caldav::client::SimpleWebDav dav(creds.email, creds.auth, current_transport()->requests);
  auto got = co_await dav.get_with_etag(url);
  if (!got) co_return SequenceBackfill{SequenceBackfill::Transport{got.error()}};
  if (got->status != 200) co_return skip("get_failed");
  if (!got->etag || *got->etag != *etag) co_return skip("server_changed");
  auto with_sequence = caldav::ical::add_missing_sequence(got->body);
  if (!with_sequence) co_return skip("has_sequence");
  // Kept like any text sent: should its answer be lost, the DELETE's 412 then finds the copy there is ours.
  const caldav::unanswered_put::Key key{caldav::unanswered_put::Rows::event_series, t.calendar_id.value_or(""),
                                        t.uid.value_or("")};
  co_await caldav::unanswered_put::before_put(pool, key, *with_sequence);
  auto put = co_await dav.put_update_response_etag(url, *with_sequence, kBackfillIcs, *etag);
  if (const auto* transport = std::get_if<caldav::client::PutUpdateOutcome::Transport>(&put.value))
    co_return SequenceBackfill{SequenceBackfill::Transport{transport->error}};
  if (const auto* http = std::get_if<caldav::client::PutUpdateOutcome::Http>(&put.value))
    co_return skip(http->status == 412 ? "put_412" : "put_failed");
  auto verify = co_await dav.get_with_etag(url);
  if (!verify) co_return SequenceBackfill{SequenceBackfill::Transport{verify.error()}};
  if (!verify->etag || verify->status != 200) co_return skip("verify_unavailable");
  if (caldav::ical::add_missing_sequence(verify->body)) co_return skip("verify_mismatch");
  if (caldav::ical::normalize_for_backfill_compare(*with_sequence) != caldav::ical::normalize_for_backfill_compare(verify->body))
    co_return skip("verify_mismatch");
  // The tombstone stands on the rewrite, still in flight: a kill before the DELETE leaves it to be deleted under it.
  auto stamped = co_await caldav::verdict_rows::apply_to_row(pool, caldav::unanswered_put::Rows::event_series, event_id,
                                                             updated_at, caldav::push_machine::rewritten(verify->etag),
                                                             storage::now_text());
  if (!stamped)
    logging::warn(kDeleteLog, "[CalDAV] SEQUENCE backfill etag stamp 실패(새 etag 로 계속): event_id={} err={}", event_id,
                  stamped.error());
  co_return SequenceBackfill{SequenceBackfill::Done{*verify->etag}};
}

asio::awaitable<void> invalidate_ctag_logged(db::pool::PoolHandle pool, const std::string& calendar_id) {
  auto done = co_await storage::invalidate_calendar_ctag(pool, calendar_id);
  if (!done)
    logging::warn(kDeleteLog, "[CalDAV] server-wins 후 ctag 무효화 실패: calendar_id={} err={}", calendar_id, done.error());
}

}  // namespace

std::string SequenceBackfill::debug() const {
  if (const auto* s = std::get_if<Skip>(&value)) return "Skip(\"" + s->reason + "\")";
  if (const auto* d = std::get_if<Done>(&value)) return "Done(\"" + d->etag + "\")";
  if (const auto* t = std::get_if<Transport>(&value)) return "Transport(\"" + t->error + "\")";
  return "Stale";
}

asio::awaitable<std::expected<PendingDeletes, std::string>> list_pending_deletes(db::pool::PoolHandle pool,
                                                                                std::string account_id,
                                                                                std::string table,
                                                                                std::string scan_time,
                                                                                caldav::push_gate::PushScanMode mode) {
  if (table != "events" && table != "todos") co_return std::unexpected("list_pending_deletes: unknown table " + table);
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare("SELECT id, calendar_id, uid, url, etag, updated_at, push_status, push_attempts, "
                                  "last_push_at FROM " + table +
                                  " WHERE account_id = ? AND deleted = 1 AND dirty = 1 AND url IS NOT NULL");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind(1, account_id);
  const auto now = scan_seconds(scan_time);
  const bool scheduled = mode == caldav::push_gate::PushScanMode::Scheduled;
  PendingDeletes out;
  std::size_t candidates = 0, backing_off = 0, in_flight = 0;
  for (;;) {
    auto row = stmt->step();
    if (!row) co_return std::unexpected(row.error().text());
    if (!*row) break;
    ++candidates;
    PendingDelete d{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_text(3),
                    stmt->column_text(5), stmt->column_optional_text(4), false};
    const auto status = stmt->column_optional_text(6);
    const auto attempts = stmt->column_int(7);
    if (attempts > storage::kMaxPushAttempts && scheduled) {
      logging::warn(kDeleteLog, "[CalDAV] {}delete 재-push 격리(최대 시도 초과) id={} attempts={}",
                    table == "events" ? "" : "todo ", d.id, attempts);
      ++out.quarantined;
      continue;
    }
    const auto verdict = caldav::push_gate::push_retry_gate(now, status, attempts, stmt->column_optional_text(8));
    if (verdict == caldav::push_gate::RetryVerdict::InFlight) {
      ++in_flight;
      continue;
    }
    if (verdict == caldav::push_gate::RetryVerdict::Backoff) {
      ++backing_off;
      if (scheduled) continue;
    }
    d.was_failed_transient = status && *status == "failed_transient";
    out.entries.push_back(std::move(d));
  }
  if (candidates > 0)
    logging::debug(kDeleteLog, "[CalDAV] 재-push 스캔(delete/{}) account={} mode={} 후보={} 대상={} (백오프대기={} in-flight={} 격리={})",
                   table, account_id, caldav::push_gate::name(mode), candidates, out.entries.size(), backing_off,
                   in_flight, out.quarantined);
  co_return out;
}

namespace {

// The text the deleted rows of the item hold (each row of a series holds the whole resource): the item as the user
// deleted it, which is our own write once its push was answered. Empty when none is stored or the store fails.
asio::awaitable<std::string> deleted_text_of(db::pool::PoolHandle pool, std::string calendar_id, std::string uid) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::string();
  for (const char* sql : {"SELECT ical_data FROM events WHERE calendar_id = ? AND uid = ? AND deleted = 1 AND "
                          "ical_data IS NOT NULL ORDER BY recurrence_id IS NOT NULL LIMIT 1",
                          "SELECT ical_data FROM todos WHERE calendar_id = ? AND uid = ? AND deleted = 1 AND "
                          "ical_data IS NOT NULL LIMIT 1"}) {
    auto found = db::query_texts(conn->get(), sql, calendar_id, uid);
    if (found && !found->empty()) co_return found->front();
  }
  co_return std::string();
}

using DeleteOutcome = std::expected<caldav::client::SimpleWebDav::Deleted, caldav::errors::DavFailure>;

// The copy at the address judged by the item's own part, as a resource other items share is: only this item's part
// goes, and only when that part is a text of ours (the one the user's edit was made on, deleted, or sent
// unanswered); the others' parts stay as the copy holds them, whoever wrote them. Judged whole, our own write of
// another item there (its edit, its move out) would pass for another client's change and keep the delete from
// landing. A copy holding nothing but that part of ours is deleted under its version. None: the copy is not read
// whole, or holds only this item in a text that is none of ours, and is judged whole.
asio::awaitable<std::optional<DeleteOutcome>> delete_part_of_shared_copy(const caldav::client::SimpleWebDav& dav,
                                                                        db::pool::PoolHandle pool, std::string url,
                                                                        std::string calendar_id, std::string uid,
                                                                        const caldav::push_machine::CopyRead& read,
                                                                        caldav::errors::DavFailure refused) {
  if (read.kind != caldav::push_machine::CopyRead::Kind::whole || !read.etag) co_return std::nullopt;
  // A resource of one UID is not cut into parts: its text is that UID's own.
  const bool shared = caldav::ical::split_resource_by_uid(read.body).size() > 1;
  const bool alone = !shared && collection_pull::scan_raw_uids(read.body) == std::set<std::string>{uid};
  if (!shared && !alone) co_return std::nullopt;
  auto unanswered = co_await unanswered_texts_of(pool, calendar_id, uid);
  auto ours = unanswered;
  auto deleted_text = co_await deleted_text_of(pool, calendar_id, uid);
  ours.push_back(std::move(deleted_text));
  auto bases = co_await storage::edit_base_texts(pool, calendar_id, uid);
  if (bases) ours.insert(ours.end(), bases->begin(), bases->end());
  if (alone) {
    if (!part_is_one_of(read.body, uid, ours)) co_return std::nullopt;
    logging::info(kDeleteLog, "[CalDAV] DELETE 412 — 서버본의 이 항목이 우리 본문: 그 ETag 로 삭제 url={} etag={}", url, *read.etag);
    auto again = co_await dav.delete_resource(url, read.etag);
    co_return std::optional<DeleteOutcome>(std::move(again));
  }
  const caldav::errors::ServerCopy copy{*read.etag, read.body};
  auto laid = co_await delete_onto_anothers_write(dav, url, uid, copy, ours, std::move(unanswered));
  if (!laid) co_return std::optional<DeleteOutcome>(std::unexpected(std::move(refused)));
  if (!*laid) co_return std::optional<DeleteOutcome>(std::unexpected(std::move(laid->error())));
  co_return std::optional<DeleteOutcome>(caldav::client::SimpleWebDav::Deleted::removed);
}

// A DELETE refused (412) over the version the rows stand on is judged on the server's copy, as a PUT's refusal is:
// our own text (the item as the user deleted it, or a text whose answer never came) is deleted under its ETag;
// another client's copy, readable or not, keeps the refusal (the caller brings the item back, out of date over a copy
// it cannot read, so that passes read that copy again); a read that fails or is cut decides nothing, and the delete
// waits.
asio::awaitable<std::expected<caldav::client::SimpleWebDav::Deleted, caldav::errors::DavFailure>> delete_over_refusal(
    const caldav::client::SimpleWebDav& dav, db::pool::PoolHandle pool, std::string url, std::string calendar_id,
    std::string uid, caldav::errors::DavFailure refused) {
  using Kind = caldav::push_machine::Judgement::Kind;
  const auto unanswered = co_await unanswered_texts_of(pool, calendar_id, uid);
  const auto deleted_text = co_await deleted_text_of(pool, calendar_id, uid);
  const auto readable = readable_copy(uid);
  bool refused_over_own = false;
  for (int round = 0; round < 3; ++round) {
    auto read = co_await dav.read_copy(url);
    auto part = co_await delete_part_of_shared_copy(dav, pool, url, calendar_id, uid, read, refused);
    if (part) co_return std::move(*part);
    const auto judged = caldav::push_machine::judge_after_412(read, deleted_text, unanswered, readable);
    if (judged.kind == Kind::gone) co_return caldav::client::SimpleWebDav::Deleted::gone;
    if (judged.kind == Kind::conflict) co_return std::unexpected(std::move(refused));
    if (judged.kind == Kind::out_of_date) {
      refused.copy_unreadable = true;
      co_return std::unexpected(std::move(refused));
    }
    const bool ours = judged.kind == Kind::over_own || (judged.kind == Kind::landed && !deleted_text.empty());
    if (!ours) break;
    logging::info(kDeleteLog, "[CalDAV] DELETE 412 — 서버본이 우리 본문(삭제한 그대로/답 없는 push): 그 ETag 로 삭제 url={} etag={}",
                  url, *judged.etag);
    auto again = co_await dav.delete_resource(url, judged.etag);
    if (again || again.error().status != 412) co_return again;
    refused_over_own = true;
  }
  // A server that refuses the delete again under the very version it showed keeps its copy: a refusal, as before,
  // which brings the item back and tells the user, rather than a delete sent again at every pass.
  if (refused_over_own) co_return std::unexpected(std::move(refused));
  logging::warn(kDeleteLog, "[CalDAV] DELETE 412 뒤 서버본을 읽지 못함 — 판정 보류, 나중에 다시 url={}", url);
  co_return std::unexpected(caldav::errors::no_answer(
      "error.network.request_failed: DELETE 412 Precondition Failed, and the server's copy could not be read url=" + url));
}

// A delete made while the item's rows were refused as gone stands on no copy the server holds: the version it names
// can match only a copy another client put back since (a restore gives a resource back under the same ETag), and
// the rows at the address are no guide to what that copy holds: a resource several items shared comes back whole.
// Such a delete reads the address first. A resource shared with other items loses this one's part only, when that
// part is a text of ours (the one the user's edit was made on, deleted, or sent unanswered); any other copy is judged
// as after a refusal: nothing there is done, our own text is deleted under its ETag, another client's keeps the item.
// None: not such a delete.
asio::awaitable<std::optional<std::expected<caldav::client::SimpleWebDav::Deleted, caldav::errors::DavFailure>>>
judge_before_deleting(const caldav::client::SimpleWebDav& dav, db::pool::PoolHandle pool, std::string url,
                      std::string calendar_id, std::string uid) {
  using Outcome = std::expected<caldav::client::SimpleWebDav::Deleted, caldav::errors::DavFailure>;
  const bool gone = co_await storage::deleted_while_gone(pool, calendar_id, uid);
  if (!gone) co_return std::nullopt;
  logging::info(kDeleteLog, "[CalDAV] 없어진 항목의 삭제 — 주소의 사본을 먼저 읽고 판정 url={}", url);
  const caldav::errors::DavFailure refused{
      .status = 412, .text = "error.network.request_failed: DELETE not sent: the address holds a copy another client put back url=" + url};
  const auto read = co_await dav.read_copy(url);
  if (read.kind == caldav::push_machine::CopyRead::Kind::missing)
    co_return std::optional<Outcome>(caldav::client::SimpleWebDav::Deleted::gone);
  auto part = co_await delete_part_of_shared_copy(dav, pool, url, calendar_id, uid, read, refused);
  if (part) co_return part;
  auto judged = co_await delete_over_refusal(dav, std::move(pool), url, std::move(calendar_id), std::move(uid), refused);
  co_return std::optional<Outcome>(std::move(judged));
}

// A delete that knows no version of the item (a create or edit answered without an ETag the server never named
// since) cannot ask the server to refuse a newer copy: sent unconditionally, it would delete another client's edit
// unread. The address's copy is read first and judged as after a refusal.
asio::awaitable<std::expected<caldav::client::SimpleWebDav::Deleted, caldav::errors::DavFailure>> judge_without_version(
    const caldav::client::SimpleWebDav& dav, db::pool::PoolHandle pool, std::string url, std::string calendar_id,
    std::string uid) {
  const caldav::errors::DavFailure refused{
      .status = 412,
      .text = "error.network.request_failed: DELETE not sent: no version of the item is known and the address holds "
              "another client's copy url=" + url};
  co_return co_await delete_over_refusal(dav, std::move(pool), std::move(url), std::move(calendar_id), std::move(uid),
                                         refused);
}

}  // namespace

asio::awaitable<caldav::client::DoneResult> remove_from_resource(db::pool::PoolHandle pool,
                                                                 const caldav::client::DavCredentials& creds,
                                                                 std::string url, std::string calendar_id,
                                                                 std::string href, std::string uid,
                                                                 std::optional<std::string> if_match) {
  caldav::client::SimpleWebDav dav(creds.email, creds.auth, current_transport()->requests);
  // Other UIDs of a shared resource write it too: one at a time, each over the version the one before it left.
  auto turn = co_await storage::take_shared_write_turn(pool, calendar_id, href, uid);
  if (!if_match) {
    // A row with an unsent edit keeps no ETag of its own, only the base that edit was made on: the delete goes over
    // that version, so that a newer copy of another client's is refused (412) rather than deleted unread.
    auto base = co_await storage::stored_base_etag(pool, calendar_id, href, uid);
    if (!base) co_return std::unexpected(caldav::errors::no_answer("error.database.query_failed: " + base.error()));
    if_match = std::move(*base);
  }
  auto in_place = co_await unsent_sharers_server_parts(pool, creds, calendar_id, href, url, uid);
  if (!in_place) co_return std::unexpected(std::move(in_place.error()));
  const auto parts_read_at = in_place->read_at;
  auto remaining = co_await storage::resource_text_without(pool, calendar_id, href, uid, std::move(in_place->parts));
  if (!remaining)
    co_return std::unexpected(caldav::errors::no_answer("error.database.query_failed: " + remaining.error()));
  if (*remaining) {
    // Other events live in the same resource: it stays, without this one, and only over the version the
    // removal was made on (without a known ETag, the server's current one).
    if (!if_match) {
      auto current = co_await dav.head_etag(url);
      if (!current) co_return std::unexpected(std::move(current.error()));
      if (!*current) co_return std::unexpected(caldav::errors::no_answer("error.network.request_failed: no ETag for " + url));
      if_match = **current;
    }
    if_match = turn.over(*if_match);
    // Refused, the address's copy is read and judged as after every 412: our own rewrite there is done, a text of
    // ours whose answer named no version (this item's or another's there) is written over, nothing there (another
    // client deleted or moved the resource) is the delete's 404, another client's copy a refusal.
    auto own = co_await unanswered_texts_of(pool, calendar_id, uid);
    auto ours = turn.with_others_texts(own);
    auto put = co_await dav.put_update_own(url, **remaining, std::string(kBackfillIcs), *if_match, ours);
    std::string over = *if_match;
    std::optional<caldav::errors::ServerCopy> onto_their_copy;
    if (!put && put.error().status == 412 && put.error().server_copy) {
      // Another client wrote the resource since: only a change of this item's own part keeps it.
      const auto copy = *put.error().server_copy;
      auto deleted_text = co_await deleted_text_of(pool, calendar_id, uid);
      own.push_back(std::move(deleted_text));
      // A delete made after an unsent edit holds that edit: the text the edit was made on tells their change apart.
      auto bases = co_await storage::edit_base_texts(pool, calendar_id, uid);
      if (bases) own.insert(own.end(), bases->begin(), bases->end());
      auto laid = co_await delete_onto_anothers_write(dav, url, uid, copy, own, std::move(ours));
      if (laid) {
        put = std::move(*laid);
        over = copy.etag;
        onto_their_copy = copy;
      }
    }
    if (!put && put.error().status == 404) {
      turn.release();
      auto settled = co_await delete_where_moved(pool, creds, std::move(calendar_id), std::move(uid), std::nullopt);
      co_return settled;
    }
    if (!put) co_return std::unexpected(std::move(put.error()));
    over = version_written_over(over, *put, parts_read_at).value_or(over);
    turn.wrote(over, *put);
    // Laid onto another client's copy, the write carried the others' parts as that copy holds them: their rows take
    // those parts first, so that the version the write left names what they hold. Rows that cannot take them keep
    // the version they stand on, which the new one does not move, and the next pull reads the resource again.
    if (onto_their_copy) {
      auto taken = co_await take_copy_for_sharers(pool, calendar_id, uid, url, *onto_their_copy);
      if (!taken)
        logging::warn(kDeleteLog, "[CalDAV] 다른 항목들이 서버본을 받지 못함 — 옛 버전에 남음 url={} err={}", url, taken.error());
    }
    auto shared = co_await storage::share_resource_etag(pool, calendar_id, href, uid, *put, over);
    if (!shared)
      logging::warn(kDeleteLog, "[CalDAV] 공유 리소스 etag 전파 실패: calendar_id={} err={}", calendar_id, shared.error());
    co_return caldav::client::DoneResult{};
  }
  auto judged_first = co_await judge_before_deleting(dav, pool, url, calendar_id, uid);
  if (!judged_first && !if_match) {
    auto judged = co_await judge_without_version(dav, pool, url, calendar_id, uid);
    judged_first = std::move(judged);
  }
  std::expected<caldav::client::SimpleWebDav::Deleted, caldav::errors::DavFailure> deleted;
  if (judged_first) {
    deleted = std::move(*judged_first);
  } else {
    auto sent = co_await dav.delete_resource(url, if_match);
    deleted = std::move(sent);
  }
  if (!judged_first && !deleted && deleted.error().status == 412 && if_match) {
    // Refused over the version the rows stand on: the copy at the old address is judged first.
    auto judged = co_await delete_over_refusal(dav, pool, url, calendar_id, uid, std::move(deleted.error()));
    deleted = std::move(judged);
  }
  if (deleted && *deleted == caldav::client::SimpleWebDav::Deleted::removed) {
    // The old address held it: no move of it took place, whatever was kept of one.
    auto forgot = co_await storage::forget_unsettled_move(pool, calendar_id, uid);
    if (!forgot) logging::warn(kDeleteLog, "[CalDAV] 이동 기록 삭제 실패: uid={} err={}", uid, forgot.error());
    co_return caldav::client::DoneResult{};
  }
  if (!deleted && deleted.error().status != 412) co_return std::unexpected(std::move(deleted.error()));
  // Gone from its address, or changed there: a move of ours whose outcome was never told may have taken it.
  std::optional<caldav::errors::DavFailure> at_old;
  if (!deleted) at_old = std::move(deleted.error());
  auto settled = co_await delete_where_moved(pool, creds, std::move(calendar_id), std::move(uid), std::move(at_old));
  co_return settled;
}

asio::awaitable<SequenceBackfill> backfill_sequence_before_delete(db::pool::PoolHandle pool, std::string event_id,
                                                                  std::string updated_at, std::string url,
                                                                  caldav::client::DavCredentials creds,
                                                                  std::optional<std::string> etag) {
  auto result = co_await backfill_steps(pool, event_id, std::move(updated_at), std::move(url), std::move(creds),
                                        std::move(etag));
  logging::info(kDeleteLog, "[CalDAV] SEQUENCE backfill event_id={} result={}", event_id, result.debug());
  co_return result;
}

asio::awaitable<std::expected<bool, std::string>> restore_event_after_delete_rejected(
    db::pool::PoolHandle pool, std::string calendar_id, std::string event_id, std::string updated_at,
    const caldav::errors::DavFailure& refused) {
  const auto verdict = caldav::push_machine::delete_refused(false, refused.copy_unreadable);
  auto taken = co_await caldav::verdict_rows::apply_to_row(pool, caldav::unanswered_put::Rows::event_series, event_id, updated_at,
                                                           verdict, storage::now_text());
  if (!taken) co_return std::unexpected(taken.error());
  const bool restored = *taken;
  if (!restored) logging::info(kDeleteLog, "[CalDAV] server-wins 클레임 보류 — DELETE 왕복 중 재편집 감지(id={})", event_id);
  logging::warn(kDeleteLog, "[CalDAV] server-wins — DELETE 거절로 삭제를 되돌림 claimed={} calendar_id={} event_id={}",
                restored, calendar_id, event_id);
  if (!restored) co_return false;
  co_await invalidate_ctag_logged(pool, calendar_id);
  auto event = co_await storage::get_event(pool, event_id);
  if (!event || !*event) {
    logging::warn(kDeleteLog, "[CalDAV] server-wins 후 이벤트 조회 실패: event_id={} err={}", event_id,
                  event ? std::string("row not found") : event.error());
    co_return true;
  }
  if (!(*event)->recurrence_id) {
    const auto range = coverage::expansion_range_for((*event)->account_id).to_ical();
    auto expanded = co_await recurrence::expand_event_instances(pool, **event, range.first, range.second);
    if (!expanded)
      logging::warn(kDeleteLog, "[CalDAV] server-wins 후 instance 재확장 실패: event_id={} err={}", event_id,
                    expanded.error());
  }
  co_return true;
}

asio::awaitable<std::expected<bool, std::string>> restore_todo_after_delete_rejected(
    db::pool::PoolHandle pool, std::string calendar_id, std::string todo_id, std::string updated_at,
    const caldav::errors::DavFailure& refused) {
  const auto verdict = caldav::push_machine::delete_refused(false, refused.copy_unreadable);
  auto taken = co_await caldav::verdict_rows::apply_to_row(pool, caldav::unanswered_put::Rows::todo, todo_id, updated_at,
                                                           verdict, storage::now_text());
  if (!taken) co_return std::unexpected(taken.error());
  const bool restored = *taken;
  if (!restored) logging::info(kDeleteLog, "[CalDAV] server-wins 클레임 보류 — todo DELETE 왕복 중 재편집 감지(id={})", todo_id);
  logging::warn(kDeleteLog, "[CalDAV] server-wins — todo DELETE 거절로 삭제를 되돌림 claimed={} calendar_id={} todo_id={}",
                restored, calendar_id, todo_id);
  if (restored) {
    co_await invalidate_ctag_logged(pool, calendar_id);
  }
  co_return restored;
}

asio::awaitable<std::expected<std::size_t, std::string>> push_pending_deletes(
    db::pool::PoolHandle pool, std::string account_id, caldav::client::DavCredentials creds,
    std::optional<platform::AppHandle> app, bool events, std::string scan_time, caldav::push_gate::PushScanMode mode) {
  const std::string table = events ? "events" : "todos";
  auto scan = co_await list_pending_deletes(pool, account_id, table, scan_time, mode);
  if (!scan) co_return std::unexpected(scan.error());
  if (!scan->entries.empty())
    logging::info(kDeleteLog, "[Calendar Repush] account={} {} DELETE 재-push 대상 {} 건", account_id,
                  events ? "이벤트" : "할일", scan->entries.size());
  for (const auto& t : scan->entries) {
    // A write of the item still on its way in this process (the command's delete, held by the server) is left to
    // its sender: sent again from here, it would go under what the rows knew before that write's turn.
    auto key = caldav::push_queue::push_key(events ? "event" : "todo", t.calendar_id, t.uid);
    auto ticket = caldav::push_queue::try_reserve(std::move(key));
    if (!ticket) {
      logging::info(kDeleteLog, "[Calendar Repush] 쓰기 순번 진행 중 — 이번 패스 delete 건너뜀: id={}", t.id);
      continue;
    }
    bool counted = true;
    std::expected<void, std::string> marked;
    if (events) {
      marked = co_await storage::mark_push_attempt_events(pool, t.calendar_id, t.uid);
    } else {
      marked = co_await storage::mark_push_attempt_todo(pool, t.id);
    }
    if (!marked) {
      logging::warn(kDeleteLog, "[Calendar Repush] {}delete push_attempt 마킹 실패 (계속 진행): id={} err={}",
                    events ? "" : "todo ", t.id, marked.error());
      counted = false;
    }
    const auto url = caldav::client::resolve_full_url(creds.base_url, t.url);
    std::optional<std::string> if_match = t.etag;
    std::optional<caldav::errors::DavFailure> failure;
    if (events) {
      auto backfill = co_await backfill_sequence_before_delete(pool, t.id, t.updated_at, url, creds, t.etag);
      if (std::holds_alternative<SequenceBackfill::Stale>(backfill.value)) continue;
      if (const auto* transport = std::get_if<SequenceBackfill::Transport>(&backfill.value))
        failure = caldav::errors::no_answer(transport->error);
      if (const auto* done = std::get_if<SequenceBackfill::Done>(&backfill.value)) if_match = done->etag;
    }
    if (!failure) {
      caldav::client::DoneResult deleted;
      deleted = co_await remove_from_resource(pool, creds, url, t.calendar_id, t.url, t.uid, if_match);
      if (deleted) {
        // Nothing is left on the server for a later writer of the key to match.
        ticket->set_outcome(caldav::push_queue::Skipped{});
        std::expected<void, std::string> removed;
        if (events) {
          removed = co_await storage::hard_delete_deleted_event(pool, t.id);
        } else {
          removed = co_await storage::hard_delete_deleted_todo(pool, t.id);
        }
        if (!removed)
          logging::warn(kDeleteLog, "[Calendar Repush] {} hard delete 실패: id={} err={}", events ? "이벤트" : "todo",
                        t.id, removed.error());
        continue;
      }
      failure = deleted.error();
    }
    const bool refused = failure->status == 412 || failure->status == 403;
    if (refused) {
      std::expected<bool, std::string> restored;
      if (events) {
        restored = co_await restore_event_after_delete_rejected(pool, t.calendar_id, t.id, t.updated_at, *failure);
      } else {
        restored = co_await restore_todo_after_delete_rejected(pool, t.calendar_id, t.id, t.updated_at, *failure);
      }
      if (!restored)
        logging::warn(kDeleteLog, "[Calendar Repush] {}delete server-wins 클레임 실패: id={} err={}",
                      events ? "" : "todo ", t.id, restored.error());
    } else {
      std::expected<void, std::string> booked;
      if (events) {
        booked = co_await mark_events_push_failure(pool, t.calendar_id, t.uid, *failure, counted, true);
      } else {
        booked = co_await mark_todo_push_failure(pool, t.id, *failure, counted, true);
      }
      if (!booked)
        logging::warn(kDeleteLog, "[Calendar Repush] {}delete push_failed 마킹 실패: id={} err={}",
                      events ? "" : "todo ", t.id, booked.error());
    }
    if (app && (!t.was_failed_transient || refused))
      emit_calendar_sync_failed(*app, t.id, events ? "event" : "todo", "delete", *failure);
  }
  co_return scan->quarantined;
}

}  // namespace brimlet::calendar::sync
