// Settings commands: the web UI's door to the settings store, and the database encryption status.
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "commands/areas.h"
#include "commands/settings_window.h"
#include "logging/log.h"
#include "settings/events.h"
#include "settings/main_account.h"
#include "settings/repo.h"
#include "settings/scope.h"
#include "settings/sync_hooks.h"

namespace brimlet::commands {
namespace {

// A scope the instance holds from its first start, for the reference's examples.
constexpr Param kScope = required("scope", ArgType::string).with_example(R"("general")");


constexpr std::string_view kTarget = "brimlet_desktop_lib::settings::commands";
using error::IpcError;
using settings::SettingsOp;

// Names must match exactly. A key missing from this list is still stored and announced when a sub
// account's scope changes, but queues no push for that sub account.
constexpr std::string_view kMirroredSubAccountKeys[] = {
    "accountSenderName", "replyTo", "alwaysCc", "alwaysBcc", "favoriteMailboxes", "signatureForNew",
    "signatureForReplyForward", "calendarSyncTargets", "todoSyncTargets"};

// An empty optional means the scope may be written, so callers return the error as soon as the
// optional holds one. The two writing commands ask this; the reading ones hand the scope to the
// store as it comes.
std::optional<IpcError> reject_meta_scope(const std::string& scope) {
  if (scope == "meta") return IpcError::validation_with_detail("error.settings.invalid_scope", "the meta scope is the program's own");
  return std::nullopt;
}

// The download folder is where received files are written without a question: only the folder panel (or a reset
// to the default) may choose it, never a page's plain write.
std::optional<IpcError> reject_panel_only_key(const std::string& scope, const std::string& key) {
  // Both parts have to match: "downloadDirectory" in "device" is refused, while the same name in
  // "general" passes.
  if (scope == "device" && key == "downloadDirectory")
    return IpcError::validation_with_detail("error.settings.key_not_writable",
                                            "the download folder is chosen in the folder panel");
  return std::nullopt;
}

// Keys reach the log and the synchronisation's documents: an unbounded one is refused before the store sees it.
std::optional<IpcError> reject_long_key(const std::string& key) {
  // size() counts bytes, not characters, so a Hangul syllable in UTF-8 uses three of them. A key
  // of exactly kMaxKeyBytes is still accepted.
  if (key.size() > settings::kMaxKeyBytes) return settings::err_key_too_long(key.size());
  return std::nullopt;
}

void queue_sub_push_for_setting(const std::string& scope, const std::string& key) {
  // The prefix "account:" is eight characters long, so a size of 8 means that no account id
  // follows it and there is nobody to push for. With "account:42" the test passes and substr(8)
  // below yields "42".
  if (!scope.starts_with("account:") || scope.size() == 8) return;
  bool mirrored = false;
  for (auto k : kMirroredSubAccountKeys) mirrored |= k == key;
  if (!mirrored) return;
  // The hook can be empty when no synchronisation is installed. The change then stays in the store
  // and nothing is queued.
  if (const auto& queue = settings::sync_hooks::current().queue_sub_push) queue(scope.substr(8), "set_setting", {key});
}

// The write steps shared by set_setting and delete_setting, after the store has the change.
asio::awaitable<Outcome> after_write(const CallContext& call, const std::string& scope, const std::string& key,
                                     SettingsOp op) {
  // The sub account's queue and the change event come before the main account is looked up, so
  // neither depends on that lookup. If the lookup fails, the caller gets an error although the
  // store already has the change and the event has gone out.
  queue_sub_push_for_setting(scope, key);
  settings::emit_settings_changed(call.app, scope, key, op);
  if (settings::is_synced(scope)) {
    auto main = co_await settings::current_main(call.state->pool);
    if (!main) co_return fail(main.error());
    // The lookup gives an optional inside an expected: the outer test above caught a failed read,
    // this one catches there being no main account. In that case nothing is queued and the write
    // still succeeds.
    if (*main) {
      if (const auto& queue = settings::sync_hooks::current().queue_push_for_main) queue(**main, "set_setting");
    }
  }
  co_return nlohmann::json(nullptr);
}

}  // namespace

// The handlers use call.state without testing it, so a new command that reads the pool or the
// config needs Needs::state in its registration, like those here.
void register_settings(Registry& registry) {
  registry.add_async(
      "get_setting", {kScope, required("key", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto key = args.string("key");
        if (auto refused = reject_long_key(key)) co_return fail(*refused);
        settings::SettingsRepo repo(call.state->pool);
        auto value = co_await repo.get(args.string("scope"), std::move(key));
        if (!value) co_return fail(value.error());
        // A key that is not set answers JSON null, not an error. Errors are kept for a read that
        // failed.
        co_return value->value_or(nlohmann::json(nullptr));
      },
      Needs::state);

  registry.add_async(
      "get_settings", {kScope},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        settings::SettingsRepo repo(call.state->pool);
        auto all = co_await repo.get_all(args.string("scope"));
        if (!all) co_return fail(all.error());
        // Starting from an explicit object matters for an empty scope: a default-constructed json
        // is null, so without it the page would get null instead of {}.
        nlohmann::json out = nlohmann::json::object();
        for (auto& [key, value] : *all) out[key] = std::move(value);
        co_return out;
      },
      Needs::state);

  registry.add_async(
      "set_setting",
      {kScope, required("key", ArgType::string), required("value", ArgType::any)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto scope = args.string("scope");
        auto key = args.string("key");
        // The refusals run before the store is opened, and the first that applies is the one
        // reported: an overlong key in "meta" is answered as an invalid scope, not as a long key.
        if (auto refused = reject_meta_scope(scope)) co_return fail(*refused);
        if (auto refused = reject_long_key(key)) co_return fail(*refused);
        if (auto refused = reject_panel_only_key(scope, key)) co_return fail(*refused);
        settings::SettingsRepo repo(call.state->pool);
        // Scope and key are passed without std::move because after_write needs both again for the
        // queues and the event.
        if (auto written = co_await repo.set(scope, key, args.value("value")); !written) co_return fail(written.error());
        co_return co_await after_write(call, scope, key, SettingsOp::upsert);
      },
      Needs::state);

  registry.add_async(
      "delete_setting", {kScope, required("key", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto scope = args.string("scope");
        auto key = args.string("key");
        if (auto refused = reject_meta_scope(scope)) co_return fail(*refused);
        // The panel-only check is left out here on purpose of the rule above it: removing the
        // download folder's key is the reset to the default, which a page may ask for.
        if (auto refused = reject_long_key(key)) co_return fail(*refused);
        settings::SettingsRepo repo(call.state->pool);
        if (auto removed = co_await repo.remove(scope, key); !removed) co_return fail(removed.error());
        co_return co_await after_write(call, scope, key, SettingsOp::remove);
      },
      Needs::state);

  registry.add_async(
      "clear_all_settings", {},
      [](CallContext call, Args) -> asio::awaitable<Outcome> {
        settings::SettingsRepo repo(call.state->pool);
        if (auto cleared = co_await repo.clear_all(); !cleared) co_return fail(cleared.error());
        // A clear has no single scope or key, so the event carries "*" and no key. It does not go
        // through after_write, so this handler queues no push.
        settings::emit_settings_changed(call.app, "*", std::nullopt, SettingsOp::clear);
        co_return nlohmann::json(nullptr);
      },
      Needs::state);

  registry.add_async(
      "prepare_favorite_migration", {required("accountId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        const auto account_id = args.string("accountId");
        auto main = co_await settings::current_main(call.state->pool);
        if (!main) co_return fail(main.error());
        // An account that is not the main one, or having no main account, is answered with null
        // and no pull is made. The caller can tell this from an empty section, which comes back as
        // {}.
        if (!*main || **main != account_id) co_return nlohmann::json(nullptr);
        const auto& pull = settings::sync_hooks::current().do_pull;
        if (!pull) {
          // Without the settings synchronisation installed no pull can be made, so no section is handed out.
          co_return fail(IpcError::internal_with_detail("error.internal.unknown", "settings synchronisation unavailable"));
        }
        // The pull has to finish before the section is read, so that the answer holds what the
        // pull brought in. A failed pull ends the command instead of handing out the local values.
        if (auto pulled = co_await pull(account_id); !pulled) co_return fail(pulled.error());
        // The main account can change while the pull is awaited. It is read a second time so that
        // the "email" section is not handed out for an account that has stopped being the main
        // one.
        auto again = co_await settings::current_main(call.state->pool);
        if (!again) co_return fail(again.error());
        if (!*again || **again != account_id) co_return nlohmann::json(nullptr);
        settings::SettingsRepo repo(call.state->pool);
        auto section = co_await repo.get_all("email");
        if (!section) co_return fail(section.error());
        nlohmann::json out = nlohmann::json::object();
        for (auto& [key, value] : *section) out[key] = std::move(value);
        co_return out;
      },
      Needs::state);

  registry.add_async("open_settings_window", {}, open_settings_window, Needs::state);

  registry.add_async(
      "get_db_encryption_status", {},
      [](CallContext call, Args) -> asio::awaitable<Outcome> {
        auto config = call.state->app_config->read();
        // "enabled" is a fixed answer; the cipher version is the part that comes from the config.
        // ordered_json keeps the two members in the order written.
        co_return nlohmann::ordered_json{{"enabled", true}, {"cipher_version", config.db_encryption.cipher_version}};
      },
      Needs::state);
}

}  // namespace brimlet::commands
