#include "commands/calendar/event_push.h"

#include "caldav/client/credentials.h"
#include "caldav/client/simple_webdav.h"
#include "caldav/client/urls.h"
#include "caldav/push_machine.h"
#include "caldav/split_tails.h"
#include "caldav/unanswered_put.h"
#include "calendar/storage/events.h"
#include "calendar/storage/push_columns.h"
#include "calendar/storage/push_state.h"
#include "calendar/storage/shared_resource.h"
#include "calendar/storage/shared_write_turn.h"
#include "calendar/sync/moved_resource.h"
#include "calendar/sync/pass.h"
#include "calendar/sync/push_failure.h"
#include "calendar/sync/unsent_parts.h"
#include "calendar/sync/removed_collection.h"
#include "calendar/sync/repush.h"
#include "calendar/sync/server_copy.h"
#include "calendar/sync/unanswered_create.h"
#include "calendar/sync/server_delete.h"
#include "calendar/sync/shared_write_over.h"
#include "calendar/sync/single_calendar.h"
#include "commands/calendar/event_rows.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "rt/task.h"

namespace brimlet::commands::calendar {
namespace {

using brimlet::calendar::sync::readable_copy;
using brimlet::calendar::sync::take_server_copy_events;
using brimlet::calendar::sync::emit_calendar_sync_failed;

constexpr std::string_view kPushLog = "brimlet_desktop_lib::commands::calendar::event_push";
constexpr const char* kEventIcsType = "text/calendar; charset=utf-8";
namespace pq = caldav::push_queue;
namespace storage = brimlet::calendar::storage;
using caldav::client::DavKind;

void report_failure(const OptApp& app, const std::string& event_id, std::string_view op,
                    caldav::errors::DavFailure failure) {
  if (app) emit_calendar_sync_failed(*app, event_id, "event", op, std::move(failure));
}

// `of_delete`: the request that failed was the delete.
asio::awaitable<void> mark_failed(const db::pool::PoolHandle& pool, std::string_view label, const std::string& calendar_id,
                                  const std::string& uid, const caldav::errors::DavFailure& failure,
                                  const std::string& event_id, bool of_delete = false,
                                  caldav::verdict_rows::ReadRows read = {}) {
  const caldav::unanswered_put::Key key{caldav::unanswered_put::Rows::event_series, calendar_id, uid};
  const auto verdict = caldav::push_machine::after_failure(failure.status, false, of_delete, failure.copy_unread);
  auto marked = co_await storage::record_push_outcome(pool, key, verdict, std::move(read));
  if (!marked)
    logging::warn(kPushLog, "[{}] push_failed 마킹 실패: {} event_id={}", label, marked.error(), event_id);
}

caldav::unanswered_put::Key event_put_key(const EventPutJob& job) {
  return {caldav::unanswered_put::Rows::event_series, job.calendar_id, job.uid};
}

// A create when the job has no precondition.
asio::awaitable<brimlet::calendar::sync::SharedPut> send_put(const caldav::client::DavCredentials& creds, const EventPutJob& job,
                                                     const std::string& url,
                                                     const std::optional<caldav::client::PutPrecondition>& precondition,
                                                     const storage::SharedWriteTurn& turn) {
  caldav::client::SimpleWebDav dav(creds.email, creds.auth, brimlet::calendar::sync::current_transport()->requests);
  if (!precondition) {
    auto unanswered = co_await caldav::unanswered_put::before_put(job.pool, event_put_key(job), job.body);
    auto note = co_await caldav::unanswered_put::answer_note(job.pool, event_put_key(job), job.body);
    auto created = co_await dav.put_create_own(url, job.body, kEventIcsType, readable_copy(job.uid), std::move(unanswered),
                                               std::move(note));
    co_return brimlet::calendar::sync::SharedPut{std::move(created), std::nullopt};
  }
  // Other events of the same resource go with it.
  auto in_place = co_await brimlet::calendar::sync::unsent_sharers_server_parts(job.pool, creds, job.calendar_id,
                                                                                 job.url, url, job.uid);
  using brimlet::calendar::sync::SharedPut;
  if (!in_place) co_return SharedPut{std::unexpected(std::move(in_place.error())), std::nullopt};
  const auto parts_read_at = in_place->read_at;
  auto body = co_await storage::resource_text_for_put(job.pool, job.calendar_id, job.url, job.uid, job.body,
                                                      std::move(in_place->parts));
  if (!body)
    co_return SharedPut{std::unexpected(caldav::errors::no_answer("error.database.query_failed: " + body.error())),
                        std::nullopt};
  auto own = co_await caldav::unanswered_put::before_put(job.pool, event_put_key(job), *body);
  auto unanswered = turn.with_others_texts(std::move(own));
  auto note = co_await caldav::unanswered_put::answer_note(job.pool, event_put_key(job), *body);
  auto written = co_await brimlet::calendar::sync::put_shared_edit(dav, job.pool, job.calendar_id, job.uid, url,
                                                                   *body, kEventIcsType, *precondition,
                                                                   readable_copy(job.uid), std::move(unanswered),
                                                                   std::move(note));
  written.parts_read_at = parts_read_at;
  co_return written;
}

}  // namespace

pq::PushTicket reserve_event_push(const brimlet::calendar::models::Event& row) {
  return pq::reserve(pq::push_key("event", row.calendar_id, row.uid));
}

std::optional<std::string> alarms_to_json(const std::optional<std::vector<std::int64_t>>& alarms) {
  if (!alarms) return std::nullopt;
  std::string out = "[";
  for (std::size_t i = 0; i < alarms->size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string((*alarms)[i]);
  }
  return out + "]";
}

std::string event_href(std::string_view collection, std::string_view uid) {
  std::string out(collection);
  if (!out.ends_with('/')) out += '/';
  return out + std::string(uid) + ".ics";
}

namespace {

// Whether the event's rows left the calendar this write was made in while it waited its turn: a write before it
// followed the item to where another client moved it (or a pass placed the rows there). The old address holds
// nothing of the item; sent there, the edit would meet 404, count as a failure and hold the rows back off.
asio::awaitable<bool> rows_left_elsewhere(const EventPutJob& job) {
  auto conn = co_await job.pool->acquire();
  if (!conn) co_return false;
  auto place = db::query_texts(conn->get(), "SELECT calendar_id FROM events WHERE id = ?", job.event_id);
  if (!place || place->empty()) co_return false;
  co_return place->front() != job.calendar_id;
}

}  // namespace

asio::awaitable<void> run_event_put(EventPutJob job) {
  const std::string label = "spawn " + job.op + "_event";
  auto previous = co_await job.ticket.wait();
  if (job.precondition && !std::holds_alternative<pq::Moved>(previous)) {
    const bool left = co_await rows_left_elsewhere(job);
    if (left) previous = pq::Moved{};
  }
  if (std::holds_alternative<pq::Moved>(previous)) {
    // A move queued before this write took the resource elsewhere: the old URL is no longer its place. The row stays
    // dirty and the re-push sends it to the new one; the holder after this one learns of the move too.
    logging::info(kPushLog, "[push_queue] 이동 뒤 차례 — 옛 위치 PUT 생략(재-push 가 새 위치로 보낸다)");
    job.ticket.set_outcome(pq::Moved{});
    co_return;
  }
  // Until the server answers, the next holder learns that nothing was written.
  job.ticket.set_outcome(pq::unanswered_after(previous));
  const bool held = co_await brimlet::calendar::sync::hold_push_of_removed_collection(job.pool, job.app, "event",
                                                                                       job.calendar_id, job.uid);
  if (held) {
    job.ticket.set_outcome(pq::Skipped{});
    co_return;
  }
  // An edit of a split's new series waits, pending, for the cut of the series the split ended, as the series' own
  // first write does.
  const bool waits = co_await caldav::split_tails::waits_on_cut(job.pool, job.calendar_id, job.uid);
  if (waits) {
    logging::info(kPushLog, "[{}] 원본 시리즈 반영 대기 — 새 시리즈 전송 보류 event_id={}", label, job.event_id);
    job.ticket.set_outcome(pq::Skipped{});
    co_return;
  }
  logging::debug(kPushLog, "[{}] event_id={} resource_url={}", label, job.event_id, job.url);

  auto creds = co_await caldav::client::get_dav_credentials_for(job.pool, job.account_id, DavKind::CalDav);
  if (!creds) {
    logging::error(kPushLog, "[{}] get_dav_credentials 실패: {} event_id={}", label, creds.error(), job.event_id);
    const auto failure = caldav::errors::no_answer(creds.error());
    co_await mark_failed(job.pool, label, job.calendar_id, job.uid, failure, job.event_id);
    report_failure(job.app, job.event_id, job.op, failure);
    co_return;
  }
  auto inflight = co_await storage::mark_push_inflight_events(job.pool, job.calendar_id, job.uid);
  if (!inflight)
    logging::warn(kPushLog, "[{}] push_attempt 마킹 실패: {} event_id={}", label, inflight.error(), job.event_id);

  const std::string url = caldav::client::resolve_full_url(creds->base_url, job.url);
  // Other UIDs of a shared resource write it too: one at a time, each over the version the one before it left.
  storage::SharedWriteTurn turn;
  if (job.precondition) {
    auto taken = co_await storage::take_shared_write_turn(job.pool, job.calendar_id, job.url, job.uid);
    turn = std::move(taken);
  }
  std::optional<caldav::client::PutPrecondition> precondition;
  if (job.precondition) precondition = turn.over(job.precondition->chain(previous));
  if (precondition && !caldav::client::sent_under(*precondition)) {
    // An edit made after a create whose send may have landed (its answer a 5xx, or lost) takes the pass's look
    // first: sent as a create again, another client's move of the item in between would leave it there twice.
    using brimlet::calendar::sync::Follow;
    const auto look = co_await brimlet::calendar::sync::before_create_resend(
        job.pool, *creds, storage::ItemKind::event, event_put_key(job), job.calendar_id, job.url, job.uid);
    if (look.follow == Follow::followed) {
      job.ticket.set_outcome(pq::Moved{});
      turn.release();
      const brimlet::calendar::sync::FollowedItem item{storage::ItemKind::event, job.uid};
      co_await brimlet::calendar::sync::send_followed_edit(job.pool, job.app, job.account_id, *creds, item);
      co_return;
    }
    if (look.follow == Follow::undecided) {
      const auto failure = brimlet::calendar::sync::create_not_looked_up();
      caldav::verdict_rows::ReadRows read{{{job.event_id, job.base_updated_at}}, std::nullopt};
      co_await mark_failed(job.pool, label, job.calendar_id, job.uid, failure, job.event_id, false, std::move(read));
      report_failure(job.app, job.event_id, job.op, failure);
      co_return;
    }
    if (look.landed) precondition = caldav::client::IfMatch{*look.landed};
  }
  auto sent = co_await send_put(*creds, job, url, precondition, turn);
  auto written = std::move(sent.written);
  std::optional<std::string> sent_under;
  if (precondition) sent_under = caldav::client::sent_under(*precondition);
  if (sent.onto) sent_under = sent.onto;
  sent_under = brimlet::calendar::sync::version_written_over(sent_under, written ? *written : std::nullopt,
                                                             sent.parts_read_at);
  if (written) turn.wrote(sent_under, *written);
  job.ticket.set_outcome(pq::put_outcome(written, sent_under));

  if (written) {
    // It went over the version it was sent under, which may be one a write of ours for another event left rather
    // than the one this event's rows stand on, or another client's copy, whose parts the other events' rows took
    // before it was sent (those that could not keep the version they stand on, which this one does not move).
    auto shared = co_await storage::share_resource_etag(job.pool, job.calendar_id, job.url, job.uid, *written, sent_under);
    if (!shared)
      logging::warn(kPushLog, "[{}] 공유 리소스 etag 전파 실패: {} event_id={}", label, shared.error(), job.event_id);
    turn.release();
    const caldav::verdict_rows::ReadRows read{{{job.event_id, job.base_updated_at}}, std::nullopt};
    const auto verdict = caldav::push_machine::acknowledged(*written);
    auto recorded = co_await storage::record_push_outcome(job.pool, event_put_key(job), verdict, read);
    if (!recorded)
      logging::warn(kPushLog, "[{}] push_state 정리 실패: {} event_id={}", label, recorded.error(), job.event_id);
    if (*written) {
      auto based = co_await storage::base_newer_edit_on_landed(job.pool, job.calendar_id, job.uid, **written, job.body);
      if (!based)
        logging::warn(kPushLog, "[{}] 새 편집의 바탕 기록 실패: {} event_id={}", label, based.error(), job.event_id);
    }
    co_return;
  }

  // A 412's copy is stored under the turn, as the repush does: a write of another UID here (a delete of it) landing
  // before the store would be undone by the copy's older part of that UID.
  if (written.error().status != 412 && !written.error().server_copy) turn.release();
  auto failure = written.error();
  logging::error(kPushLog, "[{}] PUT 실패: {} event_id={}", label, failure, job.event_id);
  if (failure.copy_unreadable) {
    caldav::verdict_rows::ReadRows read{{{job.event_id, job.base_updated_at}}, std::nullopt};
    auto marked = co_await caldav::unanswered_put::hold_out_of_date(job.pool, event_put_key(job), failure.after_own,
                                                                    failure.status, std::move(read));
    if (!marked) logging::warn(kPushLog, "[{}] 낡은 사본 표시 실패: {} event_id={}", label, marked.error(), job.event_id);
    // Nothing to tell now: an edit that had landed, answered, left its rows clean, only out of date; a refusal for good
    // waits for the pull's read of the copy, which tells it only when that copy is not the edit.
    if (failure.after_own || failure.status != 412) {
      if (marked) emit_calendar_changed(job.app, job.account_id);
      co_return;
    }
  } else if (failure.after_own && failure.server_copy) {
    // Our text had landed; the copy read is another client's change made since, which the event's rows take untold.
    std::vector<storage::RowStamp> stamps{{job.event_id, job.base_updated_at}};
    brimlet::calendar::sync::CopyPlace place{job.calendar_id, job.url, creds->base_url};
    auto taken = co_await brimlet::calendar::sync::take_copy_clean_events(job.pool, std::move(stamps), std::move(place),
                                                                           *failure.server_copy);
    if (!taken) logging::warn(kPushLog, "[{}] 반영 뒤 바뀐 서버본 저장 실패: {} event_id={}", label, taken.error(), job.event_id);
    if (taken && *taken) emit_calendar_changed(job.app, job.account_id);
    co_return;
  } else if (failure.status == 412) {
    std::vector<storage::RowStamp> stamps{{job.event_id, job.base_updated_at}};
    brimlet::calendar::sync::CopyPlace place{job.calendar_id, job.url, creds->base_url};
    auto claim = co_await take_server_copy_events(job.pool, std::move(stamps), std::move(place), failure.server_copy);
    logging::info(kPushLog, "[{}] 412 server-wins 클레임={} event_id={}", label,
                  claim ? (*claim ? "Ok(true)" : "Ok(false)") : "Err(" + claim.error() + ")", job.event_id);
    if (claim && *claim) {
      // Told as soon as the verdict is written: the pull after it may take long, and a kill during it would leave the
      // edit gone from the rows with nobody told.
      report_failure(job.app, job.event_id, job.op, failure);
      auto invalidated = co_await storage::invalidate_calendar_ctag(job.pool, job.calendar_id);
      if (!invalidated)
        logging::warn(kPushLog, "[{}] server-wins 후 ctag 무효화 실패: calendar_id={} err={}", label, job.calendar_id,
                      invalidated.error());
      turn.release();
      co_await pull_server_copy(job.app, job.pool, job.account_id, job.calendar_id, label);
      co_return;
    }
  } else {
    using brimlet::calendar::sync::Follow;
    Follow followed = Follow::nowhere;
    if (failure.status == 404 && job.precondition) {
      // Gone from its address: the edit may follow its resource where the server now has it; the pass sends it.
      followed = co_await brimlet::calendar::sync::follow_moved_event(job.pool, *creds, job.calendar_id, job.url, job.uid);
      if (followed == brimlet::calendar::sync::Follow::followed) {
        // The rows stand where the item went now: the edit goes there at once, not minutes later with a pass.
        const brimlet::calendar::sync::FollowedItem item{brimlet::calendar::storage::ItemKind::event, job.uid};
        co_await brimlet::calendar::sync::send_followed_edit(job.pool, job.app, job.account_id, *creds, item);
        co_return;
      }
      failure = brimlet::calendar::sync::failure_after_look(std::move(failure), followed);
    }
    // Only the version this push sent: an edit saved while it waited its turn is the user's newer change, which its
    // own push judges (a refusal as gone of the older text would have that newer edit give way unsent).
    caldav::verdict_rows::ReadRows sent;
    if (!job.base_updated_at.empty()) sent.rows.push_back({job.event_id, job.base_updated_at});
    co_await mark_failed(job.pool, label, job.calendar_id, job.uid, failure, job.event_id, false, std::move(sent));
    if (followed == Follow::listed_elsewhere || followed == Follow::listed_as_sent) {
      const bool gave_way =
          co_await brimlet::calendar::sync::give_way_to_listed_copy(job.pool, storage::ItemKind::event, job.event_id);
      // Another client moved the item after the text sent last had landed: the edit is on the server where the copy
      // is listed, and nothing of it was lost by giving way.
      if (gave_way && followed == Follow::listed_as_sent) co_return;
    }
  }
  report_failure(job.app, job.event_id, job.op, failure);
}

void spawn_event_put(EventPutJob job) {
  std::string what = "spawn " + job.op + "_event";
  rt::spawn_detached(run_event_put(std::move(job)), std::move(what));
}

namespace {

// The write before the delete's turn may have taken the rows elsewhere (an edit that followed its item to where
// another client moved it): the delete goes where the tombstone stands now, since the place the command read holds
// nothing of the item any more and a copy found from there is judged against rows that are gone from it. It goes
// under the version it was made on, so that a copy another client changed there meets 412 and is read before the
// delete gives way or goes over it. The move restamped the tombstone: it is still the user's delete, known by its new
// stamp.
asio::awaitable<void> take_rows_place(EventDeleteJob& job) {
  auto conn = co_await job.pool->acquire();
  if (!conn) co_return;
  auto stmt = conn->get().prepare(
      "SELECT calendar_id, url, last_known_etag, updated_at FROM events WHERE id = ? AND deleted = 1 AND url IS NOT NULL");
  if (!stmt) co_return;
  stmt->bind(1, job.event_id);
  auto row = stmt->step();
  if (!row || !*row) co_return;
  const std::string calendar_id = stmt->column_text(0), href = stmt->column_text(1);
  if (calendar_id == job.calendar_id && href == job.href) co_return;
  logging::info(kPushLog, "[spawn delete_event] 차례를 기다리는 동안 행이 옮겨짐 — 새 위치로 삭제: event_id={} {} -> {}",
                job.event_id, job.href, href);
  job.calendar_id = calendar_id;
  job.href = href;
  if (!job.etag) job.etag = stmt->column_optional_text(2);
  job.tombstone_updated_at = stmt->column_text(3);
}

}  // namespace

asio::awaitable<void> run_event_delete(EventDeleteJob job) {
  constexpr std::string_view label = "spawn delete_event";
  // A create or update queued before this delete has written by now; what it wrote is the copy to delete.
  auto previous = co_await job.ticket.wait();
  job.ticket.set_outcome(pq::unanswered_after(previous));
  if (const auto* pushed = std::get_if<pq::Pushed>(&previous); pushed && pushed->etag) job.etag = pushed->etag;
  co_await take_rows_place(job);
  logging::debug(kPushLog, "[{}] event_id={} url={} etag={}", label, job.event_id, job.href, job.etag.value_or("None"));

  auto creds = co_await caldav::client::get_dav_credentials_for(job.pool, job.account_id, DavKind::CalDav);
  if (!creds) {
    logging::error(kPushLog, "[{}] get_dav_credentials 실패: {} event_id={}", label, creds.error(), job.event_id);
    const auto failure = caldav::errors::no_answer(creds.error());
    co_await mark_failed(job.pool, label, job.calendar_id, job.uid, failure, job.event_id);
    report_failure(job.app, job.event_id, "delete", failure);
    co_return;
  }
  // The write before this turn settled the rows' push state, the command's mark with it: the delete is on its way now.
  auto inflight = co_await storage::mark_push_inflight_events(job.pool, job.calendar_id, job.uid);
  if (!inflight)
    logging::warn(kPushLog, "[{}] push_attempt 마킹 실패: {} event_id={}", label, inflight.error(), job.event_id);
  const std::string url = caldav::client::resolve_full_url(creds->base_url, job.href);
  auto backfill = co_await brimlet::calendar::sync::backfill_sequence_before_delete(
      job.pool, job.event_id, job.tombstone_updated_at, url, *creds, job.etag);
  using Backfill = brimlet::calendar::sync::SequenceBackfill;
  caldav::client::DoneResult deleted;
  if (std::holds_alternative<Backfill::Stale>(backfill.value)) {
    // Written again since the command: that write's own push decides what the server keeps.
    job.ticket.set_outcome(pq::Skipped{});
    co_return;
  }
  if (const auto* transport = std::get_if<Backfill::Transport>(&backfill.value)) {
    deleted = std::unexpected(caldav::errors::no_answer(transport->error));
  } else {
    std::optional<std::string> etag = job.etag;
    if (const auto* done = std::get_if<Backfill::Done>(&backfill.value)) etag = done->etag;
    deleted = co_await brimlet::calendar::sync::remove_from_resource(job.pool, *creds, url, job.calendar_id, job.href,
                                                                     job.uid, etag);
  }

  if (deleted) {
    // Nothing is left on the server for a later writer of the key to match.
    job.ticket.set_outcome(pq::Skipped{});
    auto removed = co_await storage::hard_delete_deleted_event(job.pool, job.event_id);
    logging::debug(kPushLog, "[{}] hard_delete result={} event_id={}", label,
                   removed ? std::string("Ok") : "Err(" + removed.error() + ")", job.event_id);
    co_return;
  }

  const auto failure = deleted.error();
  logging::error(kPushLog, "[{}] DELETE 실패: {} event_id={}", label, failure, job.event_id);
  if (failure.status == 403 || failure.status == 412) {
    job.ticket.set_outcome(pq::Conflict{job.etag});
    auto restored = co_await brimlet::calendar::sync::restore_event_after_delete_rejected(
        job.pool, job.calendar_id, job.event_id, job.tombstone_updated_at, failure);
    if (!restored) {
      logging::warn(kPushLog, "[{}] server-wins 클레임 실패: {} event_id={}", label, restored.error(), job.event_id);
    } else if (*restored) {
      emit_calendar_changed(job.app, job.account_id);
      // Told before the pull, which may be cut: the event is back and the user hears why at once.
      report_failure(job.app, job.event_id, "delete", failure);
      auto pulled = co_await brimlet::calendar::sync::sync_single_calendar(job.pool, job.calendar_id, job.app);
      if (pulled) {
        emit_calendar_changed(job.app, job.account_id);
      } else {
        logging::warn(kPushLog, "[{}] server-wins 후 pull 실패(다음 sync 가 받는다): {} event_id={}", label,
                      pulled.error(), job.event_id);
      }
      co_return;
    }
  } else {
    co_await mark_failed(job.pool, label, job.calendar_id, job.uid, failure, job.event_id, true);
  }
  report_failure(job.app, job.event_id, "delete", failure);
}

void spawn_event_delete(EventDeleteJob job) {
  rt::spawn_detached(run_event_delete(std::move(job)), "spawn delete_event");
}

}  // namespace brimlet::commands::calendar
