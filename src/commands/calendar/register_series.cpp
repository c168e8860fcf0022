// The recurring-series commands of the calendar view: one occurrence deleted, edited or looked up, a series ended
// at a date or split in two, and a series' exception rows removed.
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "calendar/models_json.h"
#include "calendar/requests.h"
#include "commands/areas.h"
#include "commands/calendar/event_checks.h"
#include "commands/calendar/series_commands.h"
#include "commands/record_arg.h"
#include "commands/records/calendar.h"

namespace brimlet::commands {
namespace {

namespace series = brimlet::commands::calendar;
namespace requests = brimlet::calendar::requests;

// Keys is a template parameter because each command passes its own key table from records, and the
// tables may differ in type. Every command below except the lookup takes its arguments in this
// shape.
template <typename Keys>
std::vector<Param> account_and_request(const Keys& keys) {
  return {required("accountId", ArgType::string), required("request", ArgType::object).with_keys(keys)};
}

// The clean-up's request carries the master's id alone.
std::expected<std::string, CommandError> cleanup_master_id(const CallContext& call, const Args& args) {
  // The lambda reports a plain sentence and record_arg makes the CommandError from it, so the
  // caller can return the error as it stands.
  return record_arg<std::string>(call, args, "request",
                                 [](const nlohmann::json& value) -> std::expected<std::string, std::string> {
                                   // find on a JSON value that is not an object gives end(), so
                                   // such a value takes the missing-field path and does not throw.
                                   const auto it = value.find("event_id");
                                   if (it == value.end()) return std::unexpected(std::string("missing field `event_id`"));
                                   // A field that is present but holds null or a number ends here:
                                   // an event_id of 7 is refused, because get<std::string> below
                                   // throws on anything but a string. An empty string passes.
                                   if (!it->is_string())
                                     return std::unexpected(std::string("invalid type for `event_id`: expected a string"));
                                   return it->get<std::string>();
                                 });
}

}  // namespace

// The handlers are coroutines, and what they use after a co_await must live in the coroutine
// frame. call and args do, being by-value parameters; a capture would live in the lambda object,
// outside the frame, so keep the capture lists empty.
void register_calendar_series(Registry& registry) {
  registry.add_async(
      "delete_event_occurrence_cmd", account_and_request(records::kDeleteOccurrence),
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto request = request_arg<requests::DeleteEventOccurrenceRequest>(call, args);
        // A request that does not parse already holds the command layer's error and is returned as
        // it is; errors of the series functions go through fail instead.
        if (!request) co_return std::unexpected(request.error());
        auto done = co_await series::delete_event_occurrence(call.state->pool, call.state->app_handle,
                                                             args.string("accountId"), std::move(*request));
        if (!done) co_return fail(done.error());
        // Success with nothing to tell is an explicit JSON null, so the Outcome still holds a
        // value.
        co_return nlohmann::ordered_json(nullptr);
      },
      Needs::state);

  registry.add_async(
      "cleanup_orphan_event_exceptions_cmd", account_and_request(records::kSeriesMaster),
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto master_id = cleanup_master_id(call, args);
        if (!master_id) co_return std::unexpected(master_id.error());
        auto removed = co_await series::cleanup_orphan_event_exceptions(call.state->pool, call.state->app_handle,
                                                                        args.string("accountId"), std::move(*master_id));
        if (!removed) co_return fail(removed.error());
        // The answer is the value the clean-up returned, not null as for a deletion or a
        // truncation.
        co_return nlohmann::ordered_json(*removed);
      },
      Needs::state);

  registry.add_async(
      "truncate_recurring_event_future_cmd", account_and_request(records::kTruncateSeries),
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto request = request_arg<requests::TruncateRecurringEventFutureRequest>(call, args);
        if (!request) co_return std::unexpected(request.error());
        auto done = co_await series::truncate_recurring_event_future(call.state->pool, call.state->app_handle,
                                                                     args.string("accountId"), std::move(*request));
        if (!done) co_return fail(done.error());
        co_return nlohmann::ordered_json(nullptr);
      },
      Needs::state);

  registry.add_async(
      "split_recurring_event_cmd", account_and_request(records::kSplitSeries),
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto request = request_arg<requests::SplitRecurringEventRequest>(call, args);
        if (!request) co_return std::unexpected(request.error());
        // The times are checked after parsing and before the split, on the request itself, because
        // the next step moves it away. A value coming back is the refusal; an empty one means go
        // on.
        if (auto refused = series::take_event_times(*request)) co_return fail(*refused);
        auto split = co_await series::split_recurring_event(call.state->pool, call.state->app_handle,
                                                            args.string("accountId"), std::move(*request));
        if (!split) co_return fail(split.error());
        co_return nlohmann::ordered_json(std::move(*split));
      },
      Needs::state);

  registry.add_async(
      "update_event_exception_cmd", account_and_request(records::kEditOccurrence),
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto request = request_arg<requests::UpdateEventExceptionRequest>(call, args);
        if (!request) co_return std::unexpected(request.error());
        if (auto refused = series::take_event_times(*request)) co_return fail(*refused);
        auto edited = co_await series::update_event_exception(call.state->pool, call.state->app_handle,
                                                              args.string("accountId"), std::move(*request));
        if (!edited) co_return fail(edited.error());
        co_return nlohmann::ordered_json(std::move(*edited));
      },
      Needs::state);

  // The lookup alone takes two plain strings and no account, and it gets the pool without the app
  // handle.
  registry.add_async(
      "find_exception_event_cmd", {required("masterId", ArgType::string), required("recurrenceId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto found = co_await series::find_exception_event(call.state->pool, args.string("masterId"),
                                                           args.string("recurrenceId"));
        if (!found) co_return fail(found.error());
        // Two layers are opened in turn: found holds an error when the lookup failed, and the
        // value inside it is empty when there is no such exception. The second case is answered
        // with null, so the caller can tell it from an error.
        if (!*found) co_return nlohmann::ordered_json(nullptr);
        co_return brimlet::calendar::models::to_json(**found);
      },
      Needs::state);
}

}  // namespace brimlet::commands
