#include "calendar/sync/pass.h"

#include <memory>
#include <mutex>

namespace brimlet::calendar::sync {
namespace {

struct Installed {
  std::mutex mutex;
  SyncAllFn pass;
};
Installed& installed() {
  static auto* slot = new Installed;
  return *slot;
}

}  // namespace

void install_sync_all(SyncAllFn pass) {
  std::lock_guard lock(installed().mutex);
  installed().pass = std::move(pass);
}

asio::awaitable<std::expected<void, std::string>> sync_all(db::pool::PoolHandle pool, std::string account_id,
                                                           rt::CancellationToken cancel) {
  SyncAllFn pass;
  {
    std::lock_guard lock(installed().mutex);
    pass = installed().pass;
  }
  if (!pass) co_return std::unexpected(std::string(kSyncPassMissing));
  auto result = co_await pass(std::move(pool), std::move(account_id), std::move(cancel));
  co_return result;
}

}  // namespace brimlet::calendar::sync
