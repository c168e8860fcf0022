#pragma once
// Whether the device settings allow an OS notice: the global switch and the feature's own switch (scope "device").
// Only a stored JSON false turns a switch off; a missing row, another value or a failed read leave it on.
#include <asio/awaitable.hpp>

#include <string>

#include "db/pool.h"

namespace brimlet::notifications {

asio::awaitable<bool> os_notifications_enabled(db::pool::PoolHandle pool, std::string scope, std::string key);

}  // namespace brimlet::notifications
