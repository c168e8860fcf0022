#pragma once
// The backend session's events to the web UI: "auth:rework_expired" and "auth:rework_restored", payload the
// account id as a JSON string. A failure to emit is not the caller's problem and is dropped.
#include <optional>
#include <string>
#include <string_view>

#include "platform/app_handle.h"

namespace brimlet::auth::rework {

inline constexpr std::string_view kReworkExpired = "auth:rework_expired";
inline constexpr std::string_view kReworkRestored = "auth:rework_restored";

// Through `app` only; nothing without it.
void emit_account_event(const std::optional<platform::AppHandle>& app, std::string_view event,
                        const std::string& account_id);
// Through `app`, else through the process-wide handle when it is stored.
void emit_account_event_or_global(const std::optional<platform::AppHandle>& app, std::string_view event,
                                  const std::string& account_id);

}  // namespace brimlet::auth::rework
