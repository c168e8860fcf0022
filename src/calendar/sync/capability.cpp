/*
 * Answers whether an account has CalDAV by reading its sync profile, then the DAV capability for
 * the profile's email; a missing profile answers false, not an error.
 */
#include "calendar/sync/capability.h"

#include "account/provisioning.h"
#include "account/sync_profile.h"
#include "logging/log.h"

namespace brimlet::calendar::sync {

asio::awaitable<bool> has_caldav_capability(db::pool::PoolHandle pool, std::string account_id, std::string tag) {
  constexpr std::string_view kTarget = "brimlet_desktop_lib::calendar::sync";
  auto profile = co_await account::manager::get_sync_profile(pool, account_id);
  if (!profile) {
    logging::warn(kTarget, "[{}] account={} 프로필 조회 불가(계정 없음), 생략", tag, account_id);
    co_return false;
  }
  auto capability = co_await account::provisioning::dav_capability(pool, profile->email);
  // Having no CalDAV is an ordinary answer, logged at debug, where a missing profile warns.
  if (!capability.caldav) {
    logging::debug(kTarget, "[{}] account={} CalDAV capability 없음 — 생략", tag, account_id);
    co_return false;
  }
  co_return true;
}

}  // namespace brimlet::calendar::sync
