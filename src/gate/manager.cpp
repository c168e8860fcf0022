/*
 * Decides from the notice document what the app does at start, and records the choice to hide a
 * notice today. evaluate loads the cached state, obtains and parses the text and lets decide
 * choose; it then drops a notice hidden today and registers the decision's URL for navigation.
 * With no text or an unreadable document the default decision stands, a normal start.
 * suppress_notice_today writes the key and day that later evaluations compare.
 */
#include "gate/manager.h"

#include <nlohmann/json.hpp>

#include <ctime>
#include <mutex>

#include "gate/support.h"
#include "logging/log.h"
#include "settings/repo.h"

namespace brimlet::gate {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::gate";
using models::GateDecision;
using Kind = GateDecision::Kind;

// The last legacy minimum version warned about, kept for the life of the process so that repeated
// evaluations don't repeat the warning.
struct LegacyMemo {
  std::mutex mutex;
  std::optional<std::string> last;
};
LegacyMemo& last_warned_legacy() {
  static LegacyMemo memo;
  return memo;
}

bool is_blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

std::int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

GateDecision decider::decide(const models::NoticeJson& notice, std::int64_t now_ms, std::string_view installed,
                             std::string_view domain) {
  // A document without schema_version has 0 and passes, as does 1; with 2 the whole gate is off,
  // blocks included.
  if (notice.schema_version > kAppSchema) {
    logging::info(kTarget, "[GATE] schema_version={} > APP_SCHEMA={} — 게이트 전체 fail-open", notice.schema_version,
                  kAppSchema);
    return {};
  }
  const auto& m = notice.maintenance;
  // Both conditions are needed: {"active": true} without a scope has an empty list and applies to
  // nobody.
  const bool applies =
      m && m->active && std::find(m->scope.begin(), m->scope.end(), std::string("all")) != m->scope.end();
  // The order of the checks is the priority: a running blackout hides a forced update, and both
  // outrank a notice.
  if (applies && m->blackout_period &&
      support::is_within(now_ms, m->blackout_period->start, m->blackout_period->end)) {
    logging::info(kTarget, "[GATE] 점검 차단 기간 (MaintenanceBlock)");
    return {Kind::MaintenanceBlock, support::allowed_url_or_none(m->blackout_period->url, domain), {}, {}};
  }
  if (const auto& f = notice.force_update) {
    if (f->desktop_v2 && f->desktop_v2->min_version) {
      {
        // A usable desktop_v2 entry clears the memo, so a later document with just the legacy
        // entry warns again.
        std::lock_guard lock(last_warned_legacy().mutex);
        last_warned_legacy().last.reset();
      }
      const std::string& minimum = *f->desktop_v2->min_version;
      // A blank version would split to {0}, so a blank installed version would look older than
      // "1.0" and force an update. Blank input on either side forces nothing.
      if (!is_blank(installed) && !is_blank(minimum) &&
          support::compare_versions(support::split_version(installed), support::split_version(minimum)) < 0) {
        logging::info(kTarget, "[GATE] 강제 업데이트: installed={} min={}", installed, minimum);
        return {Kind::ForceUpdate, support::allowed_url_or_none(f->url, domain), {}, {}};
      }
    } else if (f->desktop && f->desktop->min_version) {
      const std::string& legacy = *f->desktop->min_version;
      bool same = false;
      {
        // Compared and updated under one lock. The first "2.0.0" is logged as a warning, the next
        // at debug level; this branch never forces an update.
        std::lock_guard lock(last_warned_legacy().mutex);
        same = last_warned_legacy().last == legacy;
        if (!same) last_warned_legacy().last = legacy;
      }
      if (same) {
        logging::debug(kTarget, "[GATE] desktop_v2 없음, 레거시 desktop 항목만 존재(이전과 동일): min_version={}", legacy);
      } else {
        logging::warn(kTarget, "[GATE] desktop_v2 없음, 레거시 desktop 항목만 존재 — 강제 업데이트 미적용: min_version={}",
                      legacy);
      }
    }
  }
  if (applies && m->notice_period && support::is_within(now_ms, m->notice_period->start, m->notice_period->end)) {
    logging::info(kTarget, "[GATE] 공지 기간 (Notice)");
    // modified_at serves as the decision's key, so a notice whose modified_at changes is shown
    // again even if it was hidden today.
    return {Kind::Notice, support::allowed_url_or_none(m->notice_period->url, domain), m->notice_period->modified_at,
            m->title};
  }
  return {};
}

std::string manager::today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &local);
  return buffer;
}

// clock drives the fetch timeout; the period checks and today() read the system clock.
asio::awaitable<GateDecision> manager::evaluate(db::pool::PoolHandle pool, std::string installed_version,
                                                rt::Clock& clock) {
  const auto cache = co_await store::load(pool);
  auto text = co_await obtain_notice_text(pool, cache, clock);
  GateDecision decision;
  if (text && !is_blank(*text)) {
    auto notice = models::parse_notice(*text);
    if (!notice) {
      logging::warn(kTarget, "[GATE] 공지 문서 파싱 실패: {}", notice.error());
    } else {
      decision = decider::decide(*notice, now_millis(), installed_version, support::notice_domain());
    }
  }
  // Two absent optionals compare equal, so the key is first checked to exist; otherwise a notice
  // without a key could match a cache without one.
  if (decision.kind == Kind::Notice && decision.key && !decision.key->empty() && cache.dont_show_key == decision.key &&
      cache.dont_show_day == today()) {
    logging::info(kTarget, "[GATE] 오늘 숨긴 공지 — 표시 안 함");
    decision = GateDecision{};
  }
  if (decision.kind == Kind::None) {
    logging::debug(kTarget, "[GATE] 결정: {}", models::kind_name(decision.kind));
  } else {
    logging::info(kTarget, "[GATE] 결정: {}", models::kind_name(decision.kind));
  }
  // Runs after the hiding step, so a hidden notice registers no URL.
  if (decision.url) {
    if (auto key = nav_allow::key(*decision.url)) {
      if (support::is_allowed_url(*decision.url, support::notice_domain())) {
        nav_allow::register_key(std::move(*key));
      } else {
        logging::warn(kTarget, "[GATE] 허용 목록 밖 URL 등록 거부");
      }
    }
  }
  if (decision.kind == Kind::MaintenanceBlock || decision.kind == Kind::ForceUpdate) {
    logging::info(kTarget, "[CMD] 시작 게이트가 메인 화면 진입을 차단: {}", models::kind_name(decision.kind));
  }
  co_return decision;
}

asio::awaitable<std::expected<void, error::IpcError>> manager::suppress_notice_today(db::pool::PoolHandle pool,
                                                                                    std::optional<std::string> key) {
  logging::info(kTarget, "[CMD] suppress_gate_notice_today has_key={}", key.has_value() && !key->empty());
  // Reports success without storing, since evaluate doesn't hide a notice that has no key.
  if (!key || key->empty()) {
    logging::warn(kTarget, "[GATE] 공지 키 없이는 선택을 저장하지 않음");
    co_return std::expected<void, error::IpcError>{};
  }
  settings::SettingsRepo repo(std::move(pool));
  nlohmann::json key_value(*key);
  // evaluate needs both values to match. If the second write fails, the caller gets the error
  // while the new key stays stored beside the old day.
  auto stored_key = co_await repo.set("device", "gateNoticeDontShowKey", std::move(key_value));
  if (!stored_key) co_return std::unexpected(stored_key.error());
  nlohmann::json day_value(today());
  auto stored_day = co_await repo.set("device", "gateNoticeDontShowDay", std::move(day_value));
  if (!stored_day) co_return std::unexpected(stored_day.error());
  co_return std::expected<void, error::IpcError>{};
}

}  // namespace brimlet::gate
