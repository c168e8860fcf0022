#pragma once
// A feed subscription as the settings array, the commands and the web UI see it. The array entry is the record
// shared by the user's devices; `last_synced` and `timezone` are this device's own (from its feed cache) and are
// never written into the array.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::subscription::models {

enum class RefreshInterval { No, EveryHour, EveryDay, EveryWeek };

std::string_view json_name(RefreshInterval interval) noexcept;    // "every_day"
std::string_view variant_name(RefreshInterval interval) noexcept; // "EveryDay", for log lines
// The period of automatic refresh; none for No.
std::optional<std::uint64_t> period_ms(RefreshInterval interval) noexcept;
// "every_day", or {"every_day": null}; the error says what was wrong.
std::expected<RefreshInterval, std::string> read_refresh_interval(const nlohmann::json& value);

struct IcsSubscription {
  std::string id;
  std::string url;
  std::string display_name;
  std::string color;
  RefreshInterval refresh_interval = RefreshInterval::EveryDay;
  bool is_sync = true;
  std::optional<std::string> last_synced;
  std::optional<std::string> timezone;
  friend bool operator==(const IcsSubscription&, const IcsSubscription&) = default;
};

// The answer form: the eight keys in field order, absent times as null.
nlohmann::ordered_json to_json(const IcsSubscription& subscription);
// The array form: the same with "last_synced" and "timezone" null whatever the record holds.
nlohmann::ordered_json to_array_entry(const IcsSubscription& subscription);
// An object (keys by name, other keys ignored) or an array of the eight values in field order.
std::expected<IcsSubscription, std::string> read_subscription(const nlohmann::json& value);

struct SubscribeIcsInput {
  std::string url;
  std::string display_name;
  std::string color;
  RefreshInterval refresh_interval = RefreshInterval::EveryDay;
};
std::expected<SubscribeIcsInput, std::string> read_subscribe_input(const nlohmann::json& value);

struct UpdateIcsSubscriptionInput {
  std::string id;
  std::optional<std::string> display_name;
  std::optional<std::string> color;
  std::optional<RefreshInterval> refresh_interval;
  std::optional<bool> is_sync;
  std::optional<std::string> url;
};
std::expected<UpdateIcsSubscriptionInput, std::string> read_update_input(const nlohmann::json& value);

}  // namespace brimlet::subscription::models
