#pragma once
// The call to the backend's mail search service: POST {base}/search with the account's backend session token
// ("Bearer "), renewed once on 401 and retried on server errors by the backend client.
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "mail/opensearch/models.h"
#include "platform/app_handle.h"

namespace brimlet::platform::http {
class ZephHttpClient;
}

namespace brimlet::mail::opensearch::client {

inline constexpr std::string_view kDefaultSearchBase = "https://search.zeph.works/api/v1";

// The base when it is https, or http to a loopback host (tests); the reason otherwise.
std::expected<std::string, std::string> checked_search_base(std::string_view text);
// BRIMLET_ZEPH_SEARCH_URL when set, else the service's own address; read once.
const std::expected<std::string, std::string>& search_base();

struct SearchCallDeps {
  db::pool::PoolHandle pool;
  platform::AppHandle app;
  std::shared_ptr<platform::http::ZephHttpClient> http;
};

asio::awaitable<std::expected<OpenSearchResponse, error::IpcError>> search(SearchCallDeps deps, std::string account_id,
                                                                          OpenSearchRequest request);

}  // namespace brimlet::mail::opensearch::client
