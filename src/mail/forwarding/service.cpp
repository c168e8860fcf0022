#include "mail/forwarding/service.h"

#include "auth/rework/refresh_fn.h"

namespace brimlet::mail::forwarding::service {

platform::http::RefreshFn make_get_refresh_fn(db::pool::PoolHandle pool,
                                              std::shared_ptr<platform::http::ZephHttpClient> client,
                                              std::optional<platform::AppHandle> app, std::string account_id) {
  return auth::rework::refresh_fn::make_rework_refresh_fn(std::move(pool), std::move(app), std::move(client),
                                                          std::move(account_id));
}

}  // namespace brimlet::mail::forwarding::service
