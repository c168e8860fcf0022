// The todo commands of the task view and editor (list, create, edit, tick off, reprioritise and delete todos) and
// the calendar-folder list beside them (list, visibility, sync switch).
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "ascii/ascii.h"
#include "caldav/ical/todo_valarm_blocks.h"
#include "calendar/requests.h"
#include "commands/areas.h"
#include "commands/calendar/calendar_folder_commands.h"
#include "commands/calendar/free_busy.h"
#include "commands/calendar/move_commands.h"
#include "commands/calendar/todo_commands.h"
#include "commands/instant_arg.h"
#include "commands/record_arg.h"
#include "commands/records/calendar.h"

namespace brimlet::commands {
namespace {

namespace todos = brimlet::commands::calendar;

// A todo keeps its dates in the form given (a date, a local date-time or an instant); each must still name a real
// day and time of the years every other client reads. An alarm the writer could not read would be left out of
// the text while the command answered success: the reminder gone without a word.
std::optional<error::IpcError> refuse_todo_times(const std::optional<std::string>& due,
                                                 const std::optional<std::string>& start_date,
                                                 const std::optional<std::string>& completed,
                                                 const std::optional<std::vector<std::string>>& alarms) {
  // The checks run in a fixed order and the first refusal is returned, so a request with a bad due
  // and a bad alarm hears only of due.
  if (auto refused = refuse_optional_instant("due", due, InstantForms::any_calendar_time)) return refused;
  if (auto refused = refuse_optional_instant("start_date", start_date, InstantForms::any_calendar_time)) return refused;
  // The moment of completion is checked against InstantForms::instant, the narrower form, while
  // due and start_date above may use any calendar time.
  if (auto refused = refuse_optional_instant("completed", completed, InstantForms::instant)) return refused;
  // Absent alarms become an empty vector and the loop does nothing. Text with blanks around it is
  // refused even if the trimmed text would read: 2025-03-04T09:00:00Z with a space in front
  // differs from its trimmed form and stops here. The first bad alarm refuses the whole list, and
  // the refusal names the field, not the entry.
  for (const auto& alarm : alarms.value_or(std::vector<std::string>{}))
    if (ascii::trim(alarm) != alarm || !caldav::ical::todo_alarm_instant(alarm))
      return instant_refusal("alarms", InstantForms::instant);
  return std::nullopt;
}

}  // namespace

void register_calendar_todos(Registry& registry) {
  registry.add_async(
      "caldav_fetch_free_busy", {required("request", ArgType::object).with_keys(records::kFreeBusy)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto request = request_arg<brimlet::calendar::requests::FetchFreeBusyRequestDto>(call, args);
        // A request that does not parse ends the command here, before the pool is used; its error
        // is already the command layer's and does not go through fail.
        if (!request) co_return std::unexpected(request.error());
        // Free/busy gets only the pool, as the two list commands do; the other functions below are
        // given the app handle as well.
        auto found = co_await todos::fetch_free_busy(call.state->pool, std::move(*request));
        if (!found) co_return fail(found.error());
        // The value is moved straight into the Outcome, without the ordered_json wrapping that
        // create_calendar and create_todo use for theirs.
        co_return std::move(*found);
      },
      Needs::state);

  // The move commands have no accountId: all they are given comes inside request.
  registry.add_async(
      "move_todo", {required("request", ArgType::object).with_keys(records::kMoveTodo)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto request = request_arg<brimlet::calendar::requests::MoveTodoRequest>(call, args);
        if (!request) co_return std::unexpected(request.error());
        // The request is moved into the call, so nothing may read it after this line; the check of
        // its parse result has to come first.
        auto moved = co_await todos::move_todo(call.state->pool, call.state->app_handle, std::move(*request));
        if (!moved) co_return fail(moved.error());
        co_return std::move(*moved);
      },
      Needs::state);

  registry.add_async(
      "move_event", {required("request", ArgType::object).with_keys(records::kMoveEvent)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto request = request_arg<brimlet::calendar::requests::MoveEventRequest>(call, args);
        if (!request) co_return std::unexpected(request.error());
        auto moved = co_await todos::move_event(call.state->pool, call.state->app_handle, std::move(*request));
        if (!moved) co_return fail(moved.error());
        co_return std::move(*moved);
      },
      Needs::state);

  // The account is the whole input, and the value the sync returns is passed on as the answer.
  registry.add_async(
      "sync_calendars", {required("accountId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto synced = co_await todos::sync_calendars(call.state->pool, call.state->app_handle, args.string("accountId"));
        if (!synced) co_return fail(synced.error());
        co_return std::move(*synced);
      },
      Needs::state);

  // accountId stands beside request and not in it, so it is read from args and passed separately.
  // update_calendar and delete_calendar ask for no account.
  registry.add_async(
      "create_calendar",
      {required("accountId", ArgType::string), required("request", ArgType::object).with_keys(records::kCreateCalendar)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto request = request_arg<brimlet::calendar::requests::CreateCalendarRequest>(call, args);
        if (!request) co_return std::unexpected(request.error());
        auto created = co_await todos::create_calendar(call.state->pool, call.state->app_handle,
                                                       args.string("accountId"), std::move(*request));
        if (!created) co_return fail(created.error());
        // ordered_json keeps keys in the order they were put in, where the library's plain json
        // sorts them.
        co_return nlohmann::ordered_json(std::move(*created));
      },
      Needs::state);

  registry.add_async(
      "update_calendar", {required("request", ArgType::object).with_keys(records::kUpdateCalendar)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto request = request_arg<brimlet::calendar::requests::UpdateCalendarRequest>(call, args);
        if (!request) co_return std::unexpected(request.error());
        auto updated = co_await todos::update_calendar(call.state->pool, call.state->app_handle, std::move(*request));
        if (!updated) co_return fail(updated.error());
        // An update has no value to return and answers null; success and failure are told apart by
        // the Outcome, not by the value.
        co_return nlohmann::ordered_json(nullptr);
      },
      Needs::state);

  registry.add_async(
      "delete_calendar", {required("calendarId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto deleted = co_await todos::delete_calendar(call.state->pool, call.state->app_handle,
                                                       args.string("calendarId"));
        if (!deleted) co_return fail(deleted.error());
        co_return nlohmann::ordered_json(nullptr);
      },
      Needs::state);

  registry.add_async(
      "list_calendars", {required("accountId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto listed = co_await todos::list_calendars(call.state->pool, args.string("accountId"));
        if (!listed) co_return fail(listed.error());
        co_return std::move(*listed);
      },
      Needs::state);

  // visible carries the wanted state and is no toggle, so sending the same call twice asks for the
  // same state.
  registry.add_async(
      "set_calendar_visible", {required("calendarId", ArgType::string), required("visible", ArgType::boolean)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto done = co_await todos::set_calendar_visible(call.state->pool, call.state->app_handle,
                                                         args.string("calendarId"), args.boolean("visible"));
        if (!done) co_return fail(done.error());
        co_return nlohmann::ordered_json(nullptr);
      },
      Needs::state);

  // The same shape as set_calendar_visible, with the flag under the key sync; it runs its own
  // function, so either switch can be set without sending the other.
  registry.add_async(
      "set_calendar_sync", {required("calendarId", ArgType::string), required("sync", ArgType::boolean)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto done = co_await todos::set_calendar_sync(call.state->pool, call.state->app_handle,
                                                      args.string("calendarId"), args.boolean("sync"));
        if (!done) co_return fail(done.error());
        co_return nlohmann::ordered_json(nullptr);
      },
      Needs::state);

  registry.add_async(
      "list_todos_cmd", {required("accountId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        // A read: the pool is enough, and no app handle is passed.
        auto listed = co_await todos::list_todos(call.state->pool, args.string("accountId"));
        if (!listed) co_return fail(listed.error());
        co_return std::move(*listed);
      },
      Needs::state);

  registry.add_async(
      "create_todo",
      {required("accountId", ArgType::string), required("request", ArgType::object).with_keys(records::kCreateTodo)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto request = request_arg<brimlet::calendar::requests::CreateTodoRequest>(call, args);
        if (!request) co_return std::unexpected(request.error());
        // The creation path passes no completion time, so nullopt stands in its place and three of
        // the four fields are checked. The check stays before create_todo because the request is
        // moved into it.
        if (auto refused = refuse_todo_times(request->due, request->start_date, std::nullopt, request->alarms))
          co_return fail(*refused);
        auto created = co_await todos::create_todo(call.state->pool, call.state->app_handle, args.string("accountId"),
                                                   std::move(*request));
        if (!created) co_return fail(created.error());
        co_return nlohmann::ordered_json(std::move(*created));
      },
      Needs::state);

  registry.add_async(
      "update_todo_cmd",
      {required("accountId", ArgType::string), required("request", ArgType::object).with_keys(records::kUpdateTodo)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto request = request_arg<brimlet::calendar::requests::UpdateTodoRequest>(call, args);
        if (!request) co_return std::unexpected(request.error());
        // An edit can also carry the completion time, so all four fields are checked. A single bad
        // field refuses the whole edit: the other changes in the request do not reach update_todo
        // either.
        if (auto refused = refuse_todo_times(request->due, request->start_date, request->completed, request->alarms))
          co_return fail(*refused);
        auto updated = co_await todos::update_todo(call.state->pool, call.state->app_handle, args.string("accountId"),
                                                   std::move(*request));
        if (!updated) co_return fail(updated.error());
        co_return nlohmann::ordered_json(nullptr);
      },
      Needs::state);

  registry.add_async(
      "update_todo_status", {required("todoId", ArgType::string), required("completed", ArgType::boolean)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto updated = co_await todos::update_todo_status(call.state->pool, call.state->app_handle,
                                                          args.string("todoId"), args.boolean("completed"));
        if (!updated) co_return fail(updated.error());
        co_return nlohmann::ordered_json(nullptr);
      },
      Needs::state);

  // Here only the type is declared: args.integer reads what ArgType::integer admitted, and the
  // number goes on unchanged.
  registry.add_async(
      "update_todo_priority", {required("todoId", ArgType::string), required("priority", ArgType::integer)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto updated = co_await todos::update_todo_priority(call.state->pool, call.state->app_handle,
                                                            args.string("todoId"), args.integer("priority"));
        if (!updated) co_return fail(updated.error());
        co_return nlohmann::ordered_json(nullptr);
      },
      Needs::state);

  // deleteMode is the one optional argument among these commands. It is read with opt_string and
  // not with string, so that delete_todo can see its absence and choose the whole to-do.
  registry.add_async(
      "delete_todo_cmd",
      {required("accountId", ArgType::string), required("todoId", ArgType::string),
       optional("deleteMode", ArgType::string)
           .with_note("\"this\": only the occurrence of a repeating to-do; absent or any other value: the whole to-do")},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto deleted = co_await todos::delete_todo(call.state->pool, call.state->app_handle, args.string("accountId"),
                                                   args.string("todoId"), args.opt_string("deleteMode"));
        if (!deleted) co_return fail(deleted.error());
        co_return nlohmann::ordered_json(nullptr);
      },
      Needs::state);
}

}  // namespace brimlet::commands
