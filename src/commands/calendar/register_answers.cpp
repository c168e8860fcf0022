// The answers to meeting invitations and the sharing of calendar folders.
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "caldav/invitations.h"
#include "calendar/invitations/invitee_list.h"
#include "calendar/invitations/notification_fetch.h"
#include "calendar/invitations/share_guards.h"
#include "calendar/invitations/share_send.h"
#include "calendar/sync/pass.h"
#include "commands/areas.h"
#include "commands/calendar/attendee_response.h"
#include "commands/record_arg.h"
#include "commands/records/calendar.h"
#include "logging/log.h"
#include "platform/change_events.h"

namespace brimlet::commands {
namespace {

namespace answers = brimlet::commands::calendar;
namespace sharing = brimlet::calendar::invitations;
// Log target of the helper and the handlers alike, so their lines can be filtered together.
constexpr std::string_view kAnswersLog = "brimlet_desktop_lib::commands::calendar";

// An account without notifications gives an empty array, not null, because the array is made
// before the loop. Errors have passed through fail() when this returns, so callers hand the
// Outcome on as it is.
asio::awaitable<Outcome> notification_list(CallContext call, std::string account_id) {
  auto listed = co_await sharing::fetch_notifications(call.state->pool, std::move(account_id));
  if (!listed) co_return fail(std::move(listed.error()));
  auto out = nlohmann::ordered_json::array();
  for (const auto& n : *listed) out.push_back(sharing::to_json(n));
  co_return out;
}

// The notification removed on the server; 404 counts as removed.
asio::awaitable<std::expected<void, error::IpcError>> delete_notification_cmd_inner(db::pool::PoolHandle pool,
                                                                                   platform::AppHandle app,
                                                                                   std::string account_id,
                                                                                   std::string noti_url) {
  // The credentials come first because their base_url is what the address of the notification is
  // compared with.
  auto credentials = co_await sharing::load_account_credentials(pool, account_id);
  if (!credentials) co_return std::unexpected(std::move(credentials.error()));
  // noti_url comes from the caller, and the request below carries the account's email and auth.
  // The comparison has to stand before it, so that a URL that does not pass is sent neither.
  auto same = sharing::assert_same_origin(credentials->base_url, noti_url);
  if (!same) co_return std::unexpected(std::move(same.error()));
  auto deleted = co_await caldav::invitations::delete_notification(noti_url, credentials->email, credentials->auth,
                                                                   brimlet::calendar::sync::current_transport()->requests);
  // The delete reports errors in a type of its own; to_ipc() turns them into the IpcError this
  // function returns.
  if (!deleted) co_return std::unexpected(std::move(deleted.error()).to_ipc());
  // Reached only after the delete succeeded, so a failed one announces nothing. The payload is an
  // empty object and does not say which notification went.
  platform::emit_scoped_on_handle_with(app, "calendar_share_notifications", std::nullopt, nlohmann::ordered_json::object());
  logging::info(kAnswersLog, "[calendar-share-notifications] deleted: account={} noti_url={}", account_id, noti_url);
  co_return std::expected<void, error::IpcError>{};
}

}  // namespace

// Apart from the answer command, the handlers log their arguments first, so a call leaves a line
// even if it then fails. The work lies in the called functions; here their result becomes the JSON
// answer: null when there is nothing to tell, an array for the lists.
void register_calendar_answers(Registry& registry) {
  registry.add_async(
      "update_attendee_partstat", {required("request", ArgType::object).with_keys(records::kAttendeeAnswer)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto request = request_arg<answers::UpdateAttendeePartstatRequest>(call, args);
        if (!request) co_return std::unexpected(request.error());
        auto answered = co_await answers::update_attendee_partstat(call.state->pool, call.state->app_handle,
                                                                   std::move(*request));
        if (!answered) co_return fail(answered.error());
        // Unlike the share commands that change something, this one returns the operation's result
        // to the caller.
        co_return answers::to_json(*answered);
      },
      Needs::state);

  registry.add_async(
      "send_calendar_share_invitation",
      {required("accountId", ArgType::string), required("folderUrl", ArgType::string),
       required("folderDisplayName", ArgType::string), required("inviteeEmail", ArgType::string),
       required("canEdit", ArgType::boolean)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        logging::info(kAnswersLog, "[IPC] send_calendar_share_invitation: account_id={} folder_url={} can_edit={}",
                      args.string("accountId"), args.string("folderUrl"), args.boolean("canEdit"));
        // The invitee's address is logged apart from the line above, at debug level, so the info
        // line of the call names the account, the folder and the access but not the invitee.
        logging::debug(kAnswersLog, "[IPC] send_calendar_share_invitation: invitee_email={}", args.string("inviteeEmail"));
        // Four arguments in a row come from args.string, so a swapped pair would still compile;
        // keep them in the order account, folder URL, display name, invitee.
        auto sent = co_await sharing::send_invitation(call.state->pool, call.state->app_handle, args.string("accountId"),
                                                      args.string("folderUrl"), args.string("folderDisplayName"),
                                                      args.string("inviteeEmail"), args.boolean("canEdit"));
        if (!sent) co_return fail(std::move(sent.error()));
        co_return nlohmann::ordered_json(nullptr);
      },
      Needs::state);

  // The access of an invitee is changed by inviting them again: the handler makes the same
  // send_invitation call as send_calendar_share_invitation, with the new canEdit. Giving a reader
  // the right to edit, for example, is a call with canEdit true. A change to send_invitation
  // therefore affects both commands.
  registry.add_async(
      "update_calendar_share_invitee_access",
      {required("accountId", ArgType::string), required("folderUrl", ArgType::string),
       required("folderDisplayName", ArgType::string), required("inviteeEmail", ArgType::string),
       required("canEdit", ArgType::boolean)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        logging::info(kAnswersLog, "[IPC] update_calendar_share_invitee_access: account_id={} folder_url={} can_edit={}",
                      args.string("accountId"), args.string("folderUrl"), args.boolean("canEdit"));
        logging::debug(kAnswersLog, "[IPC] update_calendar_share_invitee_access: invitee_email={}",
                       args.string("inviteeEmail"));
        auto sent = co_await sharing::send_invitation(call.state->pool, call.state->app_handle, args.string("accountId"),
                                                      args.string("folderUrl"), args.string("folderDisplayName"),
                                                      args.string("inviteeEmail"), args.boolean("canEdit"));
        if (!sent) co_return fail(std::move(sent.error()));
        // Written only after the send succeeded, so this line marks a finished change, while the
        // one at the start marks a requested one.
        logging::info(kAnswersLog, "[calendar-share-send] updated share access: folder={} invitee={} can_edit={}",
                      args.string("folderUrl"), args.string("inviteeEmail"), args.boolean("canEdit"));
        co_return nlohmann::ordered_json(nullptr);
      },
      Needs::state);

  // Asks for neither display name nor access: folder and address are enough to name the share to
  // end.
  registry.add_async(
      "remove_calendar_share_invitee",
      {required("accountId", ArgType::string), required("folderUrl", ArgType::string),
       required("inviteeEmail", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        logging::info(kAnswersLog, "[IPC] remove_calendar_share_invitee: account_id={} folder_url={}",
                      args.string("accountId"), args.string("folderUrl"));
        logging::debug(kAnswersLog, "[IPC] remove_calendar_share_invitee: invitee_email={}", args.string("inviteeEmail"));
        // Gets the app handle as the sending does, while the listing of invitees works with the
        // pool alone.
        auto removed = co_await sharing::remove_invitee(call.state->pool, call.state->app_handle, args.string("accountId"),
                                                        args.string("folderUrl"), args.string("inviteeEmail"));
        if (!removed) co_return fail(std::move(removed.error()));
        co_return nlohmann::ordered_json(nullptr);
      },
      Needs::state);

  registry.add_async(
      "list_calendar_share_invitees", {required("accountId", ArgType::string), required("folderUrl", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        logging::info(kAnswersLog, "[IPC] list_calendar_share_invitees: account_id={} folder_url={}",
                      args.string("accountId"), args.string("folderUrl"));
        auto listed = co_await sharing::list_invitees(call.state->pool, args.string("accountId"), args.string("folderUrl"));
        if (!listed) co_return fail(std::move(listed.error()));
        // Made as an array before the loop, so a folder without invitees answers [] and not null;
        // the entries keep the order list_invitees gave them.
        auto out = nlohmann::ordered_json::array();
        for (const auto& invitee : *listed) out.push_back(sharing::to_json(invitee));
        co_return out;
      },
      Needs::state);

  registry.add_async(
      "refresh_calendar_share_notifications", {required("accountId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        logging::info(kAnswersLog, "[IPC] refresh_calendar_share_notifications: account_id={}", args.string("accountId"));
        // The Outcome goes back unchanged, list or error: wrapping it in fail() here would treat
        // an already converted error a second time.
        auto listed = co_await notification_list(call, args.string("accountId"));
        co_return listed;
      },
      Needs::state);

  registry.add_async(
      "list_calendar_share_notifications", {required("accountId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        // The one difference from the refresh command is the log level, debug here and info there.
        // Both run the same fetch, so a change to notification_list reaches both.
        logging::debug(kAnswersLog, "[IPC] list_calendar_share_notifications: account_id={}", args.string("accountId"));
        auto listed = co_await notification_list(call, args.string("accountId"));
        co_return listed;
      },
      Needs::state);

  registry.add_async(
      "delete_calendar_share_notification",
      {required("accountId", ArgType::string), required("notiUrl", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        logging::info(kAnswersLog, "[IPC] delete_calendar_share_notification: account_id={} noti_url={}",
                      args.string("accountId"), args.string("notiUrl"));
        // The origin check, the request and the change event are in the helper; the URL is handed
        // over just as the caller gave it.
        auto deleted = co_await delete_notification_cmd_inner(call.state->pool, call.state->app_handle,
                                                               args.string("accountId"), args.string("notiUrl"));
        if (!deleted) co_return fail(std::move(deleted.error()));
        co_return nlohmann::ordered_json(nullptr);
      },
      Needs::state);
}

}  // namespace brimlet::commands
