#pragma once
// The settings screen's launch-at-login switch, and the start-up's question whether a login start keeps the main
// window hidden.
#include <asio/awaitable.hpp>

#include "db/pool.h"

namespace brimlet::commands {

class Registry;

// get_launch_at_login, set_launch_at_login.
void register_launch_at_login(Registry& registry);

// `device`/`launchAtLoginStartHidden`: a JSON boolean is the answer; anything else, nothing or a failed read: hidden.
asio::awaitable<bool> start_hidden_preference(db::pool::PoolHandle pool);

}  // namespace brimlet::commands
