/*
 * Runs the listing stages of one account in sequence, and the provider decides the path: a Gmail
 * account lists labels and Google calendars and is then done, while other accounts list IMAP
 * folders, then CalDAV calendars, then CardDAV address books. The listing work is reached through
 * the neighbours table and the IMAP seams; this code orders it, logs each outcome and sends change
 * events after success. One cancellation token of the account is handed to each listing call. A
 * stage's error value ends in the log, so the coroutine has no result for a caller to check.
 */
#include "sync/discovery.h"

#include <nlohmann/json.hpp>

#include "account/provisioning.h"
#include "account/sync_profile.h"
#include "logging/log.h"
#include "platform/change_events.h"
#include "sync/imap_seam.h"
#include "sync/locks.h"
#include "sync/neighbours.h"

namespace brimlet::sync::discovery {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::sync::scheduler";
using Count = std::expected<std::uint64_t, std::string>;

// Without an app handle nothing is sent, so the stages can also run with no UI attached.
void emit(const std::optional<platform::AppHandle>& app, const std::string& id, std::string_view scope,
          nlohmann::ordered_json extra = nlohmann::ordered_json::object()) {
  if (app) platform::emit_scoped_on_handle_with(*app, scope, id, std::move(extra));
}

}  // namespace

asio::awaitable<void> run_initial_discovery_sync(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                                 std::string id) {
  const auto& n = neighbours::get();
  auto profile = co_await account::manager::get_sync_profile(pool, id);
  // A profile that could not be read makes this false, and the account then takes the IMAP path
  // below.
  const bool gmail = profile && profile->provider == "gmail";
  auto token = locks::account_cancel_token(id);

  if (gmail) {
    auto labels = co_await n.discover_gmail_labels(pool, id, app, token);
    if (labels) {
      logging::info(kTarget, "[Discovery] account={} gmail 라벨 확인 완료: {} 건", id, labels->collections);
    } else {
      logging::warn(kTarget, "[Discovery] account={} gmail 라벨 확인 실패: {}", id, labels.error());
    }
    auto calendars = co_await n.discover_google_calendars(pool, id, app, token);
    if (calendars) {
      logging::info(kTarget, "[Discovery] account={} google 캘린더 목록 확인 완료: {} 건", id, calendars->collections);
      emit(app, id, "calendar");
    } else {
      logging::warn(kTarget, "[Discovery] account={} google 캘린더 목록 확인 실패: {}", id, calendars.error());
    }
    co_return;
  }

  auto folders = co_await imap::seams().sync_folders(pool, id, token);
  if (folders) {
    logging::info(kTarget, "[Discovery] account={} 폴더 목록 확인 완료: {} 건", id, folders->size());
    emit(app, id, "mail", {{"phase", "mailboxes"}});
    // A Sent copy of mail sent before this list named the server's Sent folder waits in the queue for it.
    if (n.op_queue_kick) {
      // Runs only after a successful listing, since the waiting copy needs the stored folder. The
      // hook may be unset, and an error from it does not hold up the later stages.
      auto kicked = co_await n.op_queue_kick(pool, app, id);
      if (!kicked) logging::debug(kTarget, "[Discovery] account={} op queue kick 생략: {}", id, kicked.error());
    }
  } else {
    logging::warn(kTarget, "[Discovery] account={} 폴더 목록 확인 실패: {}", id, folders.error().text());
  }

  // A server the account's configuration does not name is a stage with nothing to do: 0, and no request.
  account::provisioning::DavCapability dav;
  if (profile) {
    // The lookup goes by the profile's e-mail address, so without a profile `dav` keeps its
    // defaults.
    auto capability = co_await account::provisioning::dav_capability(pool, profile->email);
    dav = capability;
  }
  Count calendars = 0u;
  bool targets_changed = false;
  if (dav.caldav) {
    auto listed = co_await n.discover_caldav_calendars(pool, id, app, token);
    // Only the number of collections or the error is kept: a listing of 3 becomes Count(3), while
    // a failed one carries its error on and leaves `targets_changed` false.
    calendars = listed ? Count(listed->collections) : Count(std::unexpected(listed.error()));
    targets_changed = listed && listed->targets_changed;
  } else {
    logging::debug(kTarget, "[Calendar Discovery] account={} CalDAV capability 없음 — 생략", id);
  }
  // A skipped stage arrives here as 0, which is a value and not an error, so its events go out
  // too.
  if (calendars) {
    logging::info(kTarget, "[Discovery] account={} 캘린더 목록 확인 완료: {} 건", id, *calendars);
    emit(app, id, "calendar");
    emit(app, id, "todo");
    // The default calendar it switched on joined the stored sync targets: the settings window and the settings
    // service (the user's other machines) learn of the list as after any other change of it.
    if (targets_changed && app) {
      platform::emit_scoped_on_handle_with(*app, "settings", std::nullopt, nlohmann::ordered_json::object());
      co_await n.queue_sync_targets_push(*app, id, "discovery/calendar-sync-targets");
    }
  } else {
    logging::warn(kTarget, "[Discovery] account={} 캘린더 목록 확인 실패: {}", id, calendars.error());
  }

  Count books = 0u;
  if (dav.carddav) {
    auto listed = co_await n.discover_carddav_books(pool, id, app, token);
    books = listed ? Count(listed->collections) : Count(std::unexpected(listed.error()));
  } else {
    logging::debug(kTarget, "[Contacts Discovery] account={} CardDAV capability 없음 — 생략", id);
  }
  if (books) {
    logging::info(kTarget, "[Discovery] account={} 주소록 목록 확인 완료: {} 건", id, *books);
    emit(app, id, "contacts");
  } else {
    logging::warn(kTarget, "[Discovery] account={} 주소록 목록 확인 실패: {}", id, books.error());
  }
}

}  // namespace brimlet::sync::discovery
