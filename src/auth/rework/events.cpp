/*
 * Sends account events to the web UI; the fallback variant only picks the handle and leaves the
 * emit to the other function.
 */
#include "auth/rework/events.h"

#include <nlohmann/json.hpp>

#include "auth/biz_runtime.h"

namespace brimlet::auth::rework {

void emit_account_event(const std::optional<platform::AppHandle>& app, std::string_view event,
                        const std::string& account_id) {
  // Parentheses keep the payload a JSON string; braces could make it a one-element array.
  if (app) (void)app->emit_all(event, nlohmann::json(account_id));
}

void emit_account_event_or_global(const std::optional<platform::AppHandle>& app, std::string_view event,
                                  const std::string& account_id) {
  if (app) {
    emit_account_event(app, event, account_id);
    return;
  }
  emit_account_event(biz_runtime::app_handle(), event, account_id);
}

}  // namespace brimlet::auth::rework
