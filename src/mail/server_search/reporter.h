#pragma once
// How one account's server search speaks to the web UI: per-folder progress, failures and the completion. In a
// search over several accounts the failures and completions are merged in the group's state and the group
// completes once, from the task that finishes last. A cancelled search (its own token or its group's) is silent.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/pool.h"
#include "platform/app_handle.h"
#include "rt/cancellation.h"

namespace brimlet::sync::bg_body {
class BgBodyManager;
}
namespace brimlet::platform::http {
class ZephHttpClient;
}

namespace brimlet::mail::server_search {

struct SearchRequest;

// The services every search task takes from the application state.
struct SearchDeps {
  platform::AppHandle app;
  db::pool::PoolHandle pool;
  std::shared_ptr<sync::bg_body::BgBodyManager> bg_bodies;
  std::shared_ptr<platform::http::ZephHttpClient> http;
};

struct ServerSearchProgressPayload {
  std::string search_id;
  std::string account_id;
  std::optional<std::string> folder_id;
  std::uint64_t server_hits = 0, new_count = 0, processed_folders = 0, total_folders = 0;
};
struct ServerSearchErrorPayload {
  std::string search_id;
  std::string account_id;
  std::optional<std::string> folder_id;
  std::string message;
};
struct FailedAccount {
  std::string account_id;
  std::string message;
};
struct ServerSearchCompletePayload {
  std::string search_id;
  std::optional<std::string> account_id;
  std::uint64_t total_new = 0, unmapped_hits = 0;
  std::vector<FailedAccount> failed_accounts;
  std::vector<std::string> matched_message_ids;
  std::int64_t took_ms = 0;
  bool has_more = false;
};
void to_json(nlohmann::ordered_json& out, const ServerSearchProgressPayload& p);
void to_json(nlohmann::ordered_json& out, const ServerSearchErrorPayload& p);
void to_json(nlohmann::ordered_json& out, const ServerSearchCompletePayload& p);

inline constexpr std::string_view kProgressEvent = "search:server_progress";
inline constexpr std::string_view kErrorEvent = "search:server_error";
inline constexpr std::string_view kCompleteEvent = "search:server_complete";

// Ascending byte order, each id once.
void sort_unique(std::vector<std::string>& ids);

struct GroupBase {
  std::vector<std::string> matched_ids;
  std::uint64_t total_new = 0;
  std::uint64_t unmapped = 0;
};

class GroupState {
 public:
  static std::shared_ptr<GroupState> new_with_base(std::size_t remaining, GroupBase base);

  const rt::CancellationToken& cancel() const noexcept { return cancel_; }
  // The first failure of an account is kept; false when the account had one already.
  bool record_failure(const std::string& account_id, const std::string& message);
  void add_completion(std::uint64_t total_new, std::uint64_t unmapped, const std::vector<std::string>& ids,
                      bool has_more);
  // Counts one account down; the merged completion (search id still to be filled in) when this was the last one
  // and the group is not cancelled.
  std::optional<ServerSearchCompletePayload> count_down();

 private:
  GroupState() = default;
  std::mutex mutex_;
  std::vector<FailedAccount> failures_;
  std::vector<std::string> matched_ids_;
  std::size_t remaining_ = 0;
  std::uint64_t total_new_ = 0, unmapped_ = 0;
  bool has_more_ = false;
  rt::CancellationToken cancel_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

class SearchReporter {
 public:
  static SearchReporter single(platform::AppHandle app, std::string search_id, std::string account_id,
                               rt::CancellationToken cancel);
  static SearchReporter grouped(platform::AppHandle app, std::string search_id, std::string account_id,
                                std::shared_ptr<GroupState> group, rt::CancellationToken cancel);

  bool suppressed() const;
  void progress(std::optional<std::string> folder_id, std::uint64_t server_hits, std::uint64_t new_count,
                std::uint64_t processed_folders, std::uint64_t total_folders) const;
  void error(std::optional<std::string> folder_id, std::string message) const;
  void complete_with_matches(std::uint64_t total_new, std::uint64_t unmapped_hits, std::vector<std::string> matched,
                             bool has_more, std::string_view tag) const;

  const std::string& search_id() const noexcept { return search_id_; }
  const std::string& account_id() const noexcept { return account_id_; }
  const rt::CancellationToken& cancel() const noexcept { return cancel_; }
  const std::shared_ptr<GroupState>& group() const noexcept { return group_; }
  const platform::AppHandle& app() const noexcept { return app_; }

 private:
  SearchReporter(platform::AppHandle app, std::string search_id, std::string account_id,
                 std::shared_ptr<GroupState> group, rt::CancellationToken cancel);
  platform::AppHandle app_;
  std::string search_id_;
  std::string account_id_;
  std::chrono::steady_clock::time_point started_;
  rt::CancellationToken cancel_;
  std::shared_ptr<GroupState> group_;
};

// When something was saved: "db:mail_changed" with the phase "server_search", and the account's background
// body download.
asio::awaitable<void> notify_saved(const SearchDeps& deps, std::string account_id, std::string_view tag,
                                   std::uint64_t total_new);
// notify_saved, then the completion without matched ids and without more pages.
asio::awaitable<void> finish_search(const SearchReporter& reporter, const SearchDeps& deps,
                                    std::string_view tag, std::uint64_t total_new, std::uint64_t unmapped);

}  // namespace brimlet::mail::server_search
