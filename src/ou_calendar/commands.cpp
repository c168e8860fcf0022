#include "ou_calendar/commands.h"

#include <map>
#include <mutex>

#include "calendar/storage/clock.h"
#include "logging/log.h"
#include "rt/task.h"

namespace brimlet::ou_calendar::commands {

namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::ou_calendar";

std::string ou_opt(const std::optional<std::string>& v) { return v ? "Some(\"" + *v + "\")" : "None"; }

}  // namespace

std::shared_ptr<rt::Mutex> account_lock(const std::string& account_id) {
  static std::mutex guard;
  static std::map<std::string, std::shared_ptr<rt::Mutex>> locks;
  std::lock_guard lock(guard);
  auto& slot = locks[account_id];
  if (!slot) slot = std::make_shared<rt::Mutex>();
  return slot;
}

void emit_ou_calendar_changed(const std::optional<platform::AppHandle>& app, const std::string& account_id) {
  if (app) (void)app->emit_all("db:ou_calendar_changed", nlohmann::ordered_json{{"account_id", account_id}});
}

asio::awaitable<storage::Result<void>> perform_sync_locked(client::ClientContext ctx, std::string account_id,
                                                           std::optional<std::string> etag) {
  auto fetched = co_await client::fetch_ous(ctx, account_id, std::move(etag));
  if (!fetched) co_return std::unexpected(fetched.error());
  const std::string now = calendar::storage::now_text();
  if (auto* list = std::get_if<client::Fetched>(&*fetched)) {
    const std::size_t count = list->items.size();
    auto stored = co_await storage::upsert_ous(ctx.pool, account_id, std::move(list->items));
    if (!stored) co_return stored;
    auto synced = co_await storage::write_sync(ctx.pool, account_id, now, list->etag);
    if (!synced) co_return synced;
    logging::info(kTarget, "[ou_calendar] upsert 완료 (account_id={}, count={})", account_id, count);
    co_return storage::Result<void>{};
  }
  if (std::holds_alternative<client::NotModified>(*fetched)) {
    auto touched = co_await storage::touch_sync(ctx.pool, account_id, now);
    co_return touched;
  }
  auto forbidden = co_await storage::write_sync(ctx.pool, account_id, now, std::nullopt);
  co_return forbidden;
}

asio::awaitable<storage::Result<void>> perform_sync(client::ClientContext ctx, std::string account_id,
                                                    std::optional<std::string> etag, bool force) {
  auto lock = account_lock(account_id);
  auto held = co_await lock->lock();
  if (force || etag) {
    const auto sent_etag = force ? std::nullopt : etag;
    auto done = co_await perform_sync_locked(ctx, account_id, sent_etag);
    co_return done;
  }
  auto row = co_await storage::read_sync(ctx.pool, account_id);
  if (!row) co_return std::unexpected(row.error());
  if (*row) {
    logging::debug(kTarget, "[ou_calendar] sync 단일화: 다른 caller 가 이미 완료 → skip (account_id={})", account_id);
    co_return storage::Result<void>{};
  }
  auto done = co_await perform_sync_locked(ctx, account_id, std::nullopt);
  co_return done;
}

asio::awaitable<void> background_sync(client::ClientContext ctx, std::string account_id) {
  auto lock = account_lock(account_id);
  auto held = lock->try_lock();
  if (!held) {
    logging::debug(kTarget, "[ou_calendar] 백그라운드 sync skip — 다른 sync 가 점유 중 (account_id={})", account_id);
    co_return;
  }
  auto row = co_await storage::read_sync(ctx.pool, account_id);
  std::optional<std::string> etag;
  if (row && *row) etag = (*row)->etag;
  logging::debug(kTarget, "[ou_calendar] 백그라운드 incremental sync (account_id={}, etag={})", account_id, ou_opt(etag));
  auto done = co_await perform_sync_locked(ctx, account_id, etag);
  if (done) {
    emit_ou_calendar_changed(ctx.app, account_id);
  } else {
    logging::warn(kTarget, "[ou_calendar] 백그라운드 sync 실패 (account_id={}): {}", account_id, done.error().display());
  }
}

asio::awaitable<storage::Result<std::vector<models::OuListItem>>> list_ous(client::ClientContext ctx,
                                                                          std::string account_id) {
  auto row = co_await storage::read_sync(ctx.pool, account_id);
  if (!row) co_return std::unexpected(row.error());
  if (!*row) {
    auto synced = co_await perform_sync(ctx, account_id, std::nullopt, false);
    if (!synced) co_return std::unexpected(synced.error());
    emit_ou_calendar_changed(ctx.app, account_id);
    auto rows = co_await storage::read_ous(ctx.pool, account_id);
    co_return rows;
  }
  auto rows = co_await storage::read_ous(ctx.pool, account_id);
  if (!rows) co_return rows;
  rt::spawn_detached(background_sync(ctx, account_id), "ou calendar background sync");
  co_return rows;
}

asio::awaitable<storage::Result<void>> refresh_ous(client::ClientContext ctx, std::string account_id) {
  auto done = co_await perform_sync(ctx, account_id, std::nullopt, true);
  if (done) emit_ou_calendar_changed(ctx.app, account_id);
  co_return done;
}

asio::awaitable<void> sync_on_boot(client::ClientContext ctx, std::string account_id) {
  auto lock = account_lock(account_id);
  auto held = lock->try_lock();
  if (!held) {
    logging::debug(kTarget, "[ou_calendar] 부팅 sync skip — 이미 진행 중 (account_id={})", account_id);
    co_return;
  }
  auto row = co_await storage::read_sync(ctx.pool, account_id);
  std::optional<std::string> etag;
  if (row && *row) etag = (*row)->etag;
  auto done = co_await perform_sync_locked(ctx, account_id, etag);
  if (done) {
    emit_ou_calendar_changed(ctx.app, account_id);
    logging::debug(kTarget, "[ou_calendar] 부팅 sync 완료 (account_id={})", account_id);
  } else {
    logging::warn(kTarget, "[ou_calendar] 부팅 sync 실패 (account_id={}): {}", account_id, done.error().display());
  }
}

}  // namespace brimlet::ou_calendar::commands
