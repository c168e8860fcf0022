#pragma once
// What every DAV request of one account needs: the server's origin, the e-mail as user name and the secret,
// loaded fresh for each operation (so a changed password, token or configuration counts at the next one), the
// Authorization header built from them, and the one reload allowed after the server refused them.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "db/pool.h"

namespace brimlet::caldav::client {

enum class DavKind : std::uint8_t { CalDav = 0, CardDav = 1 };
std::string_view label(DavKind kind);           // "CalDAV", "CardDAV"
std::string_view app_config_key(DavKind kind);  // "AppCalDAVConfiguration", "AppCardDAVConfiguration"

struct BasicAuth {
  std::string password;
};
struct OAuthAuth {
  std::string access_token;
};
using DavAuth = std::variant<BasicAuth, OAuthAuth>;

struct DavCredentials {
  std::string base_url;
  std::string email;
  DavAuth auth;
};

// "Basic " + base64(email ":" password), or "XOAUTH2 " + base64 of the SASL XOAUTH2 string.
std::string authorization_header(std::string_view email, const DavAuth& auth);

// The OAuth service whose token a DAV server takes.
inline constexpr std::string_view kDavTokenService = "quorvane";

asio::awaitable<std::expected<DavCredentials, std::string>> get_dav_credentials_for(db::pool::PoolHandle pool,
                                                                                   std::string account_id,
                                                                                   DavKind kind);
// After a 401: a refused password is never retried; a refused token is force-expired and loaded again.
asio::awaitable<std::optional<DavCredentials>> refresh_dav_credentials_for(db::pool::PoolHandle pool,
                                                                          std::string account_id, DavAuth refused,
                                                                          DavKind kind);

// The base URL an app configuration names for `key`: "https://" + the trimmed ServerAddress, ":" + ServerPort
// when it is a JSON integer other than 0 and 443. None when the text is no object with a usable address.
std::optional<std::string> base_url_from_app_config(std::string_view raw_json, std::string_view key);

// The in-memory record of the last good base URL per (lower-cased e-mail, key); empty at every start.
std::optional<std::string> last_good_dav_base_url(std::string_view email, std::string_view key);
void remember_dav_base_url(std::string_view email, std::string_view key, std::string url);
namespace testing {
void forget_dav_base_urls();
}

}  // namespace brimlet::caldav::client
