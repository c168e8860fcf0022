/*
 * Translates an attendee's answer into a call of the Google response module and its outcome back
 * into the command's result. The module receives callbacks through which it can announce the
 * change and start the account's push.
 */
#include "commands/calendar/gmail_answer.h"

#include "calendar/google_rsvp/respond_event.h"
#include "commands/calendar/event_rows.h"
#include "commands/calendar/gmail_push.h"

namespace brimlet::commands::calendar {

namespace google_rsvp = ::brimlet::calendar::google_rsvp;

google_rsvp::RsvpCallbacks gmail_rsvp_callbacks(db::pool::PoolHandle pool, OptApp app, std::string account_id) {
  google_rsvp::RsvpCallbacks callbacks;
  // The callbacks capture by value because they are called after this function has returned.
  callbacks.notify = [app, account_id] { emit_calendar_changed(app, account_id); };
  callbacks.kick_sync = [pool, app, account_id] { spawn_gmail_push(pool, app, account_id); };
  return callbacks;
}

asio::awaitable<std::expected<AnswerResult, error::IpcError>> respond_partstat_gmail(
    db::pool::PoolHandle pool, OptApp app, std::string account_id, std::string event_id,
    std::optional<std::string> recurrence_id, caldav::ical::PartstatValue partstat, std::optional<std::string> comment) {
  // The scope starts as the whole series and is narrowed to one occurrence only when a recurrence
  // id is given.
  google_rsvp::RsvpScope scope = google_rsvp::RsvpAll{};
  if (recurrence_id) scope = google_rsvp::RsvpThis{std::move(*recurrence_id)};
  google_rsvp::ClientSource source{pool, account_id, app};
  auto answered = co_await google_rsvp::respond_event(pool, std::move(source),
                                                      gmail_rsvp_callbacks(pool, app, account_id), account_id,
                                                      std::move(event_id), std::move(scope), partstat,
                                                      std::move(comment));
  if (!answered) co_return std::unexpected(std::move(answered.error()));
  // Both ids are passed on, so the caller can tell the answered event from the exception row
  // belonging to it.
  co_return AnswerResult{std::move(answered->event_id), std::move(answered->exception_event_id)};
}

}  // namespace brimlet::commands::calendar
