#pragma once
// What every schedule-send call does before its request: the account's backend token under the service label
// and the account's renewal for a 401.
#include <asio/awaitable.hpp>

#include <string>

#include "mail/scheduled_send/service.h"
#include "platform/http/client.h"

namespace brimlet::mail::scheduled_send::service {

struct Authorization {
  std::string token;
  platform::http::RefreshFn refresh;
};

asio::awaitable<Result<Authorization>> authorize(const ServiceContext& ctx, std::string account_id);

// The client's settings shared by the calls: "JWT ", 3 retries, a 200 ms back-off base.
platform::http::GetOptions get_options();
platform::http::WriteOptions write_options(bool retry_server_errors, std::optional<platform::http::Millis> timeout);

}  // namespace brimlet::mail::scheduled_send::service
