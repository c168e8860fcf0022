/*
 * Keeps the fixed lists of setting keys that synchronisation accepts per section, and manages the
 * slots in scope meta that hold the server's value of a device-only key. Key checks go through one
 * lookup by scope, so a scope without a list has no accepted key. Seeding and storing build the
 * slot name with the same function, which keeps reads and writes on one row. The lists are
 * constant; what changes lives in the repository passed in.
 */
#include "settings/sync_adapter.h"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

#include "logging/log.h"

namespace brimlet::settings::sync_adapter {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::settings::sync_adapter";

constexpr std::array<std::string_view, 8> kAccount = {"accountColor", "accountName", "accountSenderName", "alwaysBcc",
                                                      "alwaysCc", "replyTo", "signatureForNew", "signatureForReplyForward"};
constexpr std::array<std::string_view, 2> kAi = {"language", "summary"};
constexpr std::array<std::string_view, 15> kCalendar = {
    "calendarSyncTargets", "defaultCalendar", "defaultDuration", "defaultReminderTime", "defaultReminderTimeForAll",
    "firstWeekNumber", "firstdayOfWeek", "hideCanceledMeeting", "hideDeclinedMeeting", "icsSubscriptions",
    "secondaryTimezone", "secondaryTimezoneLabel", "showSecondaryTimezone", "showWeekNumber", "workHours"};
constexpr std::array<std::string_view, 17> kEmail = {
    "alwaysRequestReadReceipt", "autoAdvanced", "confirmBeforeSend", "editorFont", "favoriteMailboxes",
    "isAutoMarkAsReadWhenReplyingOrForwarding", "isKnownAlwaysShowExternalResources", "isMarkAsReadWhenDeleted",
    "isMarkAsReadWhenOpen", "isUnknownAlwaysShowExternalResources", "mailUseThread", "recipientsSearchResultOrder",
    "recipientsSearchTarget", "selectionBehavior", "showOriginalMessage", "viewMode", "visibleThreadItems"};
constexpr std::array<std::string_view, 3> kGeneral = {"dateFormat", "locale", "timeFormat"};
constexpr std::array<std::string_view, 6> kTodo = {"defaultDueDate", "defaultFolder", "defaultReminderStartTime",
                                                   "defaultReminderTimeForFuture", "defaultReminderTimeForToday",
                                                   "todoSyncTargets"};

// Device-only keys of synced sections whose server value is kept aside.
constexpr std::array<std::pair<std::string_view, std::string_view>, 1> kPassthrough = {{{"general", "locale"}}};

}  // namespace

// The span points into a constant array with static storage, so it stays valid after the call.
// Scopes match exactly: "Email" gets an empty span. A new section needs both an array and a branch
// here.
std::span<const std::string_view> allowed_keys(std::string_view scope) {
  if (scope == "account") return kAccount;
  if (scope == "ai") return kAi;
  if (scope == "calendar") return kCalendar;
  if (scope == "email") return kEmail;
  if (scope == "general") return kGeneral;
  if (scope == "todo") return kTodo;
  return {};
}

// For an unknown scope the loop runs zero times and the answer is false. "general" with "locale"
// gives true although that pair is also in kPassthrough, so this check alone does not tell a
// device-only key apart.
bool is_allowed_key(std::string_view scope, std::string_view key) {
  for (auto k : allowed_keys(scope))
    if (k == key) return true;
  return false;
}

// "general" and "locale" give "server_passthrough:general.locale".
std::string passthrough_slot(std::string_view scope, std::string_view key) {
  return "server_passthrough:" + std::string(scope) + "." + std::string(key);
}

// The strings and the value are taken by value so that the coroutine frame owns them across
// suspension; repo is a reference and must outlive the await.
asio::awaitable<SettingsResult<void>> store_passthrough(const SettingsRepo& repo, std::string scope, std::string key,
                                                        nlohmann::json value) {
  co_return co_await repo.set_with_sync_state("meta", passthrough_slot(scope, key), std::move(value), false);
}

// Stops at the first error. Slots written before it stay, and a later run skips them, so seeding
// can be repeated.
asio::awaitable<SettingsResult<void>> seed_local_only_passthrough(const SettingsRepo& repo) {
  for (const auto& [scope, key] : kPassthrough) {
    auto slot = co_await repo.get("meta", passthrough_slot(scope, key));
    if (!slot) co_return std::unexpected(slot.error());
    // A filled slot may already hold the server's value, which the device's own must not replace.
    if (*slot) continue;
    auto current = co_await repo.get(std::string(scope), std::string(key));
    if (!current) co_return std::unexpected(current.error());
    auto stored = co_await store_passthrough(repo, std::string(scope), std::string(key),
                                             current->value_or(nlohmann::json(nullptr)));
    if (!stored) co_return stored;
    logging::info(kTarget, "[settings::sync_adapter] 패스스루 슬롯 시드: scope={} key={}", scope, key);
  }
  co_return SettingsResult<void>{};
}

}  // namespace brimlet::settings::sync_adapter
