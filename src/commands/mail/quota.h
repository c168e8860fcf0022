#pragma once
// The mailbox quota of an account on the backend: fetched on every call, never cached, zeros whenever it cannot
// be known.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "db/pool.h"
#include "platform/app_handle.h"
#include "platform/http/client.h"

namespace brimlet::commands::mail {

struct AccountQuota {
  std::int64_t used = 0;   // bytes
  std::int64_t total = 0;  // bytes
  bool operator==(const AccountQuota&) const = default;
};

// The figures of a member record ("quota" and "_quota_used" in KiB).
AccountQuota quota_from_member(const nlohmann::json& record);

struct QuotaContext {
  db::pool::PoolHandle pool;
  std::optional<platform::AppHandle> app;
  std::shared_ptr<platform::http::ZephHttpClient> client;
  std::string mailbox_base;  // the mailbox API's base address
};

asio::awaitable<AccountQuota> get_account_quota(QuotaContext ctx, std::string account_id);

}  // namespace brimlet::commands::mail
