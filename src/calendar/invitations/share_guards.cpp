/*
 * Loads an account's DAV credentials, compares URL origins through libcurl's parser and brings
 * organizer addresses into one form. No state is kept between calls. Callers load the credentials
 * first, because their base URL is the reference for the origin check.
 */
#include "calendar/invitations/share_guards.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <optional>

#include "account/sync_profile.h"
#include "ascii/ascii.h"
#include "calendar/storage/identity.h"
#include "calendar/sync/capability.h"
#include "logging/log.h"

namespace brimlet::calendar::invitations {
namespace {

constexpr std::string_view kGuardsTarget = "brimlet_desktop_lib::calendar::invitations";

struct ShareUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct UrlOrigin {
  std::string scheme, host, port;
  bool operator==(const UrlOrigin&) const = default;
};

std::optional<UrlOrigin> url_origin(std::string_view text) {
  std::unique_ptr<CURLU, ShareUrlDeleter> url(curl_url());
  // libcurl needs a null-terminated string, which a string_view does not guarantee.
  const std::string whole(text);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, whole.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlOrigin out;
  // libcurl allocates the returned text, so it is copied and then released with curl_free.
  auto take = [&](CURLUPart part, std::string& into, unsigned flags) {
    char* value = nullptr;
    if (curl_url_get(url.get(), part, &value, flags) != CURLUE_OK || value == nullptr) return false;
    into = value;
    curl_free(value);
    return true;
  };
  // CURLU_DEFAULT_PORT fills in the scheme's port when the URL names none; without it such a URL
  // would yield no origin.
  if (!take(CURLUPART_SCHEME, out.scheme, 0) || !take(CURLUPART_HOST, out.host, 0) ||
      !take(CURLUPART_PORT, out.port, CURLU_DEFAULT_PORT))
    return std::nullopt;
  out.host = ascii::lower(out.host);
  return out;
}

}  // namespace

// The checks run in order and each has its own error kind: unknown account is not-found, no CalDAV
// capability is network, unloadable credentials are auth.
asio::awaitable<std::expected<caldav::client::DavCredentials, error::IpcError>> load_account_credentials(
    db::pool::PoolHandle pool, std::string account_id) {
  // An account the page names that does not exist is an unknown id, not a server that cannot be reached.
  auto profile = co_await account::manager::get_sync_profile(pool, account_id);
  if (!profile) co_return std::unexpected(error::IpcError::not_found("error.account.not_found"));
  const bool caldav = co_await sync::has_caldav_capability(pool, account_id, "calendar-share");
  if (!caldav) {
    co_return std::unexpected(error::IpcError::network_with_detail(
        "error.network.caldav_connect_failed", fmt::format("CalDAV capability 없음 (account={})", account_id)));
  }
  auto credentials = co_await caldav::client::get_dav_credentials_for(pool, account_id, caldav::client::DavKind::CalDav);
  if (!credentials) {
    co_return std::unexpected(
        error::IpcError::auth_with_detail("error.network.caldav_connect_failed", std::move(credentials.error())));
  }
  co_return std::move(*credentials);
}

std::expected<void, error::IpcError> assert_same_origin(std::string_view base_url, std::string_view resource_url) {
  const auto base = url_origin(base_url);
  const auto resource = url_origin(resource_url);
  // Both sides must have parsed: two empty optionals compare equal, so two unreadable URLs would
  // otherwise pass as the same origin.
  if (base && resource && *base == *resource) return {};
  logging::warn(kGuardsTarget, "[calendar-share] same-origin 검증 실패 base={} resource_url={} — SSRF 차단", base_url,
                resource_url);
  return std::unexpected(error::IpcError::validation_with_detail(
      "error.calendar_share_send.invalid_url", fmt::format("base={} resource={}", base_url, resource_url)));
}

std::string normalize_organizer_email(std::string_view text) { return storage::normalize_identity_email(text); }

}  // namespace brimlet::calendar::invitations
