/*
 * Serves the UI's sender-alias commands for two kinds of account. Accounts with their own identity
 * go through the mailbox service and the zeph cache; Gmail accounts go through the Gmail listing
 * and the gmail cache. A handler first passes a gate on the account, then logs the command, then
 * does the work. Listing answers from the cache where it can, while add, update and delete change
 * the server first, then the cache, and then announce the change. register_send_as ties the
 * handlers to their command names.
 */
#include <nlohmann/json.hpp>

#include "account/main_resolver.h"
#include "app/app_state.h"
#include "commands/areas.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/send_as/cache/cache.h"
#include "mail/send_as/gmail_listing.h"
#include "platform/change_events.h"

namespace brimlet::commands {
namespace {

using error::IpcError;
namespace service = brimlet::mail::send_as::service;
namespace cache = brimlet::mail::send_as::cache;
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::send_as";

service::MailboxContext mailbox_context(const CallContext& call) {
  return service::MailboxContext{call.state->pool, platform::http::ZephHttpClient::shared(), call.app};
}

// Gate for the Gmail handlers, which must run it before touching the gmail cache. Pool and id are
// taken by value so the coroutine owns them across its suspension; command is only a view, so the
// caller's text must outlive the wait, as the string literals passed here do.
asio::awaitable<std::expected<void, IpcError>> ensure_gmail(db::pool::PoolHandle pool, std::string account_id,
                                                            std::string_view command) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", conn.error().text()));
  auto provider = db::query_texts(conn->get(), "SELECT provider FROM accounts WHERE id = ?", account_id);
  if (!provider) {
    co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", provider.error().text()));
  }
  // No row means the id is unknown, which is reported apart from a failed query. This test also
  // has to precede front(), which is undefined on an empty list.
  if (provider->empty()) co_return std::unexpected(IpcError::not_found("error.account.not_found"));
  // The match is exact. For a provider "imap" and the command list_gmail_send_as, the caller gets
  // a validation error whose detail starts with "list_gmail_send_as:" and ends with
  // "(provider=imap)".
  if (provider->front() != "gmail") {
    logging::warn(kTarget, "[CMD] {} 비 gmail 계정 거부 account={} provider={}", command, account_id, provider->front());
    co_return std::unexpected(IpcError::validation_with_detail(
        "error.internal.unknown", fmt::format("{}: gmail 계정 전용 (provider={})", command, provider->front())));
  }
  co_return std::expected<void, IpcError>{};
}

// Reports a cache write that failed after the server had already accepted the change. It is only a
// warning: the calling handler still answers with success, and the cache stays behind until a
// later refresh.
void warn_cache_apply_failed(std::string_view operation, const std::string& account_id, const std::string& error) {
  logging::warn(kTarget, "[send_as] {} 캐시 반영 실패 source=zeph account={} — 다음 refresh 에서 수렴: {}", operation,
                account_id, error);
}

// The payload is a default-built ordered_json, which is JSON null, so the event says which account
// changed but carries no alias data. The handlers call this only after the cache write succeeded,
// so a listener that lists again does not read the state from before the change.
void emit_send_as_changed(const CallContext& call, const std::string& account_id) {
  platform::emit_scoped_on_handle_with(call.app, "send_as", account_id, nlohmann::ordered_json());
}

// The cache read has three outcomes: a stored list is returned at once, a failed read falls back
// to a live listing, and a successful read that holds nothing triggers a refresh.
asio::awaitable<Outcome> list_aliases(CallContext call, Args args) {
  const auto account_id = args.string("accountId");
  auto gate = co_await account::main_resolver::ensure_own_identity(call.state->pool, account_id);
  if (!gate) co_return fail(gate.error());
  logging::info(kTarget, "[CMD] list_send_as_aliases account={}", account_id);
  auto cached = co_await cache::zeph::read(call.state->pool, account_id);
  // The first test is for a read that worked, the second for a stored value, hence the double
  // dereference. The length of the list plays no part in the choice.
  if (cached && *cached) co_return brimlet::mail::send_as::to_json(**cached);
  // With the cache unreadable, the service is asked directly instead of going through
  // cache::zeph::refresh, so a broken cache does not stop the user from seeing the aliases.
  if (!cached) {
    logging::warn(kTarget, "[send_as] 캐시 조회 실패 source=zeph account={} — 서버 직접 조회: {}", account_id,
                  cached.error());
    auto live = co_await service::list_send_as_aliases(mailbox_context(call), account_id);
    if (!live) co_return fail(live.error());
    co_return brimlet::mail::send_as::to_json(*live);
  }
  // Reached only when the read worked but nothing was stored. There is no older list to fall back
  // on, so a failed refresh becomes the command's error.
  auto refreshed = co_await cache::zeph::refresh(mailbox_context(call), account_id);
  if (!refreshed) co_return fail(refreshed.error());
  co_return brimlet::mail::send_as::to_json(*refreshed);
}

// Goes to the refresh without reading the cache first. When the refresh fails the caller gets the
// error, not the list that may still be cached.
asio::awaitable<Outcome> refresh_aliases(CallContext call, Args args) {
  const auto account_id = args.string("accountId");
  auto gate = co_await account::main_resolver::ensure_own_identity(call.state->pool, account_id);
  if (!gate) co_return fail(gate.error());
  logging::info(kTarget, "[CMD] refresh_send_as_aliases account={}", account_id);
  auto refreshed = co_await cache::zeph::refresh(mailbox_context(call), account_id);
  if (!refreshed) co_return fail(refreshed.error());
  co_return brimlet::mail::send_as::to_json(*refreshed);
}

// The server comes first: if it refuses, the cache is untouched and no event goes out. Once it has
// accepted, the command succeeds whatever happens to the cache.
asio::awaitable<Outcome> add_alias(CallContext call, Args args) {
  const auto account_id = args.string("accountId");
  auto gate = co_await account::main_resolver::ensure_own_identity(call.state->pool, account_id);
  if (!gate) co_return fail(gate.error());
  logging::info(kTarget, "[CMD] add_send_as_alias account={}", account_id);
  auto added = co_await service::add_send_as_alias(mailbox_context(call), account_id, args.string("name"),
                                                   args.string("localPart"));
  if (!added) co_return fail(added.error());
  // Stores the alias as the service returned it rather than the arguments, so the cache and the
  // reply are built from the same object.
  auto stored = co_await cache::zeph::store_added(call.state->pool, account_id, *added);
  if (stored) {
    emit_send_as_changed(call, account_id);
  } else {
    warn_cache_apply_failed("add", account_id, stored.error());
  }
  co_return brimlet::mail::send_as::to_json(*added);
}

// Follows the same order as add_alias. Both name and localPart are required and passed on, so a
// caller changing just one of them must send the other as well.
asio::awaitable<Outcome> update_alias(CallContext call, Args args) {
  const auto account_id = args.string("accountId");
  const auto alias_id = args.integer("aliasId");
  auto gate = co_await account::main_resolver::ensure_own_identity(call.state->pool, account_id);
  if (!gate) co_return fail(gate.error());
  logging::info(kTarget, "[CMD] update_send_as_alias account={} id={}", account_id, alias_id);
  auto updated = co_await service::update_send_as_alias(mailbox_context(call), account_id, alias_id,
                                                        args.string("name"), args.string("localPart"));
  if (!updated) co_return fail(updated.error());
  auto stored = co_await cache::zeph::apply_updated(call.state->pool, account_id, *updated);
  // The event depends on the cache write. Without it, a failed write would make listeners reload a
  // list that still shows the old alias.
  if (stored) {
    emit_send_as_changed(call, account_id);
  } else {
    warn_cache_apply_failed("update", account_id, stored.error());
  }
  co_return brimlet::mail::send_as::to_json(*updated);
}

// The cached entry is removed only after the server has deleted the alias; the other way round, a
// refused delete would hide an alias that still exists.
asio::awaitable<Outcome> delete_alias(CallContext call, Args args) {
  const auto account_id = args.string("accountId");
  const auto alias_id = args.integer("aliasId");
  auto gate = co_await account::main_resolver::ensure_own_identity(call.state->pool, account_id);
  if (!gate) co_return fail(gate.error());
  logging::info(kTarget, "[CMD] delete_send_as_alias account={} id={}", account_id, alias_id);
  auto deleted = co_await service::delete_send_as_alias(mailbox_context(call), account_id, alias_id);
  if (!deleted) co_return fail(deleted.error());
  auto removed = co_await cache::zeph::remove_alias(call.state->pool, account_id, alias_id);
  if (removed) {
    emit_send_as_changed(call, account_id);
  } else {
    warn_cache_apply_failed("delete", account_id, removed.error());
  }
  // There is no alias left to return, so success is answered with JSON null.
  co_return nlohmann::ordered_json(nullptr);
}

// Takes the same three ways as list_aliases, with ensure_gmail as the gate and the gmail cache as
// the source.
asio::awaitable<Outcome> list_gmail(CallContext call, Args args) {
  const auto account_id = args.string("accountId");
  auto gate = co_await ensure_gmail(call.state->pool, account_id, "list_gmail_send_as");
  if (!gate) co_return fail(gate.error());
  logging::info(kTarget, "[CMD] list_gmail_send_as account={}", account_id);
  auto cached = co_await cache::gmail::read_sendable(call.state->pool, account_id);
  if (cached && *cached) co_return brimlet::mail::send_as::to_json(**cached);
  if (!cached) {
    logging::warn(kTarget, "[send_as] 캐시 조회 실패 source=gmail account={} — 서버 직접 조회: {}", account_id,
                  cached.error());
    auto live = co_await brimlet::mail::send_as::gmail_listing::list_send_as_with_retry(call.state->pool, account_id);
    // The Gmail listing and refresh fail with an error type of their own, which has to be
    // converted before fail() can take it; the zeph calls need no such step.
    if (!live) co_return fail(live.error().to_ipc_error());
    // The live listing is turned into the cached form first, because that is what filter_sendable
    // works on. Without the filter, this fallback could show entries that the normal path leaves
    // out.
    co_return brimlet::mail::send_as::to_json(
        brimlet::mail::send_as::GmailSendAsListResult{service::filter_sendable(service::to_cached(*live))});
  }
  auto refreshed = co_await cache::gmail::refresh(call.state->pool, call.app, account_id);
  if (!refreshed) co_return fail(refreshed.error().to_ipc_error());
  co_return brimlet::mail::send_as::to_json(*refreshed);
}

asio::awaitable<Outcome> refresh_gmail(CallContext call, Args args) {
  const auto account_id = args.string("accountId");
  auto gate = co_await ensure_gmail(call.state->pool, account_id, "refresh_gmail_send_as");
  if (!gate) co_return fail(gate.error());
  logging::info(kTarget, "[CMD] refresh_gmail_send_as account={}", account_id);
  auto refreshed = co_await cache::gmail::refresh(call.state->pool, call.app, account_id);
  if (!refreshed) co_return fail(refreshed.error().to_ipc_error());
  co_return brimlet::mail::send_as::to_json(*refreshed);
}

}  // namespace

// The names given here must match the strings the handlers read from args, since nothing else
// links the two. The handlers dereference call.state without a check, so each registration has to
// keep Needs::state.
void register_send_as(Registry& registry) {
  const Param account = required("accountId", ArgType::string);
  const Param alias_id = required("aliasId", ArgType::integer);
  const Param name = required("name", ArgType::string);
  const Param local_part = required("localPart", ArgType::string);
  registry.add_async("list_send_as_aliases", {account}, list_aliases, Needs::state);
  registry.add_async("refresh_send_as_aliases", {account}, refresh_aliases, Needs::state);
  registry.add_async("add_send_as_alias", {account, name, local_part}, add_alias, Needs::state);
  registry.add_async("update_send_as_alias", {account, alias_id, name, local_part}, update_alias, Needs::state);
  registry.add_async("delete_send_as_alias", {account, alias_id}, delete_alias, Needs::state);
  registry.add_async("list_gmail_send_as", {account}, list_gmail, Needs::state);
  registry.add_async("refresh_gmail_send_as", {account}, refresh_gmail, Needs::state);
}

}  // namespace brimlet::commands
