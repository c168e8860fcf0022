/*
 * Builds the credentials of one DAV operation from three reads in a fixed order: the account row,
 * then its token or password, then the app configuration that names the server. A process-wide
 * memory of base URLs stands in when the configuration cannot be read or names no address. It is
 * filled from a configuration that did name one, so a URL guessed from the IMAP host does not get
 * into it. After a refusal, refresh_dav_credentials_for expires the token and runs the same load
 * again.
 */
#include "caldav/client/credentials.h"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <utility>

#include "account/credential.h"
#include "ascii/ascii.h"
#include "auth/oauth_tokens.h"
#include "caldav/client/log_target.h"
#include "db/encryption.h"
#include "db/sqlite.h"
#include "json_input/json_input.h"
#include "logging/log.h"
#include "logging/redact.h"

namespace brimlet::caldav::client {
namespace {

// Shared by all accounts of the process. The mutex guards urls, whose key is the lower-cased
// e-mail with the configuration key, so the CalDAV and CardDAV addresses of one account are held
// apart.
struct BaseUrlMemory {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::string> urls;
};
// The memory is allocated on first use and deliberately not freed, so code that still runs while
// statics are destroyed at exit can lock it.
BaseUrlMemory& base_url_memory() {
  static auto* memory = new BaseUrlMemory;
  return *memory;
}

// Returns a view into text, valid as long as the caller's string. Text of nothing but white space
// gives an empty view, which base_url_from_app_config takes as no address.
std::string_view trim_json_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

struct AccountRow {
  std::string email;
  std::string auth_type;
  std::string imap_host;
};

}  // namespace

std::string_view label(DavKind kind) { return kind == DavKind::CalDav ? "CalDAV" : "CardDAV"; }
std::string_view app_config_key(DavKind kind) {
  return kind == DavKind::CalDav ? "AppCalDAVConfiguration" : "AppCardDAVConfiguration";
}

std::string authorization_header(std::string_view email, const DavAuth& auth) {
  if (const auto* basic = std::get_if<BasicAuth>(&auth)) {
    std::string pair(email);
    pair.push_back(':');
    pair += basic->password;
    return "Basic " + db::encryption::encode_base64(pair, true);
  }
  // DavAuth has two alternatives, so once BasicAuth is ruled out this std::get cannot throw. A
  // third alternative would need its own branch before it.
  const auto& token = std::get<OAuthAuth>(auth).access_token;
  // The \x01 bytes are separators of the SASL string: one after the user, two at the end. User u
  // with token t gives user=u, \x01, auth=Bearer t, \x01\x01, and the whole is base64-encoded.
  std::string sasl = "user=";
  sasl += email;
  sasl += '\x01';
  sasl += "auth=Bearer ";
  sasl += token;
  sasl += "\x01\x01";
  return "XOAUTH2 " + db::encryption::encode_base64(sasl, true);
}

std::optional<std::string> base_url_from_app_config(std::string_view raw_json, std::string_view key) {
  const auto root = json_input::parse_or_discarded(raw_json);
  if (!root.is_object()) return std::nullopt;
  const auto entry = root.find(std::string(key));
  if (entry == root.end() || !entry->is_object()) return std::nullopt;
  const auto address = entry->find("ServerAddress");
  if (address == entry->end() || !address->is_string()) return std::nullopt;
  const auto trimmed = trim_json_space(address->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  // The default holds when ServerPort is missing or no JSON integer: 8443 adds ":8443" to the URL,
  // while the string "8443" leaves port 443 and adds nothing.
  std::int64_t port = 443;
  const auto port_value = entry->find("ServerPort");
  if (port_value != entry->end() && port_value->is_number_integer()) port = port_value->get<std::int64_t>();
  std::string url = "https://" + std::string(trimmed);
  if (port != 0 && port != 443) url += ":" + std::to_string(port);
  return url;
}

std::optional<std::string> last_good_dav_base_url(std::string_view email, std::string_view key) {
  auto& memory = base_url_memory();
  std::lock_guard lock(memory.mutex);
  // Lower-casing here and in remember_dav_base_url must stay the same, or a URL stored under one
  // spelling of the e-mail would not be found under another.
  const auto found = memory.urls.find({ascii::lower(email), std::string(key)});
  if (found == memory.urls.end()) return std::nullopt;
  return found->second;
}

void remember_dav_base_url(std::string_view email, std::string_view key, std::string url) {
  auto& memory = base_url_memory();
  std::lock_guard lock(memory.mutex);
  memory.urls[{ascii::lower(email), std::string(key)}] = std::move(url);
}

void testing::forget_dav_base_urls() {
  auto& memory = base_url_memory();
  std::lock_guard lock(memory.mutex);
  memory.urls.clear();
}

asio::awaitable<std::expected<DavCredentials, std::string>> get_dav_credentials_for(db::pool::PoolHandle pool,
                                                                                   std::string account_id,
                                                                                   DavKind kind) {
  const auto key = app_config_key(kind);
  AccountRow account;
  // Filled by both branches of the later block, so the dereference after it is valid. It keeps the
  // result of the configuration query beyond the life of the connection.
  std::optional<db::DbResult<std::vector<std::string>>> config_rows;
  {
    // The block hands the connection back before the token or password step, which is given the
    // pool itself. Held across that step, it would be one connection fewer for everybody while a
    // token is awaited.
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected("error.database.query_failed: " + conn.error().message);
    auto stmt = conn->get().prepare(
        "SELECT a.email, a.auth_type, sc.host FROM accounts a JOIN server_configs sc ON sc.account_id = a.id AND "
        "sc.server_type = 'imap' WHERE a.id = ?");
    if (!stmt) co_return std::unexpected("error.database.query_failed: " + stmt.error().message);
    stmt->bind_all(account_id);
    auto row = stmt->step();
    if (!row) co_return std::unexpected("error.database.query_failed: " + row.error().message);
    // The join needs an 'imap' server row, so an account that has none ends here too, with the
    // same text as an unknown id.
    if (!*row) co_return std::unexpected(std::string("error.database.query_failed: account not found"));
    account = {stmt->column_text(0), stmt->column_text(1), stmt->column_text(2)};
  }

  DavAuth auth;
  if (account.auth_type == "oauth2") {
    auto token = co_await auth::get_valid_access_token(pool, account_id, std::string(kDavTokenService));
    if (!token) co_return std::unexpected("error.network.caldav_connect_failed: " + token.error().display());
    auth = OAuthAuth{std::move(*token)};
  } else {
    // Every auth_type other than "oauth2" takes this way: DAV logs in with the password stored for
    // IMAP.
    auto password = co_await account::credential::get_password_db(pool, account_id, "imap");
    if (!password) co_return std::unexpected("error.network.caldav_connect_failed: " + password.error().display());
    auth = BasicAuth{std::move(*password)};
  }

  {
    auto conn = co_await pool->acquire();
    if (!conn) {
      // Kept rather than returned, because a remembered URL can still answer for a database that
      // fails at this point.
      config_rows = std::unexpected(conn.error());
    } else {
      // The row is looked up by e-mail, not by account id. An applied configuration sorts first,
      // and one that is not applied is taken when there is no other.
      config_rows = db::query_texts(conn->get(),
                                    "SELECT raw_json FROM app_configs WHERE email = ? ORDER BY is_applied DESC LIMIT 1",
                                    account.email);
    }
  }
  const auto masked = logging::mask_email(account.email);
  std::string base_url;
  // Four cases in order: the query failed, so a remembered URL or the database error; no row, so
  // the IMAP host; a row with an address, which is used and remembered; a row without one, so a
  // remembered URL or an error. The IMAP host must not serve the last case, since a configured
  // account has its own DAV server.
  if (!*config_rows) {
    auto remembered = last_good_dav_base_url(account.email, key);
    if (!remembered) co_return std::unexpected("error.database.query_failed: " + config_rows->error().message);
    logging::warn(kLogTarget, "[DAV] appconfig 조회 실패 — 마지막 정상 {} 주소 사용 email={} err={}", key, masked,
                  config_rows->error().message);
    base_url = std::move(*remembered);
  } else if ((*config_rows)->empty()) {
    base_url = "https://" + account.imap_host;
  } else if (auto from_config = base_url_from_app_config((*config_rows)->front(), key)) {
    remember_dav_base_url(account.email, key, *from_config);
    base_url = std::move(*from_config);
  } else if (auto remembered = last_good_dav_base_url(account.email, key)) {
    logging::warn(kLogTarget, "[DAV] appconfig 에 {} ServerAddress 없음 — 마지막 정상 주소 사용(IMAP 폴백 차단) email={}",
                  key, masked);
    base_url = std::move(*remembered);
  } else {
    logging::warn(kLogTarget,
                  "[DAV] appconfig 계정인데 {} ServerAddress 없음(또는 raw_json 파싱 실패) — IMAP 호스트 폴백 차단 email={}",
                  key, masked);
    co_return std::unexpected(fmt::format("error.network.caldav_connect_failed: appconfig {} 미설정", key));
  }
  logging::debug(kLogTarget, "[DAV] credential: email={}, auth_type={}, kind={}, base_url={}", masked,
                 account.auth_type, label(kind), base_url);
  co_return DavCredentials{std::move(base_url), std::move(account.email), std::move(auth)};
}

asio::awaitable<std::optional<DavCredentials>> refresh_dav_credentials_for(db::pool::PoolHandle pool,
                                                                          std::string account_id, DavAuth refused,
                                                                          DavKind kind) {
  const auto* token = std::get_if<OAuthAuth>(&refused);
  if (token == nullptr) co_return std::nullopt;
  // A failed expiry is logged and the reload still runs. The refused token itself is passed along,
  // so the call can compare it with the one stored.
  auto expired = co_await auth::force_expire_token_if_stale(pool, account_id, std::string(kDavTokenService),
                                                            token->access_token);
  if (!expired) {
    logging::warn(kLogTarget, "[DAV] 401 토큰 강제만료 실패 (재조회는 계속 시도) account={} service={}: {}", account_id,
                  kDavTokenService, expired.error().display());
  }
  auto fresh = co_await get_dav_credentials_for(pool, account_id, kind);
  if (!fresh) {
    logging::warn(kLogTarget, "[DAV] 401 후 자격증명 재조회 실패 account={}: {}", account_id, fresh.error());
    co_return std::nullopt;
  }
  co_return std::move(*fresh);
}

}  // namespace brimlet::caldav::client
