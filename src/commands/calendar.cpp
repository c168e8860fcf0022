// The calendar view's listing commands (the stored occurrences of a range, growing the account's coverage window
// first, and the master events that touch it) and the reply to a calendar-share invitation.
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "calendar/invitations/respond.h"
#include "calendar/listing.h"
#include "calendar/listing_window.h"
#include "calendar/models_json.h"
#include "calendar/requests.h"
#include "calendar/tz/zone.h"
#include "commands/areas.h"
#include "commands/instant_arg.h"
#include "commands/records/calendar.h"
#include "error/ipc_error.h"
#include "platform/ipc_protocol.h"

namespace brimlet::commands {
namespace {

// Unpacks an error text into its key and optional detail. The error built here is given a detail
// in every case: when the text has none, an empty string takes its place.
std::unexpected<CommandError> internal(std::string text) {
  auto keyed = error::split_keyed_message(std::move(text));
  return fail(error::IpcError::internal_with_detail(std::move(keyed.key), keyed.detail.value_or(std::string())));
}

// The view's range: each bound a date, a wall time of the viewer or an instant, the end not before the start.
std::optional<error::IpcError> refuse_listing_range(const std::string& start, const std::string& end) {
  // The start goes first, so when both bounds are malformed the refusal names the start.
  if (auto refused = refuse_instant("start", start, InstantForms::any_calendar_time)) return refused;
  if (auto refused = refuse_instant("end", end, InstantForms::any_calendar_time)) return refused;
  // The bounds are compared as resolved times, since they may come in different forms and their
  // texts need not sort by time: 2030-03-01T09:00:00+09:00 is midnight UTC and lies before
  // 2030-03-01T01:00:00Z, although its text is the greater.
  const auto window = calendar::listing_window::window_of(start, end, calendar::tz::local_zone());
  // A range that cannot be resolved gets the same refusal as a reversed one; equal ends pass.
  if (!window || window->end < window->start)
    return error::IpcError::validation("error.validation.range_end_before_start");
  return std::nullopt;
}

}  // namespace

// The handlers are lambdas without captures that take context and arguments by value: a coroutine
// keeps its parameters in its frame across a suspension, but captured values would live in the
// lambda object, which may be gone by then.
void register_calendar(Registry& registry) {
  registry.add_async(
      "list_event_instances", {required("request", ArgType::object).with_keys(records::kListEvents)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto request = args.get<calendar::requests::ListEventsRequest>("request");
        // The read's own error goes out unchanged; the range check yields a bare IpcError, which
        // has to go through fail first.
        if (!request) co_return std::unexpected(request.error());
        if (auto refused = refuse_listing_range(request->start, request->end)) co_return fail(*refused);
        auto listed = co_await calendar::listing::covered_instances_text(call.state->pool, request->account_id,
                                                                         request->start, request->end);
        if (!listed) co_return internal(listed.error());
        // The listing is already JSON text, so it is handed over as written and no JSON value is
        // built from it here.
        co_return platform::ipc::prewritten_json(*listed);
      },
      Needs::state);

  registry.add_async(
      "list_events", {required("request", ArgType::object).with_keys(records::kListEvents)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto request = args.get<calendar::requests::ListEventsRequest>("request");
        if (!request) co_return std::unexpected(request.error());
        if (auto refused = refuse_listing_range(request->start, request->end)) co_return fail(*refused);
        auto listed =
            co_await calendar::listing::list_events(call.state->pool, request->account_id, request->start, request->end);
        if (!listed) co_return internal(listed.error());
        // Starting from an explicit array makes an empty range answer [] and not null, which a
        // default-constructed value would give.
        auto out = nlohmann::ordered_json::array();
        for (const auto& event : *listed) out.push_back(calendar::models::to_json(event));
        co_return out;
      },
      Needs::state);

  registry.add_async(
      "respond_calendar_share_invitation",
      {required("accountId", ArgType::string), required("notiUrl", ArgType::string), required("accept", ArgType::boolean)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        calendar::invitations::RespondTransport transport;
        auto replied = co_await calendar::invitations::respond_invitation(
            call.state->pool, call.state->app_handle, args.string("accountId"), args.string("notiUrl"),
            args.boolean("accept"), std::move(transport));
        if (!replied) co_return fail(std::move(replied.error()));
        co_return nlohmann::ordered_json(nullptr);
      },
      Needs::state);
}

}  // namespace brimlet::commands
