#pragma once
// The scoped change events ("db:<scope>_changed") by which writers of shared data tell the windows to reload.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "platform/app_handle.h"

namespace brimlet::platform {

// The payload: {"account_id": id or null} plus every member of `extra` when it is an object, in the extra's own
// order (an extra member replaces one of the same name in place); any other kind of `extra` is ignored.
nlohmann::ordered_json scoped_change_payload(const std::optional<std::string>& account_id,
                                             nlohmann::ordered_json extra);

// "db:" + scope + "_changed".
std::string scoped_change_event_name(std::string_view scope);

// Broadcasts the change to every window and core listener. Fire and forget: an event that cannot be delivered is
// dropped, because the caller's write stands and the windows catch up at their next reload.
void emit_scoped_on_handle_with(const AppHandle& app, std::string_view scope,
                                const std::optional<std::string>& account_id, nlohmann::ordered_json extra);

}  // namespace brimlet::platform
