/*
 * Sends and withdraws calendar-share invitations. Both operations first build a share_target,
 * which holds the credentials, a folder URL on the account's origin and the invitee address in the
 * form the server is given. They then post a body to that URL and announce the change to the app.
 * The address form depends on the account's persona, read from the database; a missing persona
 * leaves the address as typed.
 */
#include "calendar/invitations/share_send.h"

#include <nlohmann/json.hpp>

#include "ascii/ascii.h"
#include "caldav/client/urls.h"
#include "caldav/invitations.h"
#include "calendar/invitations/share_guards.h"
#include "calendar/sync/pass.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "platform/change_events.h"

namespace brimlet::calendar::invitations {
namespace {

constexpr std::string_view kShareSendLog = "brimlet_desktop_lib::calendar::invitations::share_send";

struct ShareTarget {
  caldav::client::DavCredentials credentials;
  std::string url, sharee;
};

// The parameters are references, so they must outlive the coroutine. Both callers await it at once
// with values from their own frames.
asio::awaitable<std::expected<ShareTarget, error::IpcError>> share_target(const db::pool::PoolHandle& pool,
                                                                         const std::string& account_id,
                                                                         const std::string& folder_url,
                                                                         const std::string& invitee_email) {
  auto credentials = co_await load_account_credentials(pool, account_id);
  if (!credentials) co_return std::unexpected(std::move(credentials.error()));
  auto url = resolve_folder_url(credentials->base_url, folder_url);
  if (!url) co_return std::unexpected(std::move(url.error()));
  // Having no persona is not an error here, so only the credentials and the URL can make this
  // function fail.
  auto persona = co_await fetch_persona_context(pool, account_id);
  std::string sharee = normalize_sharee_email(invitee_email, persona);
  co_return ShareTarget{std::move(*credentials), std::move(*url), std::move(sharee)};
}

// Called only after the server accepted the request. Without an app handle there is no one to
// notify and nothing happens.
void announce_invitees_changed(const std::optional<platform::AppHandle>& app) {
  if (app) platform::emit_scoped_on_handle_with(*app, "calendar_share_invitees", std::nullopt, nlohmann::ordered_json::object());
}

}  // namespace

std::optional<PersonaContext> derive_persona_context(std::string_view email,
                                                     const std::optional<std::string>& calendar_user_address) {
  if (!calendar_user_address || calendar_user_address->empty()) return std::nullopt;
  const std::string& address = *calendar_user_address;
  if (ascii::ieq(address, email)) return std::nullopt;
  const auto at = address.rfind('@');
  if (at == std::string::npos) {
    logging::warn(kShareSendLog, "[calendar-share-send] derive_persona_context: calendar_user_address 에 '@' 없음: {}",
                  address);
    return std::nullopt;
  }
  // An address ending in '@' has no domain to rewrite invitees into.
  if (at + 1 == address.size()) return std::nullopt;
  return PersonaContext{address, address.substr(at + 1)};
}

// Database errors and an unknown account are logged and reported as no persona, so a share goes on
// with the address as typed instead of failing.
asio::awaitable<std::optional<PersonaContext>> fetch_persona_context(db::pool::PoolHandle pool, std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) {
    logging::warn(kShareSendLog, "[calendar-share-send] fetch_persona_context: db error: {} ({})", account_id,
                  conn.error().text());
    co_return std::nullopt;
  }
  auto stmt = conn->get().prepare("SELECT email, calendar_user_address FROM accounts WHERE id = ?");
  if (!stmt) {
    logging::warn(kShareSendLog, "[calendar-share-send] fetch_persona_context: db error: {} ({})", account_id,
                  stmt.error().text());
    co_return std::nullopt;
  }
  stmt->bind_all(account_id);
  auto row = stmt->step();
  if (!row) {
    logging::warn(kShareSendLog, "[calendar-share-send] fetch_persona_context: db error: {} ({})", account_id,
                  row.error().text());
    co_return std::nullopt;
  }
  if (!*row) {
    logging::warn(kShareSendLog, "[calendar-share-send] fetch_persona_context: account not found: {}", account_id);
    co_return std::nullopt;
  }
  co_return derive_persona_context(stmt->column_text(0), stmt->column_optional_text(1));
}

std::string normalize_sharee_email(std::string_view invitee, const std::optional<PersonaContext>& persona) {
  if (!persona || persona->address.empty() || persona->domain.empty()) return std::string(invitee);
  if (ascii::ieq(invitee, persona->address)) return std::string(invitee);
  const auto at = invitee.rfind('@');
  // The npos test has to come first: npos + 1 wraps to 0, so the whole text would be compared with
  // the domain, and a bare "b.example" would count as an address inside it.
  if (at != std::string_view::npos && ascii::ieq(invitee.substr(at + 1), persona->domain))
    return std::string(invitee);
  if (at == std::string_view::npos) {
    logging::warn(kShareSendLog, "[calendar-share-send] normalize_sharee_email: invitee has no '@', skipping normalization: {}",
                  invitee);
    return std::string(invitee);
  }
  if (at + 1 == invitee.size()) {
    logging::warn(kShareSendLog, "[calendar-share-send] normalize_sharee_email: empty domain after '@', skipping: {}",
                  invitee);
    return std::string(invitee);
  }
  // The original '@' becomes "_at_", which keeps the outside domain readable in the local part and
  // leaves a single separator for an ordinary address.
  std::string out = std::string(invitee.substr(0, at)) + "_at_" + std::string(invitee.substr(at + 1)) + "@" +
                    persona->domain;
  logging::debug(kShareSendLog, "[calendar-share-send] normalize_sharee_email: {} -> {} (persona_domain={})", invitee,
                 out, persona->domain);
  return out;
}

// The origin check runs on the joined URL, the one the request will use, and not on the caller's
// input. On success that same string is returned.
std::expected<std::string, error::IpcError> resolve_folder_url(std::string_view base_url, std::string_view folder_url) {
  std::string joined = caldav::client::resolve_full_url(base_url, folder_url);
  auto same = assert_same_origin(base_url, joined);
  if (!same) return std::unexpected(std::move(same.error()));
  return joined;
}

// Nothing is posted unless credentials, URL and address are all resolved. Success means that the
// post succeeded; it says nothing about whether the invitee has accepted.
asio::awaitable<std::expected<void, error::IpcError>> send_invitation(db::pool::PoolHandle pool,
                                                                     std::optional<platform::AppHandle> app,
                                                                     std::string account_id, std::string folder_url,
                                                                     std::string folder_display_name,
                                                                     std::string invitee_email, bool can_edit,
                                                                     ShareConnection connection) {
  auto target = co_await share_target(pool, account_id, folder_url, invitee_email);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto body = caldav::invitations::share_resource_body(target->sharee, folder_display_name, can_edit);
  // A null connection falls back to the request connection of the current sync transport, looked
  // up only after the target is resolved.
  if (!connection) connection = sync::current_transport()->requests;
  // The body and connection are moved away, while the target is only read, because the log line
  // below still uses it.
  auto sent = co_await caldav::invitations::post_share_resource(std::move(body), target->url, target->credentials.email,
                                                                target->credentials.auth, std::move(connection));
  if (!sent) co_return std::unexpected(std::move(sent.error()).to_ipc());
  announce_invitees_changed(app);
  logging::debug(kShareSendLog, "[calendar-share-send] sent share invitation: folder={} invitee={} can_edit={}",
                 target->url, target->sharee, can_edit);
  co_return std::expected<void, error::IpcError>{};
}

asio::awaitable<std::expected<void, error::IpcError>> remove_invitee(db::pool::PoolHandle pool,
                                                                    std::optional<platform::AppHandle> app,
                                                                    std::string account_id, std::string folder_url,
                                                                    std::string invitee_email,
                                                                    ShareConnection connection) {
  auto target = co_await share_target(pool, account_id, folder_url, invitee_email);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto body = caldav::invitations::share_removal_body(target->sharee);
  if (!connection) connection = sync::current_transport()->requests;
  auto sent = co_await caldav::invitations::post_share_resource(std::move(body), target->url, target->credentials.email,
                                                                target->credentials.auth, std::move(connection));
  // A failed removal returns here, before the event, so listeners are not told of a change that
  // did not happen.
  if (!sent) co_return std::unexpected(std::move(sent.error()).to_ipc());
  announce_invitees_changed(app);
  logging::info(kShareSendLog, "[calendar-share-send] removed share invitee: folder={} invitee={}", target->url,
                target->sharee);
  co_return std::expected<void, error::IpcError>{};
}

}  // namespace brimlet::calendar::invitations
