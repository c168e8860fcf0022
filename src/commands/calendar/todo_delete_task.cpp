#include "commands/calendar/todo_delete_task.h"

#include "caldav/client/credentials.h"
#include "caldav/client/simple_webdav.h"
#include "caldav/client/urls.h"
#include "calendar/storage/push_columns.h"
#include "calendar/storage/push_state.h"
#include "calendar/storage/todos.h"
#include "calendar/sync/pass.h"
#include "calendar/sync/push_failure.h"
#include "calendar/sync/server_delete.h"
#include "calendar/sync/single_calendar.h"
#include "commands/calendar/todo_rows.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "rt/task.h"

namespace brimlet::commands::calendar {
namespace {

using brimlet::calendar::sync::emit_calendar_sync_failed;

constexpr std::string_view kTodoDeleteLog = "brimlet_desktop_lib::commands::calendar::todo_delete";
namespace dpq = caldav::push_queue;

asio::awaitable<void> mark_delete_failed(const TodoDeleteJob& job, const caldav::errors::DavFailure& failure) {
  const caldav::unanswered_put::Key key{caldav::unanswered_put::Rows::todo, job.todo_id, {}};
  const auto verdict = caldav::push_machine::after_failure(failure.status, false, true);
  auto marked = co_await brimlet::calendar::storage::record_push_outcome(job.pool, key, verdict);
  if (!marked)
    logging::warn(kTodoDeleteLog, "[spawn delete_todo] push_failed 마킹 실패: {} todo_id={}", marked.error(),
                  job.todo_id);
}

void report_delete_failure(const TodoDeleteJob& job, caldav::errors::DavFailure failure) {
  if (job.app) emit_calendar_sync_failed(*job.app, job.todo_id, "todo", "delete", std::move(failure));
}

}  // namespace

asio::awaitable<void> run_todo_delete(TodoDeleteJob job) {
  dpq::PrevOutcome previous = dpq::First{};
  if (job.ticket) {
    auto waited = co_await job.ticket->wait();
    previous = std::move(waited);
  }
  dpq::set_outcome_opt(job.ticket, dpq::unanswered_after(previous));
  if (std::holds_alternative<dpq::Moved>(previous)) {
    logging::info(kTodoDeleteLog, "[push_queue] 이동 뒤 차례 — 옛 위치 DELETE 생략");
    dpq::set_outcome_opt(job.ticket, dpq::Moved{});
    co_return;
  }
  // What the writes before this turn left on the row: a create that ran meanwhile stored its url and ETag.
  auto fresh = co_await load_stored_todo(job.pool, job.todo_id);
  std::string uid;
  if (fresh && *fresh) {
    uid = (*fresh)->uid;
    if ((*fresh)->updated_at != job.updated_at) {
      // Revived or written again since the command: that write decides what the server keeps.
      dpq::set_outcome_opt(job.ticket, dpq::Skipped{});
      co_return;
    }
    if ((*fresh)->url && !(*fresh)->url->empty()) job.url = *(*fresh)->url;
    if ((*fresh)->etag) job.etag = (*fresh)->etag;
  }
  if (const auto* pushed = std::get_if<dpq::Pushed>(&previous); pushed && pushed->etag) job.etag = pushed->etag;
  logging::debug(kTodoDeleteLog, "[spawn delete_todo] todo_id={} raw_url={}", job.todo_id, job.url);

  auto creds = co_await caldav::client::get_dav_credentials_for(job.pool, job.account_id,
                                                                caldav::client::DavKind::CalDav);
  if (!creds) {
    logging::error(kTodoDeleteLog, "[spawn delete_todo] get_dav_credentials 실패: {} todo_id={}", creds.error(),
                   job.todo_id);
    const auto failure = caldav::errors::no_answer(creds.error());
    co_await mark_delete_failed(job, failure);
    report_delete_failure(job, failure);
    co_return;
  }
  auto inflight = co_await brimlet::calendar::storage::mark_push_inflight_todo(job.pool, job.todo_id);
  if (!inflight)
    logging::warn(kTodoDeleteLog, "[spawn delete_todo] push_attempt 마킹 실패: {} todo_id={}", inflight.error(),
                  job.todo_id);
  const std::string url = caldav::client::resolve_full_url(creds->base_url, job.url);
  logging::debug(kTodoDeleteLog, "[spawn delete_todo] resolved_url={} todo_id={}", url, job.todo_id);

  caldav::client::DoneResult deleted;
  if (!uid.empty()) {
    // Other items of the same resource stay on the server: only this to-do leaves it.
    deleted = co_await brimlet::calendar::sync::remove_from_resource(job.pool, *creds, url, job.calendar_id, job.url,
                                                                     uid, job.etag);
  } else {
    caldav::client::SimpleWebDav dav(creds->email, creds->auth, brimlet::calendar::sync::current_transport()->requests);
    if (job.etag) {
      deleted = co_await dav.delete_with_etag(url, *job.etag);
    } else {
      deleted = co_await dav.delete_force(url);
    }
  }
  if (deleted) {
    dpq::set_outcome_opt(job.ticket, dpq::Skipped{});
    auto removed = co_await brimlet::calendar::storage::hard_delete_deleted_todo(job.pool, job.todo_id);
    logging::debug(kTodoDeleteLog, "[spawn delete_todo] hard_delete result={} todo_id={}",
                   removed ? std::string("Ok") : "Err(" + removed.error() + ")", job.todo_id);
    co_return;
  }

  const auto failure = deleted.error();
  logging::error(kTodoDeleteLog, "[spawn delete_todo] DELETE 실패: {} todo_id={}", failure, job.todo_id);
  if (failure.status == 403 || failure.status == 412) {
    dpq::set_outcome_opt(job.ticket, dpq::Conflict{job.etag});
    auto revived = co_await brimlet::calendar::sync::restore_todo_after_delete_rejected(
        job.pool, job.calendar_id, job.todo_id, job.updated_at, failure);
    if (!revived) {
      logging::warn(kTodoDeleteLog, "[spawn delete_todo] server-wins 클레임 실패: {} todo_id={}", revived.error(),
                    job.todo_id);
    } else if (*revived) {
      emit_todo_changed(job.app, job.account_id);
      // Told before the pull, which may be cut: the to-do is back and the user hears why at once.
      report_delete_failure(job, failure);
      auto pulled = co_await brimlet::calendar::sync::sync_single_calendar(job.pool, job.calendar_id, job.app);
      if (pulled) {
        emit_todo_changed(job.app, job.account_id);
      } else {
        logging::warn(kTodoDeleteLog, "[spawn delete_todo] server-wins 후 pull 실패(다음 sync 가 받는다): {} todo_id={}",
                      pulled.error(), job.todo_id);
      }
      co_return;
    }
  } else {
    co_await mark_delete_failed(job, failure);
  }
  report_delete_failure(job, failure);
}

void spawn_todo_delete(TodoDeleteJob job) {
  rt::spawn_detached(run_todo_delete(std::move(job)), "spawn delete_todo");
}

}  // namespace brimlet::commands::calendar
