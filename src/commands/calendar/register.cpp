// The event commands of the calendar view and editor: create, update, delete and read one event, list, add and
// remove its managed attachments and save one to a file.
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "calendar/models_json.h"
#include "calendar/requests.h"
#include "calendar/storage/events.h"
#include "commands/areas.h"
#include "commands/calendar/attachment_download.h"
#include "commands/calendar/attachment_upload.h"
#include "commands/calendar/editor_window.h"
#include "commands/calendar/event_checks.h"
#include "commands/calendar/event_commands.h"
#include "commands/record_arg.h"
#include "commands/records/calendar.h"

namespace brimlet::commands {
namespace {

namespace events = brimlet::commands::calendar;

// A value that is not a JSON string, null among them, reads as none; an empty string is kept as
// given, so the two stay apart.
std::optional<std::string> optional_text(const Args& args, std::string_view key) {
  const auto& value = args.value(key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}
// Three results are possible: true, false and none. A JSON false stays false and is not folded
// into none, while a number such as 1 or the text "true" gives none.
std::optional<bool> optional_flag(const Args& args, std::string_view key) {
  const auto& value = args.value(key);
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

}  // namespace

// The handlers take the call and its arguments by value because a coroutine keeps its parameters
// across suspensions, while a reference could outlive what it points to; they capture nothing for
// the same reason. They use call.state without testing it, so they are registered with
// Needs::state. Failures of the called operations leave through fail(), and commands with no data
// to return answer JSON null.
void register_calendar_events(Registry& registry) {
  registry.add_async(
      "create_event",
      {required("accountId", ArgType::string), required("request", ArgType::object).with_keys(records::kCreateEvent)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto request = request_arg<brimlet::calendar::requests::CreateEventRequest>(call, args);
        // The error of request_arg is already in the form an Outcome carries, so it is passed on
        // without fail().
        if (!request) co_return std::unexpected(request.error());
        // take_event_times answers the other way round from the calls below: a value is the
        // refusal, an empty result lets the request through. It has to run before the request is
        // moved into create_event.
        if (auto refused = events::take_event_times(*request)) co_return fail(*refused);
        auto created = co_await events::create_event(call.state->pool, call.state->app_handle,
                                                     args.string("accountId"), std::move(*request));
        if (!created) co_return fail(created.error());
        // The result of the create goes back to the caller, unlike update and delete, which answer
        // null.
        co_return nlohmann::ordered_json(std::move(*created));
      },
      Needs::state);

  registry.add_async(
      "update_event",
      {required("accountId", ArgType::string), required("request", ArgType::object).with_keys(records::kUpdateEvent)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        // Takes the same steps as create_event with its own request type and key list. The event
        // to change has to be named inside the request, since accountId is the only other
        // argument.
        auto request = request_arg<brimlet::calendar::requests::UpdateEventRequest>(call, args);
        if (!request) co_return std::unexpected(request.error());
        if (auto refused = events::take_event_times(*request)) co_return fail(*refused);
        auto updated = co_await events::update_event(call.state->pool, call.state->app_handle,
                                                     args.string("accountId"), std::move(*request));
        if (!updated) co_return fail(updated.error());
        co_return nlohmann::ordered_json(nullptr);
      },
      Needs::state);

  registry.add_async(
      "delete_event_cmd", {required("accountId", ArgType::string), required("eventId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        // ArgType::string settles only the type; the id itself has to pass ensure_id_given before
        // the delete is started.
        if (auto given = events::ensure_id_given("eventId", args.string("eventId")); !given) co_return fail(given.error());
        auto deleted = co_await events::delete_event(call.state->pool, call.state->app_handle,
                                                     args.string("accountId"), args.string("eventId"));
        if (!deleted) co_return fail(deleted.error());
        co_return nlohmann::ordered_json(nullptr);
      },
      Needs::state);

  registry.add_async(
      "get_event", {required("eventId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        const std::string id = args.string("eventId");
        if (auto given = events::ensure_id_given("eventId", id); !given) co_return fail(given.error());
        auto read = co_await brimlet::calendar::storage::get_event(call.state->pool, id);
        if (!read) co_return fail(events::keyed_internal(read.error()));
        // The read has two layers: an error when it failed, and an empty optional when it worked
        // but found no event. Testing only the first would dereference an empty optional below.
        if (!*read) co_return fail(events::event_not_found(id));
        co_return brimlet::calendar::models::to_json(**read);
      },
      Needs::state);

  registry.add_async(
      "get_event_attachments", {required("eventId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto listed = co_await events::get_event_attachments(call.state->pool, args.string("eventId"));
        if (!listed) co_return fail(listed.error());
        // The list already comes in a form an Outcome takes, so it is moved out without a
        // conversion.
        co_return std::move(*listed);
      },
      Needs::state);

  registry.add_async(
      "download_event_attachment",
      {required("accountId", ArgType::string), required("attachmentId", ArgType::string),
       required("targetPath", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        // The answer carries no file data: the caller names the place in targetPath and learns of
        // success from null alone.
        auto saved = co_await events::download_event_attachment(call.state->pool, args.string("accountId"),
                                                                args.string("attachmentId"), args.string("targetPath"));
        if (!saved) co_return fail(saved.error());
        co_return nlohmann::ordered_json(nullptr);
      },
      Needs::state);

  registry.add_async(
      "add_event_attachment",
      {required("accountId", ArgType::string), required("eventId", ArgType::string), required("filePath", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        // The app handle goes along here and in the removal, while the listing and the download
        // get the pool without it.
        auto added = co_await events::add_event_attachment(call.state->pool, call.state->app_handle,
                                                           args.string("accountId"), args.string("eventId"),
                                                           args.string("filePath"));
        if (!added) co_return fail(added.error());
        co_return nlohmann::ordered_json(nullptr);
      },
      Needs::state);

  registry.add_async(
      "remove_event_attachment",
      {required("accountId", ArgType::string), required("eventId", ArgType::string),
       required("managedId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        // The ids are checked in this order and the first refusal ends the command, so with both
        // refused the caller hears about eventId.
        for (const char* key : {"eventId", "managedId"})
          if (auto given = events::ensure_id_given(key, args.string(key)); !given) co_return fail(given.error());
        auto removed = co_await events::remove_event_attachment(call.state->pool, call.state->app_handle,
                                                                args.string("accountId"), args.string("eventId"),
                                                                args.string("managedId"));
        if (!removed) co_return fail(removed.error());
        co_return nlohmann::ordered_json(nullptr);
      },
      Needs::state);

  // Only mode is required. The other arguments may be left out and then reach the request as none,
  // not as empty text or false, so an absent value can be told from a given one.
  registry.add_async(
      "open_event_editor_window",
      {required("mode", ArgType::string), optional("eventId", ArgType::string),
       optional("recurrenceEditMode", ArgType::string), optional("date", ArgType::string),
       optional("forAllday", ArgType::boolean), optional("useProvidedTime", ArgType::boolean),
       optional("endDate", ArgType::string), optional("occurrenceStart", ArgType::string),
       optional("occurrenceTzid", ArgType::string), optional("occurrenceRecurrenceId", ArgType::string),
       optional("exceptionEventId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        events::EditorRequest request;
        request.mode = args.string("mode");
        request.event_id = optional_text(args, "eventId");
        request.recurrence_edit_mode = optional_text(args, "recurrenceEditMode");
        request.date = optional_text(args, "date");
        request.for_allday = optional_flag(args, "forAllday");
        request.use_provided_time = optional_flag(args, "useProvidedTime");
        request.end_date = optional_text(args, "endDate");
        request.occurrence_start = optional_text(args, "occurrenceStart");
        request.occurrence_tzid = optional_text(args, "occurrenceTzid");
        request.occurrence_recurrence_id = optional_text(args, "occurrenceRecurrenceId");
        request.exception_event_id = optional_text(args, "exceptionEventId");
        // Built from the call's app and the pool, then moved with the request into the opening;
        // neither may be used after that.
        desktop::WindowHost host{call.app, call.state->pool};
        auto opened = co_await events::open_event_editor_window(std::move(host), std::move(request));
        if (!opened) co_return fail(opened.error());
        co_return nlohmann::ordered_json(nullptr);
      },
      Needs::state);
}

}  // namespace brimlet::commands
