#include "shared_contacts/trash.h"

#include <nlohmann/json.hpp>

#include <deque>
#include <optional>
#include <unordered_set>
#include <utility>

#include "auth/rework/refresh_fn.h"
#include "auth/rework/token_provider.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "platform/change_events.h"
#include "platform/http/client.h"
#include "platform/http/json_body.h"
#include "rt/task.h"
#include "shared_contacts/storage.h"

namespace brimlet::shared_contacts {
namespace {

constexpr std::string_view kClientTarget = "brimlet_desktop_lib::shared_contacts::client";
// Half of the backend client's permits, whose holders also wait there for their start tokens.
constexpr std::size_t kDeletesInFlight = 4;
// About a second of the client's start rate: how many deletes the cache takes, and the window hears of, at once.
constexpr std::size_t kDeletesPerStep = 20;

enum class TrashMethod { post, del };

// One state-changing request: DELETE hands back 2xx and 404 (already gone), POST 2xx and whatever `passthrough`
// names; the body is never read.
asio::awaitable<client::Result<int>> trash_request(const client::ClientContext& ctx, const models::MainContext& context,
                                                   TrashMethod method, std::string url,
                                                   std::vector<std::uint16_t> passthrough) {
  auto token = co_await auth::rework::token_provider::get_rework_access_token_signaled(ctx.pool, context.account_id);
  if (!token) co_return std::unexpected(token.error());
  auto refresh = auth::rework::refresh_fn::make_rework_refresh_fn(ctx.pool, ctx.app, ctx.http, context.account_id);
  platform::http::Headers headers;
  for (auto& [name, value] : client::extra_headers(context)) headers.push_back({std::move(name), std::move(value)});
  if (method == TrashMethod::del) {
    logging::debug(kClientTarget, "[shared_contacts] DELETE {}", url);
    platform::http::WriteOptions options;
    options.extra_headers = std::move(headers);
    options.idempotent = true;
    auto answer = co_await ctx.http->delete_authed_with_refresh(url, context.account_id, *token, std::move(options), refresh);
    if (!answer) co_return std::unexpected(answer.error());
    co_return answer->status();
  }
  logging::debug(kClientTarget, "[shared_contacts] POST {}", url);
  platform::http::PostOptions options;
  options.extra_headers = std::move(headers);
  options.idempotent = true;
  options.passthrough_statuses = std::move(passthrough);
  auto answer = co_await ctx.http->post_authed_with_refresh(url, context.account_id, *token,
                                                            platform::http::json_body(nlohmann::json::object()),
                                                            std::move(options), refresh);
  if (!answer) co_return std::unexpected(answer.error());
  co_return answer->status();
}

error::IpcError trash_db_error(const db::DbError& e) {
  return error::IpcError::database_with_detail("error.database.query_failed", e.text());
}

asio::awaitable<storage::Result<void>> trash_each_id(db::pool::PoolHandle pool, std::vector<std::string> ids,
                                                     std::string_view sql) {
  if (ids.empty()) co_return storage::Result<void>{};
  auto tx = co_await db::pool::begin_deferred(pool);
  if (!tx) co_return std::unexpected(trash_db_error(tx.error()));
  auto stmt = tx->conn().prepare(sql);
  if (!stmt) co_return std::unexpected(trash_db_error(stmt.error()));
  for (const auto& id : ids) {
    stmt->bind_all(id);
    auto ran = stmt->run();
    if (!ran) co_return std::unexpected(trash_db_error(ran.error()));
    (void)stmt->reset();
  }
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(trash_db_error(committed.error()));
  co_return storage::Result<void>{};
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 404: return "Not Found";
    case 409: return "Conflict";
    default: return "";
  }
}

}  // namespace

namespace client {

asio::awaitable<Result<DeleteOutcome>> delete_contact(ClientContext ctx, models::MainContext context, std::string id,
                                                      bool permanent) {
  std::string url = ctx.base + "/contact/" + percent_encode(id) + (permanent ? "?actually=true" : "");
  std::vector<std::uint16_t> passthrough;
  auto status = co_await trash_request(ctx, context, TrashMethod::del, std::move(url), std::move(passthrough));
  if (!status) co_return std::unexpected(status.error());
  co_return *status == 404 ? DeleteOutcome::already_gone : DeleteOutcome::deleted;
}

asio::awaitable<Result<void>> restore_contact(ClientContext ctx, models::MainContext context, std::string id) {
  std::string url = ctx.base + "/contact/restore/" + percent_encode(id);
  // The service's 404 names an id it does not hold in its trash: the page's unknown id, not a failed request.
  std::vector<std::uint16_t> passthrough{404};
  auto status = co_await trash_request(ctx, context, TrashMethod::post, std::move(url), std::move(passthrough));
  if (!status) co_return std::unexpected(status.error());
  if (*status == 404) co_return std::unexpected(error::IpcError::not_found("error.shared_contacts.not_found"));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> empty_trash(ClientContext ctx, models::MainContext context) {
  std::string url = ctx.base + "/contact/empty";
  std::vector<std::uint16_t> passthrough;
  auto status = co_await trash_request(ctx, context, TrashMethod::del, std::move(url), std::move(passthrough));
  if (!status) co_return std::unexpected(status.error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> set_favorite(ClientContext ctx, models::MainContext context, std::string id, bool on) {
  // A favourite already in the asked state is the state wanted, not a failure: 409 to the POST (already one), 404
  // to the DELETE (not one). A 404 to the POST names a contact the service does not hold, and stays a failure.
  const TrashMethod method = on ? TrashMethod::post : TrashMethod::del;
  std::string url = ctx.base + "/favorite/" + percent_encode(id);
  std::vector<std::uint16_t> passthrough;
  if (on) passthrough.push_back(409);
  auto status = co_await trash_request(ctx, context, method, std::move(url), std::move(passthrough));
  if (!status) co_return std::unexpected(status.error());
  if (*status == 404 || *status == 409)
    logging::debug(kClientTarget, "[shared_contacts] set_favorite idempotent status={} {}", *status, reason_phrase(*status));
  co_return Result<void>{};
}

}  // namespace client

namespace storage {

asio::awaitable<Result<void>> mark_deleted(db::pool::PoolHandle pool, std::vector<std::string> ids) {
  auto done = co_await trash_each_id(pool, std::move(ids),
                                     "UPDATE shared_contacts SET deleted = 1, updated_at = datetime('now') WHERE id = ?");
  co_return done;
}

asio::awaitable<Result<void>> remove(db::pool::PoolHandle pool, std::vector<std::string> ids) {
  auto done = co_await trash_each_id(pool, std::move(ids), "DELETE FROM shared_contacts WHERE id = ?");
  co_return done;
}

asio::awaitable<Result<void>> mark_restored(db::pool::PoolHandle pool, std::vector<std::string> ids) {
  auto done = co_await trash_each_id(pool, std::move(ids),
                                     "UPDATE shared_contacts SET deleted = 0, updated_at = datetime('now') WHERE id = ?");
  co_return done;
}

asio::awaitable<Result<void>> purge_trash(db::pool::PoolHandle pool) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(trash_db_error(conn.error()));
  auto done = db::execute(conn->get(), "DELETE FROM shared_contacts WHERE deleted = 1");
  if (!done) co_return std::unexpected(trash_db_error(done.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> update_favorite(db::pool::PoolHandle pool, std::string id, bool on) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(trash_db_error(conn.error()));
  auto done = db::execute(conn->get(), "UPDATE shared_contacts SET favorite = ?, updated_at = datetime('now') WHERE id = ?",
                          static_cast<std::int64_t>(on ? 1 : 0), id);
  if (!done) co_return std::unexpected(trash_db_error(done.error()));
  co_return Result<void>{};
}

}  // namespace storage

namespace commands {
namespace {

asio::awaitable<Result<models::MainContext>> trash_context(const SharedContactsDeps& deps) {
  auto context = co_await ensure_main_and_sync(deps);
  if (!context) co_return std::unexpected(context.error());
  if (!*context) co_return std::unexpected(error::IpcError::not_found("error.shared_contacts.no_main_account"));
  co_return std::move(**context);
}

std::vector<std::string> distinct_in_order(std::vector<std::string> ids) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (auto& id : ids) {
    if (seen.insert(id).second) out.push_back(std::move(id));
  }
  return out;
}

void trash_changed(const SharedContactsDeps& deps) {
  platform::emit_scoped_on_handle_with(deps.app, "shared_contacts", std::nullopt, nlohmann::ordered_json());
}

}  // namespace

asio::awaitable<Result<void>> delete_shared_contact(SharedContactsDeps deps, std::vector<std::string> ids, bool permanent) {
  auto context = co_await trash_context(deps);
  if (!context) co_return std::unexpected(context.error());
  // The service takes one contact per request: a few in flight at once, so that a short call answers at once and a
  // long one keeps the backend client's pace (it lets every feature together start 20 calls a second, so ten
  // thousand contacts take minutes) while leaving the others most of its permits. What the service carried out is
  // written to the cache step by step, each step announced, so the window shows the contacts going within seconds;
  // after a refusal no more are sent, and the cache never shows a contact the service no longer holds there.
  // An id named twice is one contact: the second request could only hear that it is gone.
  ids = distinct_in_order(std::move(ids));
  std::deque<std::pair<std::string, rt::TaskHandle<Result<client::DeleteOutcome>>>> running;
  std::vector<std::string> deleted;
  std::optional<error::IpcError> failed;
  bool announced = false;
  const auto write_deleted = [&deps, permanent](std::vector<std::string> step) {
    return permanent ? storage::remove(deps.client.pool, std::move(step))
                     : storage::mark_deleted(deps.client.pool, std::move(step));
  };
  std::size_t next = 0;
  while (next < ids.size() || !running.empty()) {
    while (!failed && next < ids.size() && running.size() < kDeletesInFlight) {
      running.emplace_back(ids[next], rt::spawn(client::delete_contact(deps.client, *context, ids[next], permanent)));
      ++next;
    }
    if (running.empty()) break;
    std::string id = std::move(running.front().first);
    auto handle = std::move(running.front().second);
    running.pop_front();
    auto joined = co_await handle.join();
    if (joined && *joined) {
      // Gone already (a 404) is the state the user asked for: the cache follows as for a contact just deleted.
      if (**joined == client::DeleteOutcome::already_gone)
        logging::debug(kClientTarget, "[shared_contacts] delete: already gone id={}", id);
      deleted.push_back(std::move(id));
    } else if (!failed) {
      failed = joined ? joined->error() : error::IpcError::internal("error.shared_contacts.delete_failed");
    }
    if (deleted.size() < kDeletesPerStep || failed) continue;
    std::vector<std::string> step = std::exchange(deleted, {});
    auto written = co_await write_deleted(std::move(step));
    if (written) {
      trash_changed(deps);
      announced = true;
    } else {
      failed = written.error();
    }
  }
  // An empty list is announced too, as the other id-list commands do; a call that changed nothing is not.
  const bool any = !deleted.empty();
  auto written = co_await write_deleted(std::move(deleted));
  if (written && (any || (!announced && !failed))) trash_changed(deps);
  if (failed) co_return std::unexpected(std::move(*failed));
  if (!written) co_return std::unexpected(written.error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> restore_shared_contact(SharedContactsDeps deps, std::vector<std::string> ids) {
  auto context = co_await trash_context(deps);
  if (!context) co_return std::unexpected(context.error());
  for (const auto& id : ids) {
    auto done = co_await client::restore_contact(deps.client, *context, id);
    if (!done) co_return std::unexpected(done.error());
  }
  auto written = co_await storage::mark_restored(deps.client.pool, std::move(ids));
  if (!written) co_return std::unexpected(written.error());
  trash_changed(deps);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> empty_shared_contact_trash(SharedContactsDeps deps) {
  auto context = co_await trash_context(deps);
  if (!context) co_return std::unexpected(context.error());
  auto done = co_await client::empty_trash(deps.client, *context);
  if (!done) co_return std::unexpected(done.error());
  auto written = co_await storage::purge_trash(deps.client.pool);
  if (!written) co_return std::unexpected(written.error());
  trash_changed(deps);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> toggle_shared_contact_favorite(SharedContactsDeps deps, std::string id, bool on) {
  auto context = co_await trash_context(deps);
  if (!context) co_return std::unexpected(context.error());
  auto done = co_await client::set_favorite(deps.client, *context, id, on);
  if (!done) co_return std::unexpected(done.error());
  auto written = co_await storage::update_favorite(deps.client.pool, id, on);
  if (!written) co_return std::unexpected(written.error());
  trash_changed(deps);
  co_return Result<void>{};
}

}  // namespace commands
}  // namespace brimlet::shared_contacts
