/*
 * Brings an account's stored signatures in line with the server and the organisation's
 * configuration, then chooses a default for new mail if none is set. Server rows are written first
 * and stale ones removed, then the organisation's "default" row is refreshed, and only then are
 * the marks read for the seed, so the choice sees both sources. Errors end the run at once; the
 * events come last, after the writes they announce.
 */
#include <nlohmann/json.hpp>

#include "account/main_resolver.h"
#include "appconfig/storage.h"
#include "commands/signature/bodies.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/signature/sanitize.h"
#include "mail/signature/storage.h"
#include "settings/repo.h"

namespace brimlet::commands::signature {
namespace {

using error::IpcError;
using brimlet::mail::signature::models::SignatureSource;
namespace storage = brimlet::mail::signature::storage;
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::signature";

IpcError sync_database_error(std::string text) { return IpcError{error::ErrorCode::database, std::move(text), {}, {}}; }

// The organisation's signature as the read-only "default" row; false when the account has no applied
// configuration (nothing written).
asio::awaitable<Result<bool>> sync_appconfig_signature(db::pool::PoolHandle pool, std::string account_id) {
  // The inner block ends the connection handle's life before get_applied is given the pool, so
  // this coroutine does not hold one connection while asking for another.
  std::optional<std::string> email;
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(sync_database_error(conn.error().text()));
    auto texts = db::query_texts(conn->get(), "SELECT email FROM accounts WHERE id = ?", account_id);
    if (!texts) co_return std::unexpected(sync_database_error(texts.error().text()));
    if (!texts->empty()) email = texts->front();
  }
  if (!email) co_return false;
  auto config = co_await appconfig::storage::get_applied(pool, *email);
  if (!config) co_return std::unexpected(config.error());
  if (!*config) co_return false;
  // An applied configuration without a signature text still writes the row, with empty text as the
  // sanitizer's input.
  const std::string html =
      brimlet::mail::signature::sanitize::sanitize_signature_html((*config)->user_signature.value_or(std::string()));
  // The row is stored without a default mark, so pick_seed_signature_for_new finds it by its id
  // "default" and not by its mark.
  auto stored = co_await storage::upsert_signature(pool, account_id, "default", "기본 서명", html, false, false,
                                                   SignatureSource::appconfig);
  if (!stored) co_return std::unexpected(sync_database_error(stored.error()));
  co_return true;
}

}  // namespace

std::optional<std::string> pick_seed_signature_for_new(const std::optional<nlohmann::json>& current,
                                                       const std::vector<std::pair<std::string, bool>>& rows) {
  // Any string counts as a choice, including the words "default" and "none", and is never
  // overwritten. A missing value or a JSON value of another type allows a seed.
  if (current && current->is_string()) return std::nullopt;
  // A marked row wins wherever it stands. With ("a1", false), ("default", false), ("b2", true) the
  // result is "b2"; were b2 unmarked, it would be "default". With several marked rows the first in
  // the given order is taken.
  for (const auto& [id, is_default] : rows) {
    if (is_default) return id;
  }
  for (const auto& row : rows) {
    if (row.first == "default") return std::string("default");
  }
  return std::nullopt;
}

asio::awaitable<Result<void>> sync_signatures_with(ServerContext ctx, std::string account_id, ServerSteps steps) {
  // An error from this check stops the run before the server is asked or a signature row is
  // written.
  auto gate = co_await account::main_resolver::ensure_own_identity(ctx.pool, account_id);
  if (!gate) co_return std::unexpected(gate.error());
  logging::debug(kTarget, "[signature] sync 시작: account_id={}", account_id);

  auto listed = co_await steps.list(ctx, account_id);
  if (!listed) co_return std::unexpected(listed.error());
  std::size_t server_count = 0;
  std::int64_t stale = 0;
  // No list and an empty list differ: without a list the stored server rows stay as they are,
  // while an empty one still reaches the stale-row step with nothing to keep.
  if (*listed) {
    std::vector<std::string> kept;
    for (const auto& s : **listed) {
      // What the server holds reaches the compose window and outgoing mail, so it is sanitized like any input.
      auto stored = co_await storage::upsert_signature(ctx.pool, account_id, s.id, s.title,
                                                       brimlet::mail::signature::sanitize::sanitize_signature_html(s.html),
                                                       s.is_default, true, SignatureSource::server);
      // Returning here also skips the removal below, which must see the full list of ids: with a
      // partial one, signatures the server still has would count as stale.
      if (!stored) co_return std::unexpected(sync_database_error(stored.error()));
      kept.push_back(s.id);
    }
    // Counted before kept is moved into the next call.
    server_count = kept.size();
    auto removed = co_await storage::delete_stale_server_rows(ctx.pool, account_id, std::move(kept));
    if (!removed) co_return std::unexpected(sync_database_error(removed.error()));
    stale = *removed;
  }

  auto appconfig_written = co_await sync_appconfig_signature(ctx.pool, account_id);
  if (!appconfig_written) co_return std::unexpected(appconfig_written.error());

  auto scope = co_await choice_scope(ctx.pool, account_id);
  if (!scope) co_return std::unexpected(scope.error());
  settings::SettingsRepo repo(ctx.pool);
  auto current = co_await repo.get(*scope, "signatureForNew");
  if (!current) co_return std::unexpected(current.error());
  // Read after both sources are written, so a server mark that arrived in this run can already
  // become the seed.
  auto rows = co_await storage::default_marks(ctx.pool, account_id);
  if (!rows) co_return std::unexpected(sync_database_error(rows.error()));
  const auto seed = pick_seed_signature_for_new(*current, *rows);
  if (seed) {
    // A seed is the program's choice, not the user's: it is not pushed as a change.
    auto written = co_await repo.set_with_sync_state(*scope, "signatureForNew", nlohmann::json(*seed), false);
    if (!written) co_return std::unexpected(written.error());
    logging::info(kTarget, "[signature] signatureForNew seeding: account_id={}, scope={}, signature_id={}", account_id,
                  *scope, *seed);
  }
  // Runs that removed rows, seeded a choice or wrote the organisation's row are logged at info
  // level; a run that only refreshed server rows stays at debug level.
  const bool notable = stale != 0 || seed || *appconfig_written;
  const auto summary = fmt::format("[signature] sync 완료: account_id={}, server={}, stale={}, appconfig={}, seed={}",
                                   account_id, server_count, stale, *appconfig_written, seed.value_or("none"));
  if (notable) {
    logging::info(kTarget, "{}", summary);
  } else {
    logging::debug(kTarget, "{}", summary);
  }
  // Only a seed changes a setting here, so without one no settings event is sent. A failed event
  // is logged, since the value is already stored.
  if (seed && ctx.app) {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["key"] = "signatureForNew";
    payload["op"] = "upsert";
    payload["scope"] = *scope;
    auto sent = ctx.app->emit_all("db:settings_changed", payload);
    if (!sent) logging::warn(kTarget, "[signature] seeding emit 실패 — UI invalidate 안 됨: {}", sent.error());
  }
  // Sent after every completed run, even if no row changed, because upserts are not compared with
  // what was stored.
  emit_signatures_changed(ctx);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> sync_signatures_internal(ServerContext ctx, std::string account_id) {
  // Binds the flow to the real backend; the command and the identity follow-up both enter through
  // here.
  auto done = co_await sync_signatures_with(std::move(ctx), std::move(account_id), backend_steps());
  co_return done;
}

}  // namespace brimlet::commands::signature
