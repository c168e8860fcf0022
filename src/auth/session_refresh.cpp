#include "auth/session_refresh.h"

#include "auth/rework/refresh_fn.h"

namespace brimlet::auth::session {

platform::http::RefreshFn make_get_refresh_fn(db::pool::PoolHandle pool,
                                              std::shared_ptr<platform::http::ZephHttpClient> client,
                                              std::optional<platform::AppHandle> app, std::string account_id) {
  return rework::refresh_fn::make_rework_refresh_fn(std::move(pool), std::move(app), std::move(client),
                                                    std::move(account_id));
}

}  // namespace brimlet::auth::session
