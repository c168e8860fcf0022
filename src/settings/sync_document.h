#pragma once
// The user-settings document as it travels to and from the backend: the six synced sections and the version, the
// wire form the client writes (fixed member order, section keys in byte order) and the strict reader of an
// answer's `setting`. Pure: no store, no network.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::settings::sync_adapter {

// The synced sections, in the order every loop walks them.
inline constexpr std::array<std::string_view, 6> kSyncedSections = {"account", "ai", "calendar", "email", "general",
                                                                    "todo"};
// A document without a version, or a stored version that cannot be read, is at this one.
inline constexpr std::int64_t kDefaultVersion = 2;

struct ServerSettingsBody {
  nlohmann::json account = nlohmann::json::object();
  nlohmann::json ai = nlohmann::json::object();
  nlohmann::json calendar = nlohmann::json::object();
  nlohmann::json email = nlohmann::json::object();
  nlohmann::json general = nlohmann::json::object();
  nlohmann::json todo = nlohmann::json::object();
  std::int64_t version = kDefaultVersion;

  // One of kSyncedSections; any other name is a programming error and gives `account`.
  nlohmann::json& section(std::string_view name);
  const nlohmann::json& section(std::string_view name) const;
};

struct ServerSettingsDoc {
  ServerSettingsBody setting;
};

// {"setting":{"account":..,"ai":..,"calendar":..,"email":..,"general":..,"todo":..,"version":N}}, compact. Fails
// only on text the JSON writer refuses (invalid UTF-8 in a stored value).
std::expected<std::string, std::string> to_wire(const ServerSettingsDoc& doc);

// Reads `setting`: the seven fields in any order, unknown fields ignored, a missing section `{}`, a missing
// version 2. `repeated` holds the JSON Pointers of keys an object of the answer named twice (json_input) and
// `pointer` the pointer of `value` in that answer: a body field named twice is refused. A version that is not an
// integer in the signed 64-bit range is refused.
std::expected<ServerSettingsBody, std::string> read_body(const nlohmann::json& value,
                                                         const std::vector<std::string>& repeated = {},
                                                         std::string_view pointer = "");

// The feed list's field names between this device (snake case) and the server (camel case).
nlohmann::json transform_subs_for_push(const nlohmann::json& value);
nlohmann::json transform_subs_for_pull(const nlohmann::json& value);

// A copy for log lines: every feed `url` of `calendar`.`icsSubscriptions` (anywhere a `calendar` object holds
// such a list) reduced to scheme and host, since a private feed's address carries its secret.
nlohmann::json for_log(const nlohmann::json& document);
// "https://host" of an address; "<invalid>" when it has no scheme.
std::string scheme_and_host(std::string_view url);

}  // namespace brimlet::settings::sync_adapter
