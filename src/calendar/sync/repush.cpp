#include "calendar/sync/repush.h"

#include <set>

#include "caldav/client/simple_webdav.h"
#include "caldav/client/urls.h"
#include "caldav/errors.h"
#include "caldav/ical/zone_blocks.h"
#include "caldav/push_gate.h"
#include "caldav/push_queue.h"
#include "caldav/split_tails.h"
#include "caldav/unanswered_put.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/push_columns.h"
#include "calendar/storage/shared_resource.h"
#include "calendar/storage/shared_write_turn.h"
#include "calendar/storage/todos.h"
#include "calendar/sync/moved_resource.h"
#include "calendar/sync/push_failure.h"
#include "calendar/sync/unsent_parts.h"
#include "calendar/sync/server_copy.h"
#include "calendar/sync/server_delete.h"
#include "calendar/sync/shared_write_over.h"
#include "calendar/sync/unanswered_create.h"
#include "config/rfc3339.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::calendar::sync {
namespace {

constexpr std::string_view kRepushLog = "brimlet_desktop_lib::calendar::sync::repush";
constexpr const char* kIcsType = "text/calendar; charset=utf-8";

// If-Match the ETag the edit was based on; a resource never pushed is created strictly, so that one that is
// already there reports 412 instead of being overwritten. Either 412 is judged on the copy read back: the text sent
// (a push cut off by a crash that landed) or one of the texts kept unanswered is our own write, and the edit goes
// over it; anything else is another client's.
// The precondition is the one a command's push of the same row would choose (nothing came before it in this turn).
asio::awaitable<SharedPut> put_resource(db::pool::PoolHandle pool, const caldav::client::DavCredentials& creds,
                                        caldav::unanswered_put::Key key, const std::string& url, const std::string& body,
                                        const std::optional<std::string>& last_known_etag, bool was_failed_transient,
                                        const std::string& uid, const storage::SharedWriteTurn& turn,
                                        const std::string& calendar_id) {
  caldav::client::SimpleWebDav dav(creds.email, creds.auth, current_transport()->requests);
  // A text stored before written resources carried their zones gets the ones it names.
  const std::string sent = caldav::ical::with_zone_blocks(body);
  auto own = co_await caldav::unanswered_put::before_put(pool, key, sent);
  auto unanswered = turn.with_others_texts(std::move(own));
  const std::optional<std::string> status =
      was_failed_transient ? std::optional<std::string>("failed_transient") : std::nullopt;
  const auto precondition =
      caldav::client::precondition_of_row(std::nullopt, status, last_known_etag).chain(caldav::push_queue::First{});
  auto note = co_await caldav::unanswered_put::answer_note(pool, std::move(key), sent);
  auto written = co_await put_shared_edit(dav, pool, calendar_id, uid, url, sent, kIcsType, precondition,
                                          readable_copy(uid), std::move(unanswered), std::move(note));
  co_return written;
}

asio::awaitable<void> invalidate_after_claim(db::pool::PoolHandle pool, const std::string& calendar_id,
                                             const std::expected<bool, std::string>& claim) {
  if (!claim || !*claim) co_return;
  auto done = co_await storage::invalidate_calendar_ctag(pool, calendar_id);
  if (!done)
    logging::warn(kRepushLog, "[Calendar Repush] server-wins 후 ctag 무효화 실패: calendar_id={} err={}", calendar_id,
                  done.error());
}

std::string claim_text(const std::expected<bool, std::string>& claim) {
  if (!claim) return "Err(" + claim.error() + ")";
  return *claim ? "Ok(true)" : "Ok(false)";
}

// Only a request that produced no HTTP answer gives its attempt back: a server that keeps answering 500 is
// counted towards quarantine like any other refusal.
bool never_answered(const caldav::errors::DavFailure& failure) { return failure.status == 0; }

}  // namespace

caldav::push_queue::PrevOutcome PushOutcome::as_prev() const {
  namespace pq = caldav::push_queue;
  if (const auto* pushed = std::get_if<Pushed>(&value)) return pq::Pushed{pushed->etag};
  if (const auto* failed = std::get_if<Failed>(&value)) {
    if (failed->conflict) return pq::Conflict{};
    return pq::Failed{};
  }
  return pq::Skipped{};
}

asio::awaitable<std::expected<void, std::string>> mark_events_push_failure(db::pool::PoolHandle pool,
                                                                          std::string calendar_id, std::string uid,
                                                                          caldav::errors::DavFailure failure,
                                                                          bool counted, bool of_delete) {
  const caldav::unanswered_put::Key key{caldav::unanswered_put::Rows::event_series, calendar_id, uid};
  const auto verdict =
      caldav::push_machine::after_failure(failure.status, counted && never_answered(failure), of_delete,
                                          failure.copy_unread);
  auto marked = co_await storage::record_push_outcome(pool, key, verdict);
  if (!marked) co_return std::unexpected(marked.error());
  logging::warn(kRepushLog, "[CalDAV] push 실패: calendar_id={} uid={} error={}", calendar_id, uid, failure.text);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> mark_todo_push_failure(db::pool::PoolHandle pool, std::string id,
                                                                        caldav::errors::DavFailure failure,
                                                                        bool counted, bool of_delete) {
  const caldav::unanswered_put::Key key{caldav::unanswered_put::Rows::todo, id, {}};
  const auto verdict =
      caldav::push_machine::after_failure(failure.status, counted && never_answered(failure), of_delete,
                                          failure.copy_unread);
  auto marked = co_await storage::record_push_outcome(pool, key, verdict);
  if (!marked) co_return std::unexpected(marked.error());
  logging::warn(kRepushLog, "[CalDAV] todo push 실패: id={} error={}", id, failure.text);
  co_return std::expected<void, std::string>{};
}

namespace {

// A push that ended before anything was sent (the parts of the other items of a shared resource unread, say) is a
// failure for now like any other: left marked in flight, it would hold every pass off for the mark's whole window.
asio::awaitable<PushOutcome> end_unsent_event_push(db::pool::PoolHandle pool, const storage::PendingPushEvent& entry,
                                                   std::string resource_id, caldav::errors::DavFailure failure,
                                                   bool counted) {
  auto booked = co_await mark_events_push_failure(pool, entry.calendar_id, entry.uid, failure, counted);
  if (!booked)
    logging::warn(kRepushLog, "[Calendar Repush] 이벤트 push_failed 마킹 실패: calendar_id={} uid={} err={}",
                  entry.calendar_id, entry.uid, booked.error());
  co_return PushOutcome{PushOutcome::Failed{failure.text, std::move(resource_id), false, failure.status}};
}

asio::awaitable<PushOutcome> end_unsent_todo_push(db::pool::PoolHandle pool, std::string id,
                                                  caldav::errors::DavFailure failure, bool counted) {
  auto booked = co_await mark_todo_push_failure(pool, id, failure, counted);
  if (!booked) logging::warn(kRepushLog, "[Calendar Repush] 할일 push_failed 마킹 실패: id={} err={}", id, booked.error());
  co_return PushOutcome{PushOutcome::Failed{failure.text, std::move(id), false, failure.status}};
}

}  // namespace

asio::awaitable<PushOutcome> push_pending_event_now(db::pool::PoolHandle pool, caldav::client::DavCredentials creds,
                                                    storage::PendingPushEvent entry) {
  auto fresh = co_await storage::get_event_rows_updated_at(pool, entry.calendar_id, entry.uid);
  if (!fresh) {
    logging::warn(kRepushLog, "[Calendar Repush] 이벤트 CAS 스냅샷 조회 실패 — skip: calendar_id={} uid={} err={}",
                  entry.calendar_id, entry.uid, fresh.error());
    co_return PushOutcome{PushOutcome::Skipped{}};
  }
  std::vector<std::pair<std::string, std::string>> sorted;
  for (const auto& stamp : *fresh) sorted.emplace_back(stamp.id, stamp.updated_at);
  std::sort(sorted.begin(), sorted.end());
  if (sorted != entry.scan_generation) {
    logging::info(kRepushLog, "[Calendar Repush] scan 뒤 로컬 편집 — 이번 패스 건너뜀: calendar_id={} uid={}",
                  entry.calendar_id, entry.uid);
    co_return PushOutcome{PushOutcome::Skipped{}};
  }
  const std::string resource_id = fresh->empty() ? std::string() : fresh->front().id;
  bool counted = true;
  auto marked = co_await storage::mark_push_attempt_events(pool, entry.calendar_id, entry.uid);
  if (!marked) {
    logging::warn(kRepushLog, "[Calendar Repush] push_attempt 마킹 실패 (계속 진행): calendar_id={} uid={} err={}",
                  entry.calendar_id, entry.uid, marked.error());
    counted = false;
  }
  // The version the rows' text goes over: none makes the write a create.
  std::optional<std::string> base = entry.rep_last_known_etag;
  if (!base) {
    const caldav::unanswered_put::Key created{caldav::unanswered_put::Rows::event_series, entry.calendar_id, entry.uid};
    auto look = co_await before_create_resend(pool, creds, storage::ItemKind::event, created, entry.calendar_id,
                                              entry.rep_url, entry.uid);
    const Follow follow = look.follow;
    base = std::move(look.landed);
    if (follow == Follow::followed) co_return PushOutcome{PushOutcome::Skipped{true}};
    if (follow == Follow::undecided) {
      auto booked = co_await mark_events_push_failure(pool, entry.calendar_id, entry.uid, create_not_looked_up(), counted);
      if (!booked)
        logging::warn(kRepushLog, "[Calendar Repush] 이벤트 push_failed 마킹 실패: calendar_id={} uid={} err={}",
                      entry.calendar_id, entry.uid, booked.error());
      co_return PushOutcome{PushOutcome::Failed{create_not_looked_up().text, resource_id}};
    }
  }
  const auto url = caldav::client::resolve_full_url(creds.base_url, entry.rep_url);
  // Other UIDs of a shared resource write it too: one at a time, each over the version the one before it left, and
  // the parts read once the turn is ours (the server's part of another event read before its own write landed would
  // take that write back).
  auto turn = co_await storage::take_shared_write_turn(pool, entry.calendar_id, entry.rep_url, entry.uid);
  // Other events of the same resource go with the series.
  auto in_place =
      co_await unsent_sharers_server_parts(pool, creds, entry.calendar_id, entry.rep_url, url, entry.uid);
  if (!in_place) {
    auto ended = co_await end_unsent_event_push(pool, entry, resource_id, in_place.error(), counted);
    co_return ended;
  }
  const auto parts_read_at = in_place->read_at;
  auto body = co_await storage::resource_text_for_put(pool, entry.calendar_id, entry.rep_url, entry.uid, entry.rep_ical,
                                                      std::move(in_place->parts));
  if (!body) {
    auto failure = caldav::errors::no_answer("error.database.query_failed: " + body.error());
    auto ended = co_await end_unsent_event_push(pool, entry, resource_id, std::move(failure), counted);
    co_return ended;
  }
  const caldav::unanswered_put::Key key{caldav::unanswered_put::Rows::event_series, entry.calendar_id, entry.uid};
  const bool based = base.has_value();
  if (base) base = turn.over(*base);
  auto sent = co_await put_resource(pool, creds, key, url, *body, base, entry.was_failed_transient, entry.uid, turn,
                                    entry.calendar_id);
  auto put = std::move(sent.written);
  const auto went_over = version_written_over(sent.onto ? sent.onto : base, put ? *put : std::nullopt, parts_read_at);
  if (put) turn.wrote(went_over, *put);
  if (put) {
    // Laid onto another client's copy too, whose parts the other items' rows took (see the event's push).
    auto shared = co_await storage::share_resource_etag(pool, entry.calendar_id, entry.rep_url, entry.uid, *put, went_over);
    if (!shared)
      logging::warn(kRepushLog, "[Calendar Repush] 공유 리소스 etag 전파 실패: calendar_id={} uid={} err={}",
                    entry.calendar_id, entry.uid, shared.error());
    turn.release();
    const auto verdict = caldav::push_machine::acknowledged(*put);
    auto recorded = co_await storage::record_push_outcome(pool, key, verdict, storage::read_rows(*fresh));
    if (!recorded)
      logging::warn(kRepushLog, "[Calendar Repush] 이벤트 push_state 정리 실패: calendar_id={} uid={} err={}",
                    entry.calendar_id, entry.uid, recorded.error());
    if (*put) {
      auto based = co_await storage::base_newer_edit_on_landed(pool, entry.calendar_id, entry.uid, **put, entry.rep_ical);
      if (!based)
        logging::warn(kRepushLog, "[Calendar Repush] 새 편집의 바탕 기록 실패: calendar_id={} uid={} err={}",
                      entry.calendar_id, entry.uid, based.error());
    }
    co_return PushOutcome{PushOutcome::Pushed{*put}};
  }
  auto failure = put.error();
  if (failure.copy_unreadable) {
    auto read = storage::read_rows(*fresh);
    auto marked =
        co_await caldav::unanswered_put::hold_out_of_date(pool, key, failure.after_own, failure.status, std::move(read));
    if (!marked)
      logging::warn(kRepushLog, "[Calendar Repush] 낡은 사본 표시 실패: calendar_id={} uid={} err={}", entry.calendar_id,
                    entry.uid, marked.error());
    // Nothing to tell: the edit had landed, answered; or a refusal for good waits for the pull's read of the copy,
    // which tells it only when that copy is not the edit.
    if (failure.after_own || failure.status != 412) co_return PushOutcome{PushOutcome::Skipped{}};
    co_return PushOutcome{PushOutcome::Failed{failure.text, resource_id, false, failure.status}};
  }
  if (failure.after_own && failure.server_copy) {
    // Sent again to learn the version of a text that had landed: the copy is a change made since, taken untold.
    CopyPlace place{entry.calendar_id, entry.rep_url, creds.base_url};
    auto taken = co_await take_copy_clean_events(pool, *fresh, std::move(place), *failure.server_copy);
    if (!taken)
      logging::warn(kRepushLog, "[Calendar Repush] 반영 뒤 바뀐 서버본 저장 실패: calendar_id={} uid={} err={}",
                    entry.calendar_id, entry.uid, taken.error());
    co_return PushOutcome{PushOutcome::Skipped{}};
  }
  if (failure.status == 412) {
    CopyPlace place{entry.calendar_id, entry.rep_url, creds.base_url};
    auto claim = co_await take_server_copy_events(pool, *fresh, std::move(place), failure.server_copy);
    logging::warn(kRepushLog, "[Calendar Repush] 이벤트 412 server-wins 클레임={} calendar_id={} uid={}", claim_text(claim),
                  entry.calendar_id, entry.uid);
    co_await invalidate_after_claim(pool, entry.calendar_id, claim);
    co_return PushOutcome{PushOutcome::Failed{failure.text, resource_id, true, failure.status}};
  }
  Follow followed = Follow::nowhere;
  if (failure.status == 404 && based) {
    // Gone from its address: the edit may follow its resource where the server now has it.
    followed = co_await follow_moved_event(pool, creds, entry.calendar_id, entry.rep_url, entry.uid);
    if (followed == Follow::followed) co_return PushOutcome{PushOutcome::Skipped{true}};
    failure = failure_after_look(std::move(failure), followed);
  }
  auto booked = co_await mark_events_push_failure(pool, entry.calendar_id, entry.uid, failure, counted);
  if (!booked)
    logging::warn(kRepushLog, "[Calendar Repush] 이벤트 push_failed 마킹 실패: calendar_id={} uid={} err={}",
                  entry.calendar_id, entry.uid, booked.error());
  if (followed == Follow::listed_elsewhere || followed == Follow::listed_as_sent) {
    const bool gave_way = co_await give_way_to_listed_copy(pool, storage::ItemKind::event, resource_id);
    // Another client moved the item after the text sent last had landed: the edit is on the server where the copy is
    // listed, and nothing of it was lost by giving way.
    if (gave_way && followed == Follow::listed_as_sent) co_return PushOutcome{PushOutcome::Skipped{}};
  }
  co_return PushOutcome{PushOutcome::Failed{failure.text, resource_id, false, failure.status, failure.copy_unread}};
}

asio::awaitable<PushOutcome> push_pending_todo_now(db::pool::PoolHandle pool, caldav::client::DavCredentials creds,
                                                   storage::PendingPushTodo entry) {
  auto current = co_await storage::get_todo_updated_at(pool, entry.id);
  if (!current) {
    logging::warn(kRepushLog, "[Calendar Repush] 할일 CAS 조회 실패 — skip: id={} err={}", entry.id, current.error());
    co_return PushOutcome{PushOutcome::Skipped{}};
  }
  if (!*current) {
    logging::warn(kRepushLog, "[Calendar Repush] 할일 행 소실(동시 삭제) — skip: id={}", entry.id);
    co_return PushOutcome{PushOutcome::Skipped{}};
  }
  if (**current != entry.updated_at) {
    logging::info(kRepushLog, "[Calendar Repush] scan 뒤 로컬 편집 — 이번 패스 건너뜀: todo_id={}", entry.id);
    co_return PushOutcome{PushOutcome::Skipped{}};
  }
  bool counted = true;
  auto marked = co_await storage::mark_push_attempt_todo(pool, entry.id);
  if (!marked) {
    logging::warn(kRepushLog, "[Calendar Repush] todo push_attempt 마킹 실패 (계속 진행): id={} err={}", entry.id,
                  marked.error());
    counted = false;
  }
  std::optional<std::string> base = entry.last_known_etag;
  if (!base) {
    const caldav::unanswered_put::Key created{caldav::unanswered_put::Rows::todo, entry.id, {}};
    auto look = co_await before_create_resend(pool, creds, storage::ItemKind::todo, created, entry.calendar_id,
                                              entry.url, entry.uid);
    const Follow follow = look.follow;
    base = std::move(look.landed);
    if (follow == Follow::followed) co_return PushOutcome{PushOutcome::Skipped{true}};
    if (follow == Follow::undecided) {
      auto booked = co_await mark_todo_push_failure(pool, entry.id, create_not_looked_up(), counted);
      if (!booked)
        logging::warn(kRepushLog, "[Calendar Repush] todo push_failed 마킹 실패: id={} err={}", entry.id, booked.error());
      co_return PushOutcome{PushOutcome::Failed{create_not_looked_up().text, entry.id}};
    }
  }
  const auto url = caldav::client::resolve_full_url(creds.base_url, entry.url);
  // The parts are read once the turn is ours, as for an event.
  auto turn = co_await storage::take_shared_write_turn(pool, entry.calendar_id, entry.url, entry.uid);
  // Other to-dos and events of the same resource go with it.
  auto in_place = co_await unsent_sharers_server_parts(pool, creds, entry.calendar_id, entry.url, url, entry.uid);
  if (!in_place) {
    auto ended = co_await end_unsent_todo_push(pool, entry.id, in_place.error(), counted);
    co_return ended;
  }
  const auto parts_read_at = in_place->read_at;
  auto body = co_await storage::resource_text_for_put(pool, entry.calendar_id, entry.url, entry.uid, entry.ical_data,
                                                      std::move(in_place->parts));
  if (!body) {
    auto failure = caldav::errors::no_answer("error.database.query_failed: " + body.error());
    auto ended = co_await end_unsent_todo_push(pool, entry.id, std::move(failure), counted);
    co_return ended;
  }
  const caldav::unanswered_put::Key key{caldav::unanswered_put::Rows::todo, entry.id, {}};
  const bool based = base.has_value();
  if (base) base = turn.over(*base);
  auto sent = co_await put_resource(pool, creds, key, url, *body, base, entry.was_failed_transient, entry.uid, turn,
                                    entry.calendar_id);
  auto put = std::move(sent.written);
  const auto went_over = version_written_over(sent.onto ? sent.onto : base, put ? *put : std::nullopt, parts_read_at);
  if (put) turn.wrote(went_over, *put);
  if (put) {
    // Laid onto another client's copy too, whose parts the other items' rows took (see the event's push).
    auto shared = co_await storage::share_resource_etag(pool, entry.calendar_id, entry.url, entry.uid, *put, went_over);
    if (!shared)
      logging::warn(kRepushLog, "[Calendar Repush] 공유 리소스 etag 전파 실패: calendar_id={} uid={} err={}",
                    entry.calendar_id, entry.uid, shared.error());
    turn.release();
    const auto verdict = caldav::push_machine::acknowledged(*put);
    const caldav::verdict_rows::ReadRows read{{{entry.id, **current}}, std::nullopt};
    auto recorded = co_await storage::record_push_outcome(pool, key, verdict, read);
    if (!recorded)
      logging::warn(kRepushLog, "[Calendar Repush] todo push_state 정리 실패: id={} err={}", entry.id, recorded.error());
    if (*put) {
      auto based = co_await storage::base_newer_todo_edit_on_landed(pool, entry.id, entry.uid, **put, *body);
      if (!based)
        logging::warn(kRepushLog, "[Calendar Repush] 할일 새 편집의 바탕 기록 실패: id={} err={}", entry.id, based.error());
    }
    co_return PushOutcome{PushOutcome::Pushed{*put}};
  }
  auto failure = put.error();
  if (failure.copy_unreadable) {
    caldav::verdict_rows::ReadRows read{{{entry.id, **current}}, std::nullopt};
    auto marked =
        co_await caldav::unanswered_put::hold_out_of_date(pool, key, failure.after_own, failure.status, std::move(read));
    if (!marked)
      logging::warn(kRepushLog, "[Calendar Repush] 낡은 사본 표시 실패: todo_id={} err={}", entry.id, marked.error());
    // Nothing to tell: the edit had landed, answered; or a refusal for good waits for the pull's read of the copy,
    // which tells it only when that copy is not the edit.
    if (failure.after_own || failure.status != 412) co_return PushOutcome{PushOutcome::Skipped{}};
    co_return PushOutcome{PushOutcome::Failed{failure.text, entry.id, false, failure.status}};
  }
  if (failure.after_own && failure.server_copy) {
    // Sent again to learn the version of a text that had landed: the copy is a change made since, taken untold.
    CopyPlace place{entry.calendar_id, entry.url, creds.base_url};
    auto taken = co_await take_copy_clean_todo(pool, entry.id, **current, std::move(place), *failure.server_copy);
    if (!taken) logging::warn(kRepushLog, "[Calendar Repush] todo 반영 뒤 바뀐 서버본 저장 실패: id={} err={}", entry.id, taken.error());
    co_return PushOutcome{PushOutcome::Skipped{}};
  }
  // As for an event, only a 412 gives way to the server's copy; a refused write (403) stays unsent with its failure.
  if (failure.status == 412) {
    CopyPlace place{entry.calendar_id, entry.url, creds.base_url};
    auto claim = co_await take_server_copy_todo(pool, entry.id, **current, std::move(place), failure.server_copy);
    logging::warn(kRepushLog, "[Calendar Repush] todo 412 server-wins 클레임={} id={}", claim_text(claim), entry.id);
    co_await invalidate_after_claim(pool, entry.calendar_id, claim);
    co_return PushOutcome{PushOutcome::Failed{failure.text, entry.id, true, failure.status}};
  }
  Follow followed = Follow::nowhere;
  if (failure.status == 404 && based) {
    // Gone from its address: the edit may follow the to-do where the server now has it.
    followed = co_await follow_moved_todo(pool, creds, entry.id, entry.url);
    if (followed == Follow::followed) co_return PushOutcome{PushOutcome::Skipped{true}};
    failure = failure_after_look(std::move(failure), followed);
  }
  auto booked = co_await mark_todo_push_failure(pool, entry.id, failure, counted);
  if (!booked)
    logging::warn(kRepushLog, "[Calendar Repush] todo push_failed 마킹 실패: id={} err={}", entry.id, booked.error());
  if (followed == Follow::listed_elsewhere || followed == Follow::listed_as_sent) {
    const bool gave_way = co_await give_way_to_listed_copy(pool, storage::ItemKind::todo, entry.id);
    if (gave_way && followed == Follow::listed_as_sent) co_return PushOutcome{PushOutcome::Skipped{}};
  }
  co_return PushOutcome{PushOutcome::Failed{failure.text, entry.id, false, failure.status, failure.copy_unread}};
}

namespace {

struct RepushScan {
  std::size_t quarantined = 0;
  bool followed = false;  // an edit's rows went to where its item was moved
  std::set<std::string> freed_tails;  // split's new series whose cut landed: sent in the same pass
};

bool followed_move(const PushOutcome& outcome) {
  const auto* skipped = std::get_if<PushOutcome::Skipped>(&outcome.value);
  return skipped != nullptr && skipped->followed;
}

// One scan of the account's unsent event and to-do edits, each sent once.
// `only`: the edits of that item alone.
asio::awaitable<std::expected<RepushScan, std::string>> repush_scan(const RepushArgs& args, std::string scan_time,
                                                                   std::optional<FollowedItem> only = std::nullopt) {
  RepushScan out;
  if (args.scope.events) {
    auto scan = co_await storage::list_pending_push_events(args.pool, args.account_id, scan_time, args.mode);
    if (!scan) co_return std::unexpected(scan.error());
    out.quarantined += scan->quarantined;
    if (!scan->entries.empty())
      logging::info(kRepushLog, "[Calendar Repush] account={} 이벤트 재-push 대상 {} 건", args.account_id,
                    scan->entries.size());
    for (auto& entry : scan->entries) {
      if (only && (only->kind != storage::ItemKind::event || entry.uid != only->id)) continue;
      auto ticket = caldav::push_queue::try_reserve("event:" + entry.calendar_id + ":" + entry.uid);
      if (!ticket) {
        logging::info(kRepushLog, "[Calendar Repush] 쓰기 순번 진행 중 — 이번 패스 건너뜀: calendar_id={} uid={}",
                      entry.calendar_id, entry.uid);
        continue;
      }
      const bool was_transient = entry.was_failed_transient;
      auto tails = co_await caldav::split_tails::tails_of(args.pool, entry.calendar_id, entry.uid);
      auto outcome = co_await push_pending_event_now(args.pool, args.credentials, entry);
      std::move(*ticket).finish(outcome.as_prev());
      out.followed = out.followed || followed_move(outcome);
      if (std::holds_alternative<PushOutcome::Pushed>(outcome.value)) out.freed_tails.insert(tails.begin(), tails.end());
      const auto* failed = std::get_if<PushOutcome::Failed>(&outcome.value);
      if (failed && args.app && told_again(was_transient, *failed))
        emit_calendar_sync_failed(*args.app, failed->resource_id, "event", "update", failed->failure());
    }
  }
  if (args.scope.todos) {
    auto scan = co_await storage::list_pending_push_todos(args.pool, args.account_id, scan_time, args.mode);
    if (!scan) co_return std::unexpected(scan.error());
    out.quarantined += scan->quarantined;
    if (!scan->entries.empty())
      logging::info(kRepushLog, "[Calendar Repush] account={} 할일 재-push 대상 {} 건", args.account_id,
                    scan->entries.size());
    for (auto& entry : scan->entries) {
      if (only && (only->kind != storage::ItemKind::todo || entry.id != only->id)) continue;
      auto ticket = caldav::push_queue::try_reserve("todo:" + entry.calendar_id + ":" + entry.uid);
      if (!ticket) {
        logging::info(kRepushLog, "[Calendar Repush] 쓰기 순번 진행 중 — 이번 패스 건너뜀: todo_id={}", entry.id);
        continue;
      }
      const bool was_transient = entry.was_failed_transient;
      auto outcome = co_await push_pending_todo_now(args.pool, args.credentials, entry);
      std::move(*ticket).finish(outcome.as_prev());
      out.followed = out.followed || followed_move(outcome);
      const auto* failed = std::get_if<PushOutcome::Failed>(&outcome.value);
      if (failed && args.app && told_again(was_transient, *failed))
        emit_calendar_sync_failed(*args.app, failed->resource_id, "todo", "update", failed->failure());
    }
  }
  co_return out;
}

}  // namespace

bool told_again(bool was_failed_for_now, const PushOutcome::Failed& failed) {
  return !was_failed_for_now || failed.conflict || !caldav::errors::is_temporary(failed.status);
}

asio::awaitable<std::expected<void, std::string>> repush_edits(RepushArgs args) {
  logging::debug(kRepushLog, "[Calendar Repush] 진입: account_id={} mode={} scope=(events={}, todos={})", args.account_id,
                 caldav::push_gate::name(args.mode), args.scope.events, args.scope.todos);
  const std::string scan_time = config::rfc3339::now_utc(false, 6);
  std::size_t quarantined = 0;
  // An edit that followed its item to where it was moved is sent there by a second scan of the same pass; a split's
  // new series whose cut landed goes in it too (the second scan sends only those when nothing followed).
  for (int turn = 0; turn < 2; ++turn) {
    auto scanned = co_await repush_scan(args, scan_time);
    if (!scanned) co_return std::unexpected(scanned.error());
    if (turn == 0) quarantined += scanned->quarantined;
    if (scanned->followed) continue;
    for (const auto& uid : scanned->freed_tails) {
      const FollowedItem tail{storage::ItemKind::event, uid};
      auto sent = co_await repush_scan(args, scan_time, tail);
      if (!sent) co_return std::unexpected(sent.error());
    }
    break;
  }
  if (args.scope.events) {
    auto deletes = co_await push_pending_deletes(args.pool, args.account_id, args.credentials, args.app, true, scan_time,
                                                 args.mode);
    if (!deletes) co_return std::unexpected(deletes.error());
    quarantined += *deletes;
  }
  if (args.scope.todos) {
    auto deletes = co_await push_pending_deletes(args.pool, args.account_id, args.credentials, args.app, false,
                                                 scan_time, args.mode);
    if (!deletes) co_return std::unexpected(deletes.error());
    quarantined += *deletes;
  }
  if (args.mode == caldav::push_gate::PushScanMode::Scheduled && quarantined > 0) {
    logging::warn(kRepushLog, "[Calendar Repush] account={} 격리 리소스 {} 건 — 자동 재시도 정지, 수동 동기화 필요",
                  args.account_id, quarantined);
    if (args.app) caldav::push_gate::emit_sync_quarantined(*args.app, args.account_id, "calendar", quarantined);
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> send_followed_edit(db::pool::PoolHandle pool, OptApp app, std::string account_id,
                                         caldav::client::DavCredentials creds, FollowedItem item) {
  RepushArgs args{std::move(pool), std::move(account_id), std::move(creds), std::move(app), SyncScope{}};
  args.scope.events = item.kind == storage::ItemKind::event;
  args.scope.todos = item.kind == storage::ItemKind::todo;
  const std::string scan_time = config::rfc3339::now_utc(false, 6);
  auto scanned = co_await repush_scan(args, scan_time, item);
  if (!scanned)
    logging::warn(kRepushLog, "[Calendar Repush] 옮겨 간 항목의 편집 전송 실패(다음 패스가 보낸다): id={} err={}", item.id,
                  scanned.error());
}

}  // namespace brimlet::calendar::sync
