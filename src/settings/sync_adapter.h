#pragma once
// The part of the settings synchronisation that the store itself needs: which keys the backend's settings document
// accepts, and the passthrough slots that keep the server's view of device-only keys.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <span>
#include <string>
#include <string_view>

#include "settings/repo.h"

namespace brimlet::settings::sync_adapter {

// The keys of one synced section that the backend accepts; empty for any other scope.
std::span<const std::string_view> allowed_keys(std::string_view scope);
bool is_allowed_key(std::string_view scope, std::string_view key);

// "server_passthrough:<scope>.<key>", kept in scope meta.
std::string passthrough_slot(std::string_view scope, std::string_view key);

// Stores the server's value of a device-only key in its slot, with the dirty mark off.
asio::awaitable<SettingsResult<void>> store_passthrough(const SettingsRepo& repo, std::string scope, std::string key,
                                                        nlohmann::json value);

// Gives every empty slot the device's current value (or null) once, as the synchronisation's starting point.
asio::awaitable<SettingsResult<void>> seed_local_only_passthrough(const SettingsRepo& repo);

}  // namespace brimlet::settings::sync_adapter
