/*
 * Asks the CalDAV server who a folder is shared with, signing in with the account's stored
 * credentials, and turns one invitee into JSON. The lookup runs as a chain of credentials, folder
 * URL and request, where the first failure ends the call with its error. Nothing is stored here.
 */
#include "calendar/invitations/invitee_list.h"

#include <nlohmann/json.hpp>

#include "calendar/invitations/share_guards.h"
#include "calendar/invitations/share_send.h"
#include "calendar/sync/pass.h"
#include "logging/log.h"

namespace brimlet::calendar::invitations {
namespace {

constexpr std::string_view kInviteeListLog = "brimlet_desktop_lib::calendar::invitations::invitees";

}  // namespace

asio::awaitable<std::expected<std::vector<caldav::invitations::CalendarShareInvitee>, error::IpcError>> list_invitees(
    db::pool::PoolHandle pool, std::string account_id, std::string folder_url,
    std::shared_ptr<const caldav::client::DavConnection> connection) {
  auto credentials = co_await load_account_credentials(pool, account_id);
  if (!credentials) co_return std::unexpected(std::move(credentials.error()));
  auto url = resolve_folder_url(credentials->base_url, folder_url);
  if (!url) co_return std::unexpected(std::move(url.error()));
  // A connection given by the caller is used as it is; null, the default, falls back to the
  // current transport's.
  if (!connection) connection = sync::current_transport()->requests;
  auto listed =
      co_await caldav::invitations::propfind_invitees(*url, credentials->email, credentials->auth, std::move(connection));
  if (!listed) co_return std::unexpected(std::move(listed.error()).to_ipc());
  logging::info(kInviteeListLog, "[calendar-share-send] listed share invitees: count={} for folder={}", listed->size(), *url);
  co_return std::move(*listed);
}

nlohmann::ordered_json to_json(const caldav::invitations::CalendarShareInvitee& invitee) {
  nlohmann::ordered_json out;
  out["email"] = invitee.email;
  // A missing display name is written as null, so the key is present in the object either way.
  out["displayName"] = invitee.display_name ? nlohmann::ordered_json(*invitee.display_name) : nullptr;
  out["status"] = std::string(caldav::invitations::name(invitee.status));
  out["canEdit"] = invitee.can_edit;
  out["isOwner"] = invitee.is_owner;
  return out;
}

}  // namespace brimlet::calendar::invitations
