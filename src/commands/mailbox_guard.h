#pragma once
// What the mailbox-settings commands share: the service context of the mailbox service.
#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "account/main_resolver.h"
#include "app/app_state.h"
#include "commands/record_arg.h"
#include "commands/registry.h"
#include "mail/mailbox_api/request.h"

namespace brimlet::commands::mailbox_settings {

inline brimlet::mail::mailbox_api::Context service_context(const CallContext& call) {
  return brimlet::mail::mailbox_api::program_context(call.state->pool, call.app);
}

}  // namespace brimlet::commands::mailbox_settings
