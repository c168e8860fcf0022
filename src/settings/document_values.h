#pragma once
// Which values a pulled settings document may give a key. The document comes from the server, and whatever another
// client (or anyone with the account's token) wrote lands in the rows the web UI reads: a switch that is suddenly
// an object, or a folder list that holds numbers, breaks the page that shows it. Keys whose kind is known take only
// values of that kind; the others take any value.
#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace brimlet::settings::sync_adapter {

// Whether `value` has the kind of `section`.`key`; JSON null (a deletion on the wire) always has.
bool has_setting_kind(std::string_view section, std::string_view key, const nlohmann::json& value);

}  // namespace brimlet::settings::sync_adapter
