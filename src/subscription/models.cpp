#include "subscription/models.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

namespace brimlet::subscription::models {

namespace {

constexpr std::array<std::pair<RefreshInterval, std::string_view>, 4> kIntervalNames{{
    {RefreshInterval::No, "no"},
    {RefreshInterval::EveryHour, "every_hour"},
    {RefreshInterval::EveryDay, "every_day"},
    {RefreshInterval::EveryWeek, "every_week"},
}};

std::expected<RefreshInterval, std::string> interval_by_name(std::string_view name) {
  for (const auto& [interval, text] : kIntervalNames) {
    if (text == name) return interval;
  }
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected one of `no`, `every_hour`, `every_day`, `every_week`", name));
}

std::expected<std::string, std::string> required_text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return std::unexpected(fmt::format("invalid type for `{}`, expected a string", key));
  return it->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(fmt::format("invalid type for `{}`, expected a string", key));
  return std::optional<std::string>(it->get<std::string>());
}

std::expected<IcsSubscription, std::string> subscription_from_values(
    const nlohmann::json& id, const nlohmann::json& url, const nlohmann::json& name, const nlohmann::json& color,
    const nlohmann::json& interval, const nlohmann::json& is_sync, const nlohmann::json* last_synced,
    const nlohmann::json* timezone) {
  IcsSubscription out;
  const std::array<std::pair<const nlohmann::json*, std::string*>, 4> texts{
      {{&id, &out.id}, {&url, &out.url}, {&name, &out.display_name}, {&color, &out.color}}};
  const std::array<const char*, 4> names{"id", "url", "display_name", "color"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!texts[i].first->is_string()) {
      return std::unexpected(fmt::format("invalid type for `{}`, expected a string", names[i]));
    }
    *texts[i].second = texts[i].first->get<std::string>();
  }
  auto read = read_refresh_interval(interval);
  if (!read) return std::unexpected(read.error());
  out.refresh_interval = *read;
  if (!is_sync.is_boolean()) return std::unexpected("invalid type for `is_sync`, expected a boolean");
  out.is_sync = is_sync.get<bool>();
  for (auto [value, field, key] : {std::tuple{last_synced, &out.last_synced, "last_synced"},
                                   std::tuple{timezone, &out.timezone, "timezone"}}) {
    if (value == nullptr || value->is_null()) continue;
    if (!value->is_string()) return std::unexpected(fmt::format("invalid type for `{}`, expected a string", key));
    *field = value->get<std::string>();
  }
  return out;
}

}  // namespace

std::string_view json_name(RefreshInterval interval) noexcept {
  for (const auto& [value, text] : kIntervalNames) {
    if (value == interval) return text;
  }
  return "no";
}

std::string_view variant_name(RefreshInterval interval) noexcept {
  switch (interval) {
    case RefreshInterval::No: return "No";
    case RefreshInterval::EveryHour: return "EveryHour";
    case RefreshInterval::EveryDay: return "EveryDay";
    case RefreshInterval::EveryWeek: return "EveryWeek";
  }
  return "No";
}

std::optional<std::uint64_t> period_ms(RefreshInterval interval) noexcept {
  switch (interval) {
    case RefreshInterval::No: return std::nullopt;
    case RefreshInterval::EveryHour: return 3'600'000;
    case RefreshInterval::EveryDay: return 86'400'000;
    case RefreshInterval::EveryWeek: return 604'800'000;
  }
  return std::nullopt;
}

std::expected<RefreshInterval, std::string> read_refresh_interval(const nlohmann::json& value) {
  if (value.is_string()) return interval_by_name(value.get_ref<const std::string&>());
  if (!value.is_object()) return std::unexpected("invalid type, expected string or map");
  if (value.size() != 1) return std::unexpected("invalid value, expected map with a single key");
  auto it = value.begin();
  auto named = interval_by_name(it.key());
  if (!named) return named;
  if (!it.value().is_null()) return std::unexpected("invalid type, expected unit");
  return named;
}

nlohmann::ordered_json to_json(const IcsSubscription& s) {
  nlohmann::ordered_json out;
  out["id"] = s.id;
  out["url"] = s.url;
  out["display_name"] = s.display_name;
  out["color"] = s.color;
  out["refresh_interval"] = std::string(json_name(s.refresh_interval));
  out["is_sync"] = s.is_sync;
  out["last_synced"] = s.last_synced ? nlohmann::ordered_json(*s.last_synced) : nlohmann::ordered_json(nullptr);
  out["timezone"] = s.timezone ? nlohmann::ordered_json(*s.timezone) : nlohmann::ordered_json(nullptr);
  return out;
}

nlohmann::ordered_json to_array_entry(const IcsSubscription& s) {
  auto out = to_json(s);
  out["last_synced"] = nullptr;
  out["timezone"] = nullptr;
  return out;
}

std::expected<IcsSubscription, std::string> read_subscription(const nlohmann::json& value) {
  if (value.is_array()) {
    if (value.size() != 8) return std::unexpected(fmt::format("invalid length {}, expected 8 elements", value.size()));
    return subscription_from_values(value[0], value[1], value[2], value[3], value[4], value[5], &value[6], &value[7]);
  }
  if (!value.is_object()) return std::unexpected("invalid type, expected struct IcsSubscription");
  for (const char* key : {"id", "url", "display_name", "color", "refresh_interval", "is_sync"}) {
    if (!value.contains(key)) return std::unexpected(fmt::format("missing field `{}`", key));
  }
  auto find = [&](const char* key) -> const nlohmann::json* {
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  };
  return subscription_from_values(value.at("id"), value.at("url"), value.at("display_name"), value.at("color"),
                                  value.at("refresh_interval"), value.at("is_sync"), find("last_synced"),
                                  find("timezone"));
}

std::expected<SubscribeIcsInput, std::string> read_subscribe_input(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected("invalid type, expected struct SubscribeIcsInput");
  SubscribeIcsInput out;
  for (auto [key, field] : {std::pair{"url", &out.url}, std::pair{"display_name", &out.display_name},
                            std::pair{"color", &out.color}}) {
    auto text = required_text(value, key);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  auto it = value.find("refresh_interval");
  if (it == value.end()) return std::unexpected("missing field `refresh_interval`");
  auto interval = read_refresh_interval(*it);
  if (!interval) return std::unexpected(interval.error());
  out.refresh_interval = *interval;
  return out;
}

std::expected<UpdateIcsSubscriptionInput, std::string> read_update_input(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected("invalid type, expected struct UpdateIcsSubscriptionInput");
  UpdateIcsSubscriptionInput out;
  auto id = required_text(value, "id");
  if (!id) return std::unexpected(id.error());
  out.id = std::move(*id);
  for (auto [key, field] : {std::pair{"display_name", &out.display_name}, std::pair{"color", &out.color},
                            std::pair{"url", &out.url}}) {
    auto text = optional_text(value, key);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  if (auto it = value.find("refresh_interval"); it != value.end() && !it->is_null()) {
    auto interval = read_refresh_interval(*it);
    if (!interval) return std::unexpected(interval.error());
    out.refresh_interval = *interval;
  }
  if (auto it = value.find("is_sync"); it != value.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::unexpected("invalid type for `is_sync`, expected a boolean");
    out.is_sync = it->get<bool>();
  }
  return out;
}

}  // namespace brimlet::subscription::models
