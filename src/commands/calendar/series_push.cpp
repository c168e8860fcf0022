#include "commands/calendar/series_push.h"

#include "caldav/client/credentials.h"
#include "caldav/client/simple_webdav.h"
#include "caldav/client/urls.h"
#include "caldav/split_tails.h"
#include "caldav/unanswered_put.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/folders.h"
#include "calendar/storage/push_columns.h"
#include "calendar/storage/push_state.h"
#include "calendar/storage/shared_resource.h"
#include "calendar/storage/shared_write_turn.h"
#include "calendar/sync/unanswered_create.h"
#include "calendar/sync/moved_resource.h"
#include "calendar/sync/pass.h"
#include "calendar/sync/push_failure.h"
#include "calendar/sync/unsent_parts.h"
#include "calendar/sync/repush.h"
#include "calendar/sync/server_copy.h"
#include "calendar/sync/shared_write_over.h"
#include "commands/calendar/event_rows.h"
#include "logging/log.h"
#include "rt/task.h"

namespace brimlet::commands::calendar {
namespace {

using brimlet::calendar::sync::readable_copy;
using brimlet::calendar::sync::emit_calendar_sync_failed;

constexpr std::string_view kSeriesPushLog = "brimlet_desktop_lib::commands::calendar::series_push";
constexpr const char* kSeriesIcsType = "text/calendar; charset=utf-8";
namespace pq = caldav::push_queue;
namespace storage = brimlet::calendar::storage;

std::string series_result_text(const std::expected<bool, std::string>& r) {
  return r ? (*r ? "Ok(true)" : "Ok(false)") : "Err(" + r.error() + ")";
}

caldav::unanswered_put::Key series_put_key(const SeriesPushJob& job) {
  return {caldav::unanswered_put::Rows::event_series, job.calendar_id, job.uid};
}

// Whether the failure refused the write for good.
asio::awaitable<bool> mark_series_failed(const SeriesPushJob& job, const std::string& label,
                                         const caldav::errors::DavFailure& failure, bool tell = true) {
  const auto verdict = caldav::push_machine::after_failure(failure.status, false, false, failure.copy_unread);
  auto marked = co_await storage::record_push_outcome(job.pool, series_put_key(job), verdict);
  if (!marked) logging::warn(kSeriesPushLog, "[{}] push_failed 마킹 실패: {} uid={}", label, marked.error(), job.uid);
  if (job.app && tell) emit_calendar_sync_failed(*job.app, job.resource_id, "event", job.op, failure);
  co_return verdict.kind == caldav::push_machine::Verdict::Kind::refused;
}

// The re-push scan leaves a series alone for a minute after its in-flight mark; a mark the command wrote a moment
// before this PUT still gives it nearly all of that minute, one older is written anew.
constexpr std::chrono::seconds kCommandMarkFresh{5};

bool command_mark_stands(const SeriesPushJob& job) {
  return job.marked_in_flight_at && storage::now() - *job.marked_in_flight_at < kCommandMarkFresh;
}

}  // namespace

asio::awaitable<SeriesPushEnd> run_series_push(SeriesPushJob job) {
  const std::string label = "spawn " + job.name;
  auto previous = co_await job.ticket.wait();
  // Until the server answers, the next holder learns that nothing was written.
  job.ticket.set_outcome(pq::unanswered_after(previous));
  if (job.precondition && std::holds_alternative<pq::Moved>(previous)) {
    logging::info(kSeriesPushLog, "[push_queue] 이동 뒤 차례 — 옛 위치 PUT 생략(재-push 가 새 위치로 보낸다)");
    job.ticket.set_outcome(pq::Moved{});
    co_return SeriesPushEnd::unsettled;
  }
  // A split's new series waits, pending, for the cut of the series it ended: that cut's verdict frees or drops it.
  const bool waits = co_await caldav::split_tails::waits_on_cut(job.pool, job.calendar_id, job.uid);
  if (waits) {
    logging::info(kSeriesPushLog, "[{}] 원본 시리즈 반영 대기 — 새 시리즈 전송 보류 uid={}", label, job.uid);
    job.ticket.set_outcome(pq::Skipped{});
    co_return SeriesPushEnd::unsettled;
  }
  logging::debug(kSeriesPushLog, "[{}] master_uid={} resource_url={} prev_etag={}", label, job.uid, job.url,
                 job.prev_etag ? "Some(\"" + *job.prev_etag + "\")" : std::string("None"));

  auto creds = co_await caldav::client::get_dav_credentials_for(job.pool, job.account_id,
                                                                caldav::client::DavKind::CalDav);
  if (!creds) {
    logging::error(kSeriesPushLog, "[{}] get_dav_credentials 실패: {} uid={}", label, creds.error(), job.uid);
    co_await mark_series_failed(job, label, caldav::errors::no_answer(creds.error()));
    co_return SeriesPushEnd::unsettled;
  }
  storage::StoreResult<void> inflight;
  if (command_mark_stands(job)) {
    inflight = co_await storage::renew_push_inflight_events(job.pool, job.calendar_id, job.uid,
                                                            storage::in_flight_mark_text(*job.marked_in_flight_at));
  } else {
    inflight = co_await storage::mark_push_inflight_events(job.pool, job.calendar_id, job.uid);
  }
  if (!inflight)
    logging::warn(kSeriesPushLog, "[{}] push_attempt 마킹 실패: {} uid={}", label, inflight.error(), job.uid);

  const std::string url = caldav::client::resolve_full_url(creds->base_url, job.url);
  std::optional<caldav::client::PutPrecondition> chained;
  if (job.precondition) chained = job.precondition->chain(previous);
  if (chained && !caldav::client::sent_under(*chained)) {
    // An edit made after a create whose send may have landed takes the pass's look first, as an event's does.
    using brimlet::calendar::sync::Follow;
    const auto look = co_await brimlet::calendar::sync::before_create_resend(
        job.pool, *creds, brimlet::calendar::storage::ItemKind::event, series_put_key(job), job.calendar_id, job.url,
        job.uid);
    if (look.follow == Follow::followed) {
      job.ticket.set_outcome(pq::Moved{});
      const brimlet::calendar::sync::FollowedItem item{brimlet::calendar::storage::ItemKind::event, job.uid};
      co_await brimlet::calendar::sync::send_followed_edit(job.pool, job.app, job.account_id, *creds, item);
      co_return SeriesPushEnd::unsettled;
    }
    if (look.follow == Follow::undecided) {
      co_await mark_series_failed(job, label, brimlet::calendar::sync::create_not_looked_up());
      co_return SeriesPushEnd::unsettled;
    }
    if (look.landed) chained = caldav::client::IfMatch{*look.landed};
  }
  caldav::client::SimpleWebDav dav(creds->email, creds->auth, brimlet::calendar::sync::current_transport()->requests);
  caldav::client::EtagResult written;
  std::optional<std::string> sent_under;
  std::optional<std::string> parts_read_at;
  bool onto_their_copy = false;
  // Other UIDs of a shared resource write it too: one at a time, each over the version the one before it left.
  storage::SharedWriteTurn turn;
  if (job.precondition) {
    auto taken = co_await storage::take_shared_write_turn(job.pool, job.calendar_id, job.url, job.uid);
    turn = std::move(taken);
    // Other events of the same resource go with the series.
    auto in_place = co_await brimlet::calendar::sync::unsent_sharers_server_parts(job.pool, *creds, job.calendar_id,
                                                                                   job.url, url, job.uid);
    storage::StoreResult<std::string> body;
    if (in_place) {
      parts_read_at = in_place->read_at;
      auto joined = co_await storage::resource_text_for_put(job.pool, job.calendar_id, job.url, job.uid, job.body,
                                                            std::move(in_place->parts));
      body = std::move(joined);
    }
    auto readable = readable_copy(job.uid);
    if (!in_place) {
      written = std::unexpected(std::move(in_place.error()));
    } else if (body) {
      const auto precondition = turn.over(*chained);
      sent_under = caldav::client::sent_under(precondition);
      auto own = co_await caldav::unanswered_put::before_put(job.pool, series_put_key(job), *body);
      auto unanswered = turn.with_others_texts(std::move(own));
      auto note = co_await caldav::unanswered_put::answer_note(job.pool, series_put_key(job), *body);
      auto sent = co_await brimlet::calendar::sync::put_shared_edit(dav, job.pool, job.calendar_id, job.uid, url, *body,
                                                                    kSeriesIcsType, precondition, std::move(readable),
                                                                    std::move(unanswered), std::move(note));
      written = std::move(sent.written);
      if (sent.onto) {
        sent_under = sent.onto;
        onto_their_copy = true;
      }
    } else {
      written = std::unexpected(caldav::errors::no_answer("error.database.query_failed: " + body.error()));
    }
  } else {
    auto unanswered = co_await caldav::unanswered_put::before_put(job.pool, series_put_key(job), job.body);
    auto note = co_await caldav::unanswered_put::answer_note(job.pool, series_put_key(job), job.body);
    written = co_await dav.put_create_own(url, job.body, kSeriesIcsType, readable_copy(job.uid), std::move(unanswered),
                                          std::move(note));
  }
  sent_under =
      brimlet::calendar::sync::version_written_over(sent_under, written ? *written : std::nullopt, parts_read_at);
  if (written) turn.wrote(sent_under, *written);
  job.ticket.set_outcome(pq::put_outcome(written, sent_under));

  if (written) {
    // Laid onto another client's copy too, whose parts the other events' rows took (as an event's push).
    auto shared = co_await storage::share_resource_etag(job.pool, job.calendar_id, job.url, job.uid, *written, sent_under);
    if (!shared)
      logging::warn(kSeriesPushLog, "[{}] 공유 리소스 etag 전파 실패: {} uid={}", label, shared.error(), job.uid);
    turn.release();
    const auto verdict = caldav::push_machine::acknowledged(
        *written, false, onto_their_copy ? std::nullopt : sent_under);
    // Each row of the series holds the whole text: one a pass wrote again meanwhile takes back the one that landed.
    auto recorded = co_await storage::record_push_outcome(job.pool, series_put_key(job), verdict,
                                                          storage::read_rows(job.stamps), job.body);
    if (!recorded)
      logging::warn(kSeriesPushLog, "[{}] push_state 정리 실패: {} uid={}", label, recorded.error(), job.uid);
    if (*written) {
      auto based = co_await storage::base_newer_edit_on_landed(job.pool, job.calendar_id, job.uid, **written, job.body);
      if (!based) logging::warn(kSeriesPushLog, "[{}] 새 편집의 바탕 기록 실패: {} uid={}", label, based.error(), job.uid);
    }
    co_return SeriesPushEnd::landed;
  }

  // A 412's copy is stored under the turn, as the repush does: a write of another UID here (a delete of it) landing
  // before the store would be undone by the copy's older part of that UID.
  if (written.error().status != 412 && !written.error().server_copy) turn.release();
  auto failure = written.error();
  logging::error(kSeriesPushLog, "[{}] PUT 실패: {} uid={}", label, failure, job.uid);
  using brimlet::calendar::sync::Follow;
  Follow followed = Follow::nowhere;
  if (failure.status == 404 && job.precondition) {
    // Gone from its address: the edit may follow its resource where the server now has it; the pass sends it.
    followed = co_await brimlet::calendar::sync::follow_moved_event(job.pool, *creds, job.calendar_id, job.url, job.uid);
    if (followed == brimlet::calendar::sync::Follow::followed) {
      // The rows stand where the series went now: the edit goes there at once, not minutes later with a pass.
      const brimlet::calendar::sync::FollowedItem item{brimlet::calendar::storage::ItemKind::event, job.uid};
      co_await brimlet::calendar::sync::send_followed_edit(job.pool, job.app, job.account_id, *creds, item);
      co_return SeriesPushEnd::unsettled;
    }
    failure = brimlet::calendar::sync::failure_after_look(std::move(failure), followed);
  }
  // A 412 over a copy that cannot be read, or a refusal for good whose read of the copy failed.
  if (failure.copy_unreadable) {
    auto read = storage::read_rows(job.stamps);
    auto marked = co_await caldav::unanswered_put::hold_out_of_date(job.pool, series_put_key(job), failure.after_own,
                                                                    failure.status, std::move(read));
    if (!marked) logging::warn(kSeriesPushLog, "[{}] 낡은 사본 표시 실패: {} uid={}", label, marked.error(), job.uid);
    // A refusal for good waits for the pull's read of the copy, which tells it only when that copy is not the edit.
    if (failure.after_own || failure.status != 412) co_return SeriesPushEnd::unsettled;
    // The 412 is told now, as every push over such a copy tells it: told, it is lost, and the hold dropped a split's
    // new series with it (caldav::split_tails), which the list shows gone.
    if (job.app) emit_calendar_sync_failed(*job.app, job.resource_id, "event", job.op, failure);
    if (job.when_lost) co_await job.when_lost();
    co_return SeriesPushEnd::lost;
  }
  if (failure.status != 412 && !(failure.after_own && failure.server_copy)) {
    const bool refused = co_await mark_series_failed(job, label, failure, followed != Follow::listed_as_sent);
    bool told = refused && followed != Follow::listed_as_sent;
    if (followed == Follow::listed_elsewhere || followed == Follow::listed_as_sent) {
      const bool gave_way = co_await brimlet::calendar::sync::give_way_to_listed_copy(
          job.pool, brimlet::calendar::storage::ItemKind::event, job.resource_id);
      // Another client moved the series after the text sent last had landed: nothing of the edit was lost.
      if (job.app && !gave_way && followed == Follow::listed_as_sent) {
        emit_calendar_sync_failed(*job.app, job.resource_id, "event", job.op, failure);
        told = refused;
      }
    }
    if (!told) co_return SeriesPushEnd::unsettled;
    if (job.when_lost) co_await job.when_lost();
    co_return SeriesPushEnd::lost;
  }
  brimlet::calendar::sync::CopyPlace place{job.calendar_id, job.url, creds->base_url};
  if (failure.after_own && failure.server_copy) {
    // Our text had landed; the copy read is another client's change made since, which the series' rows take untold.
    auto taken = co_await brimlet::calendar::sync::take_copy_clean_events(job.pool, job.stamps, std::move(place),
                                                                           *failure.server_copy);
    if (!taken) logging::warn(kSeriesPushLog, "[{}] 반영 뒤 바뀐 서버본 저장 실패: {} uid={}", label, taken.error(), job.uid);
    if (taken && *taken) emit_calendar_changed(job.app, job.account_id);
    co_return SeriesPushEnd::landed;
  }
  // The server's copy wins: the rows the command saw drop their edit and the next pull reads the series back.
  auto claim = co_await brimlet::calendar::sync::take_server_copy_events(job.pool, job.stamps, std::move(place),
                                                                          failure.server_copy);
  logging::info(kSeriesPushLog, "[{}] 412 server-wins 클레임={} uid={}", label, series_result_text(claim), job.uid);
  // Told before the pull: a kill during it must not leave the dropped edit untold.
  if (job.app) emit_calendar_sync_failed(*job.app, job.resource_id, "event", job.op, failure);
  if (job.when_lost) co_await job.when_lost();
  turn.release();
  if (claim && *claim) {
    auto invalidated = co_await storage::invalidate_calendar_ctag(job.pool, job.calendar_id);
    if (invalidated) {
      logging::info(kSeriesPushLog, "[CalDAV] server-wins 후 ctag 무효화 — 다음 pull 강제 REPORT: calendar_id={}",
                    job.calendar_id);
    } else {
      logging::warn(kSeriesPushLog, "[{}] server-wins 후 ctag 무효화 실패: calendar_id={} err={}", label,
                    job.calendar_id, invalidated.error());
    }
    co_await pull_server_copy(job.app, job.pool, job.account_id, job.calendar_id, label);
  }
  co_return SeriesPushEnd::lost;
}

void spawn_series_push(SeriesPushJob job) {
  std::string what = "spawn " + job.name;
  rt::spawn_detached(
      [](SeriesPushJob j) -> asio::awaitable<void> { co_await run_series_push(std::move(j)); }(std::move(job)),
      std::move(what));
}

}  // namespace brimlet::commands::calendar
