// The frame every request to the shared-contacts service shares: its URL, its two identifying headers, and the
// main account whose token it carries.
#include <fmt/format.h>

#include "account/main_resolver.h"
#include "db/sqlite.h"
#include "shared_contacts/client.h"

namespace brimlet::shared_contacts::client {

// Works byte by byte, so a multi-byte UTF-8 character becomes one escape per byte: "é" (C3 A9)
// gives "%C3%A9". A space becomes "%20", not "+".
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and c >> 4
  // would index before the start of kHex.
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

// Only keys and values are encoded. base and path are joined as they are, so the caller supplies
// the slash between them and encodes any variable part of the path. With no pairs the URL has no
// question mark.
std::string build_url(std::string_view base, std::string_view path, const QueryPairs& pairs) {
  std::string url(base);
  url += path;
  bool first = true;
  for (const auto& [key, value] : pairs) {
    url += first ? '?' : '&';
    first = false;
    url += percent_encode(key);
    url += '=';
    url += percent_encode(value);
  }
  return url;
}

// With no workspace id known, the Workspace-Id header is still present, with an empty value.
std::vector<std::pair<std::string, std::string>> extra_headers(const models::MainContext& context) {
  return {{"Workspace-Id", context.workspace_id}, {"user-email", context.email}};
}

// There are three outcomes: an error when a lookup fails, an empty optional when there is no main
// account, and otherwise a filled context. Callers have to check both layers before using it.
asio::awaitable<Result<std::optional<models::MainContext>>> resolve_main_context(db::pool::PoolHandle pool) {
  using R = Result<std::optional<models::MainContext>>;
  auto main = co_await account::main_resolver::current_main_id_email(pool);
  if (!main) co_return std::unexpected(main.error());
  if (!*main) co_return R(std::optional<models::MainContext>{});
  auto conn = co_await pool->acquire();
  auto db_error = [](const db::DbError& e) {
    return error::IpcError::database_with_detail("error.database.query_failed", e.text());
  };
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  auto stmt = conn->get().prepare(
      db::Cached{"SELECT workspace_id FROM app_configs WHERE email = ? AND is_applied = 1 LIMIT 1"});
  if (!stmt) co_return std::unexpected(db_error(stmt.error()));
  stmt->bind(1, (*main)->email);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(db_error(row.error()));
  std::string workspace;
  // No applied configuration and a NULL workspace_id both leave the text empty, and neither is an
  // error.
  if (*row) {
    if (auto id = stmt->column_optional_int(0)) workspace = std::to_string(*id);
  }
  co_return R(std::optional<models::MainContext>(models::MainContext{(*main)->id, (*main)->email, std::move(workspace)}));
}

}  // namespace brimlet::shared_contacts::client
