#pragma once
// `prepare_app_exit`: the compose flush, the wait for draft uploads, and how much outgoing mail of this run is
// still unsent, so that the web UI can tell the user before it ends the process.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "platform/app_handle.h"

namespace brimlet::app_exit {

struct PrepareResult {
  std::uint32_t unsaved_compose = 0;
  std::uint32_t sending = 0;
};

asio::awaitable<std::expected<PrepareResult, error::IpcError>> prepare_app_exit(platform::AppHandle app,
                                                                                db::pool::PoolHandle pool);

}  // namespace brimlet::app_exit
