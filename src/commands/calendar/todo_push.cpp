#include "commands/calendar/todo_push.h"

#include "caldav/client/credentials.h"
#include "caldav/client/simple_webdav.h"
#include "caldav/client/urls.h"
#include "caldav/dav_path.h"
#include "caldav/unanswered_put.h"
#include "calendar/storage/push_columns.h"
#include "calendar/storage/push_state.h"
#include "calendar/storage/shared_resource.h"
#include "calendar/storage/shared_write_turn.h"
#include "calendar/storage/todos.h"
#include "calendar/sync/unanswered_create.h"
#include "calendar/sync/moved_resource.h"
#include "calendar/sync/pass.h"
#include "calendar/sync/push_failure.h"
#include "calendar/sync/unsent_parts.h"
#include "calendar/sync/repush.h"
#include "calendar/sync/removed_collection.h"
#include "calendar/sync/server_copy.h"
#include "calendar/sync/shared_write_over.h"
#include "commands/calendar/event_rows.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "rt/task.h"

namespace brimlet::commands::calendar {
namespace {

using brimlet::calendar::sync::readable_copy;
using brimlet::calendar::sync::emit_calendar_sync_failed;

constexpr std::string_view kTodoPushLog = "brimlet_desktop_lib::commands::calendar::todo_push";
constexpr const char* kTodoIcsType = "text/calendar; charset=utf-8";
namespace pq = caldav::push_queue;
namespace tstore = brimlet::calendar::storage;

struct ResourceKey {
  std::string calendar_id, uid;
};

asio::awaitable<std::expected<std::optional<ResourceKey>, std::string>> todo_resource_key(db::pool::PoolHandle pool,
                                                                                         std::string todo_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare("SELECT calendar_id, uid FROM todos WHERE id = ?");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind_all(todo_id);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(row.error().text());
  if (!*row) co_return std::optional<ResourceKey>{};
  co_return std::optional<ResourceKey>{ResourceKey{stmt->column_text(0), stmt->column_text(1)}};
}

struct UpdateBody {
  std::string text;
  std::optional<ResourceKey> key;  // none: the row is gone, the to-do's own text goes alone
  std::optional<std::string> parts_read_at{};  // the version the other items' parts carried in place were read from
};

// An update of a resource other items share carries them too, or the server would drop them with this PUT. Their
// parts are read once `turn` is ours: the server's part of another item read before its own write landed would take
// that write back.
asio::awaitable<std::expected<UpdateBody, std::string>> update_body(const TodoPushJob& job,
                                                                    const caldav::client::DavCredentials& creds,
                                                                    const std::string& url,
                                                                    tstore::SharedWriteTurn& turn) {
  auto key = co_await todo_resource_key(job.pool, job.todo_id);
  if (!key) co_return std::unexpected("error.database.query_failed: " + key.error());
  if (!*key) co_return UpdateBody{job.ical, std::nullopt};
  auto taken = co_await tstore::take_shared_write_turn(job.pool, (*key)->calendar_id, job.url, (*key)->uid);
  turn = std::move(taken);
  auto in_place = co_await brimlet::calendar::sync::unsent_sharers_server_parts(job.pool, creds, (*key)->calendar_id,
                                                                                 job.url, url, (*key)->uid);
  if (!in_place) co_return std::unexpected(std::move(in_place.error().text));
  const auto parts_read_at = in_place->read_at;
  auto text = co_await tstore::resource_text_for_put(job.pool, (*key)->calendar_id, job.url, (*key)->uid, job.ical,
                                                      std::move(in_place->parts));
  if (!text) co_return std::unexpected("error.database.query_failed: " + text.error());
  co_return UpdateBody{std::move(*text), std::move(*key), parts_read_at};
}

caldav::unanswered_put::Key todo_put_key(const TodoPushJob& job) {
  return {caldav::unanswered_put::Rows::todo, job.todo_id, {}};
}

// Only the version the push sent: an edit saved while it waited its turn is the user's newer change, which its own
// push judges.
asio::awaitable<void> mark_todo_failed(const TodoPushJob& job, const caldav::errors::DavFailure& failure) {
  const auto verdict = caldav::push_machine::after_failure(failure.status, false, false, failure.copy_unread);
  caldav::verdict_rows::ReadRows sent;
  if (!job.updated_at.empty()) sent.rows.push_back({job.todo_id, job.updated_at});
  auto marked = co_await tstore::record_push_outcome(job.pool, todo_put_key(job), verdict, std::move(sent));
  if (!marked)
    logging::warn(kTodoPushLog, "[{}] push_failed 마킹 실패: {} todo_id={}", job.label, marked.error(), job.todo_id);
}

std::string_view push_op(const TodoPushJob& job) { return job.put_pre ? "update" : "create"; }

void report_todo_failure(const TodoPushJob& job, caldav::errors::DavFailure failure) {
  if (job.app) emit_calendar_sync_failed(*job.app, job.todo_id, "todo", push_op(job), std::move(failure));
}

}  // namespace

asio::awaitable<std::optional<pq::PushTicket>> reserve_todo_push(db::pool::PoolHandle pool, std::string todo_id) {
  auto conn = co_await pool->acquire();
  if (!conn) {
    logging::warn(kTodoPushLog, "[push_queue] 할일 key 조회 실패 — 순번 없이 진행: todo_id={} err={}", todo_id,
                  conn.error().text());
    co_return std::nullopt;
  }
  auto stmt = conn->get().prepare("SELECT calendar_id, uid FROM todos WHERE id = ?");
  if (!stmt) {
    logging::warn(kTodoPushLog, "[push_queue] 할일 key 조회 실패 — 순번 없이 진행: todo_id={} err={}", todo_id,
                  stmt.error().text());
    co_return std::nullopt;
  }
  stmt->bind_all(todo_id);
  auto row = stmt->step();
  if (!row) {
    logging::warn(kTodoPushLog, "[push_queue] 할일 key 조회 실패 — 순번 없이 진행: todo_id={} err={}", todo_id,
                  row.error().text());
    co_return std::nullopt;
  }
  if (!*row) co_return std::nullopt;
  co_return pq::reserve(pq::push_key("todo", stmt->column_text(0), stmt->column_text(1)));
}

asio::awaitable<std::optional<std::string>> invalidate_ctag_after_server_wins_todo(
    db::pool::PoolHandle pool, const std::expected<bool, std::string>& claim, std::string todo_id, std::string label) {
  if (!claim || !*claim) co_return std::nullopt;
  auto key = co_await todo_resource_key(pool, todo_id);
  std::optional<std::string> calendar_id;
  if (!key) {
    logging::warn(kTodoPushLog, "[{}] ctag 무효화용 calendar_id 조회 실패: todo_id={} err={}", label, todo_id,
                  key.error());
  } else if (*key) {
    calendar_id = (*key)->calendar_id;
  }
  if (!calendar_id) {
    logging::warn(kTodoPushLog, "[{}] server-wins 후 todo 행 소실 — ctag 무효화 skip: todo_id={}", label, todo_id);
    co_return std::nullopt;
  }
  auto invalidated = co_await tstore::invalidate_calendar_ctag(pool, *calendar_id);
  if (!invalidated)
    logging::warn(kTodoPushLog, "[{}] server-wins 후 ctag 무효화 실패: calendar_id={} err={}", label, *calendar_id,
                  invalidated.error());
  co_return calendar_id;
}

namespace {

// Whether the to-do's row left the address this update was made for while it waited its turn: a write before it
// followed the item to where another client moved it (or a pass placed the row there). The old address holds nothing
// of the item; sent there, the edit would meet 404, count as a failure and hold the row back off.
asio::awaitable<bool> row_left_its_address(const TodoPushJob& job) {
  auto conn = co_await job.pool->acquire();
  if (!conn) co_return false;
  auto url = db::query_texts(conn->get(), "SELECT COALESCE(url, '') FROM todos WHERE id = ?", job.todo_id);
  if (!url || url->empty() || url->front().empty()) co_return false;
  co_return caldav::dav_path::dav_key(url->front()) != caldav::dav_path::dav_key(job.url);
}

}  // namespace

asio::awaitable<void> run_todo_push(TodoPushJob job) {
  pq::PrevOutcome previous = pq::First{};
  if (job.waited) {
    previous = std::move(*job.waited);
  } else if (job.ticket) {
    auto waited = co_await job.ticket->wait();
    previous = std::move(waited);
  }
  // Until the server answers, the next holder learns that nothing was written.
  pq::set_outcome_opt(job.ticket, pq::unanswered_after(previous));
  if (job.put_pre && !std::holds_alternative<pq::Moved>(previous)) {
    const bool left = co_await row_left_its_address(job);
    if (left) previous = pq::Moved{};
  }
  if (job.put_pre && std::holds_alternative<pq::Moved>(previous)) {
    logging::info(kTodoPushLog, "[push_queue] 이동 뒤 차례 — 옛 위치 PUT 생략(재-push 가 새 위치로 보낸다)");
    pq::set_outcome_opt(job.ticket, pq::Moved{});
    co_return;
  }
  auto resource = co_await todo_resource_key(job.pool, job.todo_id);
  if (resource && *resource) {
    const bool held = co_await brimlet::calendar::sync::hold_push_of_removed_collection(
        job.pool, job.app, "todo", (*resource)->calendar_id, job.todo_id);
    if (held) {
      pq::set_outcome_opt(job.ticket, pq::Skipped{});
      co_return;
    }
  }
  std::optional<caldav::client::PutPrecondition> precondition;
  if (job.put_pre) precondition = job.put_pre->chain(previous);
  logging::debug(kTodoPushLog, "[{}] todo_id={} raw_url={} prev_etag={}", job.label, job.todo_id, job.url,
                 job.prev_etag.value_or("None"));

  auto creds = co_await caldav::client::get_dav_credentials_for(job.pool, job.account_id,
                                                                caldav::client::DavKind::CalDav);
  if (!creds) {
    logging::error(kTodoPushLog, "[{}] get_dav_credentials 실패: {} todo_id={}", job.label, creds.error(), job.todo_id);
    const auto failure = caldav::errors::no_answer(creds.error());
    co_await mark_todo_failed(job, failure);
    report_todo_failure(job, failure);
    co_return;
  }
  auto inflight = co_await tstore::mark_push_inflight_todo(job.pool, job.todo_id);
  if (!inflight)
    logging::warn(kTodoPushLog, "[{}] push_attempt 마킹 실패: {} todo_id={}", job.label, inflight.error(), job.todo_id);

  const std::string url = caldav::client::resolve_full_url(creds->base_url, job.url);
  logging::debug(kTodoPushLog, "[{}] resolved_url={} todo_id={}", job.label, url, job.todo_id);
  if (precondition && !caldav::client::sent_under(*precondition) && resource && *resource) {
    // An edit made after a create whose send may have landed takes the pass's look first, as an event's does.
    using brimlet::calendar::sync::Follow;
    const auto look = co_await brimlet::calendar::sync::before_create_resend(
        job.pool, *creds, brimlet::calendar::storage::ItemKind::todo, todo_put_key(job), (*resource)->calendar_id,
        job.url, (*resource)->uid);
    if (look.follow == Follow::followed) {
      pq::set_outcome_opt(job.ticket, pq::Moved{});
      const brimlet::calendar::sync::FollowedItem item{brimlet::calendar::storage::ItemKind::todo, job.todo_id};
      co_await brimlet::calendar::sync::send_followed_edit(job.pool, job.app, job.account_id, *creds, item);
      co_return;
    }
    if (look.follow == Follow::undecided) {
      const auto failure = brimlet::calendar::sync::create_not_looked_up();
      co_await mark_todo_failed(job, failure);
      report_todo_failure(job, failure);
      co_return;
    }
    if (look.landed) precondition = caldav::client::IfMatch{*look.landed};
  }
  caldav::client::SimpleWebDav dav(creds->email, creds->auth, brimlet::calendar::sync::current_transport()->requests);
  caldav::client::EtagResult written;
  std::optional<ResourceKey> key;
  std::optional<std::string> onto;  // another client's copy the edit was laid onto after a 412
  std::optional<std::string> parts_read_at;
  std::string sent_text = job.ical;   // what the PUT carried: the whole resource when other items share it
  // Other UIDs of a shared resource write it too: one at a time, each over the version the one before it left.
  tstore::SharedWriteTurn turn;
  if (precondition) {
    auto body = co_await update_body(job, *creds, url, turn);
    if (body) {
      key = std::move(body->key);
      parts_read_at = body->parts_read_at;
      sent_text = body->text;
      std::function<bool(std::string_view)> readable;
      if (key) {
        readable = readable_copy(key->uid);
        precondition = turn.over(*precondition);
      }
      auto own = co_await caldav::unanswered_put::before_put(job.pool, todo_put_key(job), body->text);
      auto unanswered = turn.with_others_texts(std::move(own));
      auto note = co_await caldav::unanswered_put::answer_note(job.pool, todo_put_key(job), body->text);
      if (key) {
        auto sent = co_await brimlet::calendar::sync::put_shared_edit(dav, job.pool, key->calendar_id, key->uid, url,
                                                                      body->text, kTodoIcsType, *precondition,
                                                                      std::move(readable), std::move(unanswered),
                                                                      std::move(note));
        written = std::move(sent.written);
        onto = std::move(sent.onto);
      } else {
        written = co_await dav.put_with(url, body->text, kTodoIcsType, *precondition, std::move(readable),
                                        std::move(unanswered), std::move(note));
      }
    } else {
      written = std::unexpected(caldav::errors::no_answer(std::move(body.error())));
    }
  } else {
    auto unanswered = co_await caldav::unanswered_put::before_put(job.pool, todo_put_key(job), job.ical);
    // A copy found at the new name that cannot be read is listed out of date, as on every other path.
    std::function<bool(std::string_view)> readable;
    if (resource && *resource) readable = readable_copy((*resource)->uid);
    auto note = co_await caldav::unanswered_put::answer_note(job.pool, todo_put_key(job), job.ical);
    written = co_await dav.put_create_own(url, job.ical, kTodoIcsType, std::move(readable), std::move(unanswered),
                                          std::move(note));
  }
  std::optional<std::string> sent_under;
  if (precondition) sent_under = caldav::client::sent_under(*precondition);
  if (onto) sent_under = onto;
  sent_under =
      brimlet::calendar::sync::version_written_over(sent_under, written ? *written : std::nullopt, parts_read_at);
  if (written) turn.wrote(sent_under, *written);
  pq::set_outcome_opt(job.ticket, pq::put_outcome(written, sent_under));

  if (written) {
    // Laid onto another client's copy too, whose parts the other items' rows took (as an event's push).
    if (key) {
      auto shared =
          co_await tstore::share_resource_etag(job.pool, key->calendar_id, job.url, key->uid, *written, sent_under);
      if (!shared)
        logging::warn(kTodoPushLog, "[{}] 공유 리소스 etag 전파 실패: {} todo_id={}", job.label, shared.error(), job.todo_id);
    }
    turn.release();
    const auto verdict = caldav::push_machine::acknowledged(*written);
    const caldav::verdict_rows::ReadRows read{{{job.todo_id, job.updated_at}}, std::nullopt};
    auto recorded = co_await tstore::record_push_outcome(job.pool, todo_put_key(job), verdict, read);
    if (!recorded)
      logging::warn(kTodoPushLog, "[{}] push_state 정리 실패: {} todo_id={}", job.label, recorded.error(), job.todo_id);
    if (*written && resource && *resource) {
      auto based = co_await tstore::base_newer_todo_edit_on_landed(job.pool, job.todo_id, (*resource)->uid, **written,
                                                                   sent_text);
      if (!based)
        logging::warn(kTodoPushLog, "[{}] 새 편집의 바탕 기록 실패: {} todo_id={}", job.label, based.error(), job.todo_id);
    }
    co_return;
  }

  // A 412's copy is stored under the turn, as the repush does: a write of another UID here (a delete of it) landing
  // before the store would be undone by the copy's older part of that UID.
  if (written.error().status != 412 && !written.error().server_copy) turn.release();
  auto failure = written.error();
  logging::error(kTodoPushLog, "[{}] PUT 실패: {} todo_id={}", job.label, failure, job.todo_id);
  // Only a 412 means the server holds another copy that wins. A 403 refuses the write itself (a list deleted on the
  // server, a read-only share): the to-do stays unsent with its failure, and the page is told.
  if (failure.copy_unreadable) {
    caldav::verdict_rows::ReadRows read{{{job.todo_id, job.updated_at}}, std::nullopt};
    auto marked = co_await caldav::unanswered_put::hold_out_of_date(job.pool, todo_put_key(job), failure.after_own,
                                                                    failure.status, std::move(read));
    if (!marked)
      logging::warn(kTodoPushLog, "[{}] 낡은 사본 표시 실패: {} todo_id={}", job.label, marked.error(), job.todo_id);
    // Nothing to tell now: an edit that had landed, answered, left its row clean, only out of date; a refusal for good
    // waits for the pull's read of the copy, which tells it only when that copy is not the edit.
    if (failure.after_own || failure.status != 412) {
      if (marked) emit_calendar_changed(job.app, job.account_id);
      co_return;
    }
  } else if (failure.after_own && failure.server_copy && resource && *resource) {
    // Our text had landed; the copy read is another client's change made since, which the row takes untold.
    brimlet::calendar::sync::CopyPlace place{(*resource)->calendar_id, job.url, creds->base_url};
    auto taken = co_await brimlet::calendar::sync::take_copy_clean_todo(job.pool, job.todo_id, job.updated_at,
                                                                         std::move(place), *failure.server_copy);
    if (!taken)
      logging::warn(kTodoPushLog, "[{}] 반영 뒤 바뀐 서버본 저장 실패: {} todo_id={}", job.label, taken.error(), job.todo_id);
    if (taken && *taken) emit_calendar_changed(job.app, job.account_id);
    co_return;
  } else if (failure.status == 412) {
    std::expected<bool, std::string> claim = false;
    if (resource && *resource) {
      brimlet::calendar::sync::CopyPlace place{(*resource)->calendar_id, job.url, creds->base_url};
      claim = co_await brimlet::calendar::sync::take_server_copy_todo(job.pool, job.todo_id, job.updated_at,
                                                                      std::move(place), failure.server_copy);
    } else {
      claim = co_await tstore::claim_server_wins_todo(job.pool, job.todo_id, job.updated_at);
    }
    logging::info(kTodoPushLog, "[{}] 412 server-wins 클레임={} todo_id={}", job.label,
                  claim ? (*claim ? "Ok(true)" : "Ok(false)") : "Err(" + claim.error() + ")", job.todo_id);
    // A create the server refused never had a copy the web UI showed as sent: nothing to announce. Anything else is
    // told as soon as the verdict is written: a kill during the pull after it would leave the edit gone untold.
    if (job.put_pre || job.announce_refused_create) report_todo_failure(job, failure);
    turn.release();
    auto calendar_id = co_await invalidate_ctag_after_server_wins_todo(job.pool, claim, job.todo_id, job.label);
    if (calendar_id) co_await pull_server_copy(job.app, job.pool, job.account_id, *calendar_id, job.label);
    co_return;
  } else {
    using brimlet::calendar::sync::Follow;
    Follow followed = Follow::nowhere;
    if (failure.status == 404 && job.put_pre) {
      // Gone from its address: the edit may follow the to-do where the server now has it; the pass sends it.
      followed = co_await brimlet::calendar::sync::follow_moved_todo(job.pool, *creds, job.todo_id, job.url);
      if (followed == brimlet::calendar::sync::Follow::followed) {
        // The row stands where the to-do went now: the edit goes there at once, not minutes later with a pass.
        const brimlet::calendar::sync::FollowedItem item{brimlet::calendar::storage::ItemKind::todo, job.todo_id};
        co_await brimlet::calendar::sync::send_followed_edit(job.pool, job.app, job.account_id, *creds, item);
        co_return;
      }
      failure = brimlet::calendar::sync::failure_after_look(std::move(failure), followed);
    }
    co_await mark_todo_failed(job, failure);
    if (followed == Follow::listed_elsewhere || followed == Follow::listed_as_sent) {
      const bool gave_way = co_await brimlet::calendar::sync::give_way_to_listed_copy(
          job.pool, brimlet::calendar::storage::ItemKind::todo, job.todo_id);
      if (gave_way && followed == Follow::listed_as_sent) co_return;
    }
  }
  report_todo_failure(job, failure);
}

void spawn_todo_push(TodoPushJob job) {
  std::string what = job.label;
  rt::spawn_detached(run_todo_push(std::move(job)), std::move(what));
}

asio::awaitable<void> run_recurring_completion_push(TodoPushJob completed, TodoPushJob recurring) {
  pq::PrevOutcome previous = pq::First{};
  if (recurring.ticket) {
    auto waited = co_await recurring.ticket->wait();
    previous = std::move(waited);
  }
  pq::set_outcome_opt(recurring.ticket, pq::unanswered_after(previous));
  if (std::holds_alternative<pq::Moved>(previous)) {
    logging::info(kTodoPushLog, "[push_queue] 이동 뒤 차례 — 옛 위치 PUT 생략(재-push 가 새 위치로 보낸다)");
    pq::set_outcome_opt(recurring.ticket, pq::Moved{});
    co_return;
  }
  completed.announce_refused_create = true;
  co_await run_todo_push(std::move(completed));
  recurring.waited = std::move(previous);
  co_await run_todo_push(std::move(recurring));
}

void spawn_recurring_completion_push(TodoPushJob completed, TodoPushJob recurring) {
  rt::spawn_detached(run_recurring_completion_push(std::move(completed), std::move(recurring)),
                     "spawn recurring complete");
}

}  // namespace brimlet::commands::calendar
