#pragma once
// Scopes and keys of the settings store: which texts are scopes, which scopes follow the user to other devices,
// and which keys stay on the device although their section is synced.
#include <string_view>

namespace brimlet::settings {

bool is_valid_scope(std::string_view scope);
bool is_synced(std::string_view scope);
bool is_local_only(std::string_view scope, std::string_view key);
bool is_synced_key(std::string_view scope, std::string_view key);

inline constexpr std::size_t kMaxValueBytes = 16384;
// Keys are names the web UI picks (camelCase words, an account id at most); anything longer is refused at the door.
inline constexpr std::size_t kMaxKeyBytes = 256;
inline constexpr std::int64_t kMaxLiveKeysPerScope = 1000;

}  // namespace brimlet::settings
