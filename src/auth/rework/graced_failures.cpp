#include "auth/rework/graced_failures.h"

#include <map>
#include <mutex>
#include <utility>

#include "logging/log.h"

namespace brimlet::auth::rework {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::auth::rework";

struct FailureRun {
  std::uint32_t count = 0;
  std::chrono::system_clock::time_point first;
  std::chrono::system_clock::time_point last;
};

struct Table {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, FailureRun> runs;
};

Table& table() {
  static Table instance;
  return instance;
}

}  // namespace

GracedNote note_graced_failure_with_gap(const std::string& account_id, const std::string& key,
                                  std::chrono::system_clock::time_point now, std::int64_t gap_seconds) {
  std::uint32_t count = 0;
  std::int64_t since_first_s = 0;
  bool permanent = false;
  {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    FailureRun& run = t.runs[{account_id, key}];
    const bool continues = run.count > 0 && now - run.last < std::chrono::seconds(gap_seconds);
    if (continues) {
      ++run.count;
    } else {
      run.count = 1;
      run.first = now;
    }
    run.last = now;
    count = run.count;
    since_first_s = std::chrono::duration_cast<std::chrono::seconds>(now - run.first).count();
    permanent = run.count >= kPermanentCount && now - run.first >= kPermanentAfter;
  }
  logging::warn(kTarget, "[rework-grace] user lookup grace {}/{} {}: account_id={} lane={} since_first_s={}", count,
                kPermanentCount, permanent ? "유예 종료, 영구 실패로 승격" : "토큰 보존", account_id, key, since_first_s);
  return GracedNote{permanent, count};
}

void clear_graced_failures(const std::string& account_id, const std::string& key) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  t.runs.erase({account_id, key});
}

}  // namespace brimlet::auth::rework
