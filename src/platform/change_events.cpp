/*
 * Builds and broadcasts the events that announce a change in one scope of shared data.
 * emit_scoped_on_handle_with makes the payload and the name with the two functions above it, logs
 * at debug level and sends the event through the app handle.
 */
#include "platform/change_events.h"

#include <nlohmann/json.hpp>

#include "logging/log.h"

namespace brimlet::platform {

nlohmann::ordered_json scoped_change_payload(const std::optional<std::string>& account_id,
                                             nlohmann::ordered_json extra) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  // Written first, so it leads the payload; a missing account is an explicit null, not an absent
  // key.
  payload["account_id"] = account_id ? nlohmann::ordered_json(*account_id) : nlohmann::ordered_json(nullptr);
  if (extra.is_object())
    for (auto& [key, value] : extra.items()) payload[key] = std::move(value);
  return payload;
}

std::string scoped_change_event_name(std::string_view scope) {
  std::string name;
  // "db:" is 3 characters and "_changed" is 8.
  name.reserve(scope.size() + 11);
  name.append("db:").append(scope).append("_changed");
  return name;
}

void emit_scoped_on_handle_with(const AppHandle& app, std::string_view scope,
                                const std::optional<std::string>& account_id, nlohmann::ordered_json extra) {
  nlohmann::ordered_json payload = scoped_change_payload(account_id, std::move(extra));
  if (logging::enabled(logging::Level::debug, logging::kRootTarget)) {
    // The quotes keep an empty id visible and apart from "(none)".
    logging::debug(logging::kRootTarget, "[emit] db:{}_changed account={}", scope,
                   account_id ? "\"" + *account_id + "\"" : std::string("(none)"));
  }
  try {
    (void)app.emit_all(scoped_change_event_name(scope), payload);
  } catch (...) {
    // A listener or the transport failed on this event; the change itself stands (see above).
  }
}

}  // namespace brimlet::platform
