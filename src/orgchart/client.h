#pragma once
// The main account's organisation chart from the backend in one authenticated GET, conditional on an ETag when
// the caller has one.
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "orgchart/payload.h"
#include "platform/app_handle.h"

namespace brimlet::platform::http {
class ZephHttpClient;
}

namespace brimlet::orgchart::client {

struct ClientContext {
  db::pool::PoolHandle pool;
  std::optional<platform::AppHandle> app;
  std::shared_ptr<platform::http::ZephHttpClient> http;
  std::string api_base;  // the main API base, no trailing "/"
};

struct NotModified {};
struct Modified {
  ParsedPayload payload;
  std::optional<std::string> etag;
};
using FetchOutcome = std::variant<NotModified, Modified>;

asio::awaitable<std::expected<FetchOutcome, error::IpcError>> fetch_orgchart(ClientContext ctx, std::string account_id,
                                                                             std::optional<std::string> etag);

}  // namespace brimlet::orgchart::client
