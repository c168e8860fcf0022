#include "mail/server_search/reporter.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "logging/log.h"
#include "platform/change_events.h"
#include "sync/bg_body.h"

namespace brimlet::mail::server_search {
namespace {

constexpr std::string_view kReporterTarget = "brimlet_desktop_lib::mail::server_search::reporter";

std::int64_t millis_since(std::chrono::steady_clock::time_point started) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  return std::max<std::int64_t>(ms, 0);
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const ServerSearchProgressPayload& p) {
  out = nlohmann::ordered_json::object();
  out["search_id"] = p.search_id;
  out["account_id"] = p.account_id;
  out["folder_id"] = optional_text(p.folder_id);
  out["server_hits"] = p.server_hits;
  out["new_count"] = p.new_count;
  out["processed_folders"] = p.processed_folders;
  out["total_folders"] = p.total_folders;
}

void to_json(nlohmann::ordered_json& out, const ServerSearchErrorPayload& p) {
  out = nlohmann::ordered_json::object();
  out["search_id"] = p.search_id;
  out["account_id"] = p.account_id;
  out["folder_id"] = optional_text(p.folder_id);
  out["message"] = p.message;
}

void to_json(nlohmann::ordered_json& out, const ServerSearchCompletePayload& p) {
  out = nlohmann::ordered_json::object();
  out["search_id"] = p.search_id;
  out["account_id"] = optional_text(p.account_id);
  out["total_new"] = p.total_new;
  out["unmapped_hits"] = p.unmapped_hits;
  auto failed = nlohmann::ordered_json::array();
  for (const auto& f : p.failed_accounts) {
    nlohmann::ordered_json entry;
    entry["account_id"] = f.account_id;
    entry["message"] = f.message;
    failed.push_back(std::move(entry));
  }
  out["failed_accounts"] = std::move(failed);
  out["matched_message_ids"] = p.matched_message_ids;
  out["took_ms"] = p.took_ms;
  out["has_more"] = p.has_more;
}

void sort_unique(std::vector<std::string>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

std::shared_ptr<GroupState> GroupState::new_with_base(std::size_t remaining, GroupBase base) {
  std::shared_ptr<GroupState> group(new GroupState());
  group->remaining_ = remaining;
  group->matched_ids_ = std::move(base.matched_ids);
  group->total_new_ = base.total_new;
  group->unmapped_ = base.unmapped;
  return group;
}

bool GroupState::record_failure(const std::string& account_id, const std::string& message) {
  std::lock_guard lock(mutex_);
  for (const auto& f : failures_)
    if (f.account_id == account_id) return false;
  failures_.push_back(FailedAccount{account_id, message});
  return true;
}

void GroupState::add_completion(std::uint64_t total_new, std::uint64_t unmapped, const std::vector<std::string>& ids,
                                bool has_more) {
  std::lock_guard lock(mutex_);
  total_new_ += total_new;
  unmapped_ += unmapped;
  matched_ids_.insert(matched_ids_.end(), ids.begin(), ids.end());
  has_more_ = has_more_ || has_more;
}

std::optional<ServerSearchCompletePayload> GroupState::count_down() {
  std::lock_guard lock(mutex_);
  if (remaining_ == 0) return std::nullopt;
  --remaining_;
  if (remaining_ > 0 || cancel_.is_cancelled()) return std::nullopt;
  ServerSearchCompletePayload out;
  out.total_new = total_new_;
  out.unmapped_hits = unmapped_;
  out.failed_accounts = failures_;
  out.matched_message_ids = matched_ids_;
  sort_unique(out.matched_message_ids);
  out.took_ms = millis_since(started_);
  out.has_more = has_more_;
  return out;
}

SearchReporter::SearchReporter(platform::AppHandle app, std::string search_id, std::string account_id,
                               std::shared_ptr<GroupState> group, rt::CancellationToken cancel)
    : app_(std::move(app)),
      search_id_(std::move(search_id)),
      account_id_(std::move(account_id)),
      started_(std::chrono::steady_clock::now()),
      cancel_(std::move(cancel)),
      group_(std::move(group)) {}

SearchReporter SearchReporter::single(platform::AppHandle app, std::string search_id, std::string account_id,
                                      rt::CancellationToken cancel) {
  return SearchReporter(std::move(app), std::move(search_id), std::move(account_id), nullptr, std::move(cancel));
}

SearchReporter SearchReporter::grouped(platform::AppHandle app, std::string search_id, std::string account_id,
                                       std::shared_ptr<GroupState> group, rt::CancellationToken cancel) {
  return SearchReporter(std::move(app), std::move(search_id), std::move(account_id), std::move(group),
                        std::move(cancel));
}

bool SearchReporter::suppressed() const {
  return cancel_.is_cancelled() || (group_ && group_->cancel().is_cancelled());
}

void SearchReporter::progress(std::optional<std::string> folder_id, std::uint64_t server_hits,
                              std::uint64_t new_count, std::uint64_t processed_folders,
                              std::uint64_t total_folders) const {
  if (suppressed()) return;
  nlohmann::ordered_json payload =
      ServerSearchProgressPayload{search_id_, account_id_, std::move(folder_id), server_hits, new_count,
                                  processed_folders, total_folders};
  (void)app_.emit_all(kProgressEvent, payload);
}

void SearchReporter::error(std::optional<std::string> folder_id, std::string message) const {
  if (suppressed()) {
    logging::debug(kReporterTarget, "[SERVER-SEARCH] 취소된 검색의 실패 보고 무시 id={} account={} message={}",
                   search_id_, account_id_, message);
    return;
  }
  if (!group_) {
    nlohmann::ordered_json payload =
        ServerSearchErrorPayload{search_id_, account_id_, std::move(folder_id), std::move(message)};
    (void)app_.emit_all(kErrorEvent, payload);
    return;
  }
  if (group_->record_failure(account_id_, message)) {
    logging::warn(kReporterTarget, "[SERVER-SEARCH] 그룹 검색의 계정 실패 — 격리 group={} account={} message={}",
                  search_id_, account_id_, message);
  }
}

void SearchReporter::complete_with_matches(std::uint64_t total_new, std::uint64_t unmapped_hits,
                                           std::vector<std::string> matched, bool has_more,
                                           std::string_view tag) const {
  if (suppressed()) {
    logging::debug(kReporterTarget, "[{}] 취소된 검색의 완료 보고 무시 id={} account={}", tag, search_id_,
                   account_id_);
    return;
  }
  sort_unique(matched);
  if (group_) {
    group_->add_completion(total_new, unmapped_hits, matched, has_more);
    logging::info(kReporterTarget, "[{}] 그룹 계정 완료 group={} account={} total_new={} unmapped={} has_more={}", tag,
                  search_id_, account_id_, total_new, unmapped_hits, has_more);
    return;
  }
  ServerSearchCompletePayload p;
  p.search_id = search_id_;
  p.account_id = account_id_;
  p.total_new = total_new;
  p.unmapped_hits = unmapped_hits;
  p.matched_message_ids = std::move(matched);
  p.took_ms = millis_since(started_);
  p.has_more = has_more;
  nlohmann::ordered_json payload = p;
  (void)app_.emit_all(kCompleteEvent, payload);
  logging::info(kReporterTarget, "[{}] 완료 id={} total_new={} unmapped={} has_more={} took_ms={}", tag, search_id_,
                total_new, unmapped_hits, has_more, p.took_ms);
}

asio::awaitable<void> notify_saved(const SearchDeps& deps, std::string account_id, std::string_view tag,
                                   std::uint64_t total_new) {
  if (total_new == 0) co_return;
  platform::emit_scoped_on_handle_with(deps.app, "mail", account_id, nlohmann::ordered_json{{"phase", "server_search"}});
  if (deps.bg_bodies) {
    co_await deps.bg_bodies->launch(deps.app, deps.pool, account_id, true);
  }
  logging::debug(kReporterTarget, "[{}] 본문 백필 시작 요청 account={}", tag, account_id);
}

asio::awaitable<void> finish_search(const SearchReporter& reporter, const SearchDeps& deps, std::string_view tag,
                                    std::uint64_t total_new, std::uint64_t unmapped) {
  co_await notify_saved(deps, reporter.account_id(), tag, total_new);
  reporter.complete_with_matches(total_new, unmapped, {}, false, tag);
}

}  // namespace brimlet::mail::server_search
