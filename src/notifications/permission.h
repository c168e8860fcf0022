#pragma once
// The start-up's one request for notice permission: the answer is only logged; nothing depends on it.
#include <asio/awaitable.hpp>

#include "platform/app_handle.h"

namespace brimlet::notifications {

asio::awaitable<void> ask_notification_permission(platform::AppHandle app);

}  // namespace brimlet::notifications
