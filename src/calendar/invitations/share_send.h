#pragma once
// Sharing a CalDAV calendar folder with another person: the share-resource request that invites, changes the
// access or withdraws it, the sharee's address adapted to the account's calendar identity, and every folder URL
// held to the account's own DAV origin. Nothing is stored locally; the web UI reloads the invitee list on
// "db:calendar_share_invitees_changed".
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "caldav/client/dav_http.h"
#include "db/pool.h"
#include "error/ipc_error.h"
#include "platform/app_handle.h"

namespace brimlet::calendar::invitations {

// The account's calendar user address when it differs from its e-mail, with the domain after its last "@".
struct PersonaContext {
  std::string address, domain;
  friend bool operator==(const PersonaContext&, const PersonaContext&) = default;
};

std::optional<PersonaContext> derive_persona_context(std::string_view email,
                                                     const std::optional<std::string>& calendar_user_address);
asio::awaitable<std::optional<PersonaContext>> fetch_persona_context(db::pool::PoolHandle pool, std::string account_id);
// An invitee outside the persona's domain is addressed as "local_at_domain@persona-domain".
std::string normalize_sharee_email(std::string_view invitee, const std::optional<PersonaContext>& persona);

// The folder URL made absolute against the base URL, on the base URL's origin.
std::expected<std::string, error::IpcError> resolve_folder_url(std::string_view base_url, std::string_view folder_url);

// None: the requests go where the calendar sync sends its own.
using ShareConnection = std::shared_ptr<const caldav::client::DavConnection>;

asio::awaitable<std::expected<void, error::IpcError>> send_invitation(db::pool::PoolHandle pool,
                                                                     std::optional<platform::AppHandle> app,
                                                                     std::string account_id, std::string folder_url,
                                                                     std::string folder_display_name,
                                                                     std::string invitee_email, bool can_edit,
                                                                     ShareConnection connection = nullptr);
asio::awaitable<std::expected<void, error::IpcError>> remove_invitee(db::pool::PoolHandle pool,
                                                                    std::optional<platform::AppHandle> app,
                                                                    std::string account_id, std::string folder_url,
                                                                    std::string invitee_email,
                                                                    ShareConnection connection = nullptr);

}  // namespace brimlet::calendar::invitations
