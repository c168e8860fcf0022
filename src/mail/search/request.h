#pragma once
// What the local search is asked: the query text, the account scope, an optional folder axis, the ids the server
// search already found, the page and its cursor, and the structured filters. Decoding throws nlohmann's
// type_error, so the command framework refuses a malformed argument before a body runs.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brimlet::mail::search {

enum class ReadStatus { all, read, unread };

struct SearchFilters {
  std::optional<std::string> date_before;
  std::optional<std::string> date_after;
  std::optional<bool> has_attachments;
  std::optional<ReadStatus> read_status;
  std::optional<bool> is_flagged;
  std::optional<std::vector<std::string>> folder_ids;
  std::optional<std::vector<std::string>> from;
  std::optional<std::vector<std::string>> to;
  std::optional<std::string> subject;
  std::optional<bool> to_me;
  std::optional<bool> priority_high;

  // Entries trimmed, blank ones dropped; none when nothing is left.
  static std::optional<std::vector<std::string>> non_blank(const std::optional<std::vector<std::string>>& list);
  // No filter active; with a folder axis "folder_ids" does not count.
  bool is_empty_for_axis(bool has_folder) const;
};

bool blank_list(const std::optional<std::vector<std::string>>& list);
bool is_blank(std::string_view text);
std::string trim(std::string_view text);

struct SearchThreadRequest {
  std::string query;
  std::string account_id;
  std::optional<std::vector<std::string>> account_ids;
  std::optional<std::string> folder_id;
  std::optional<SearchFilters> filters;
  std::optional<std::vector<std::string>> server_match_ids;
  std::optional<std::int64_t> limit;
  std::optional<std::string> before_date;
  std::optional<std::string> before_thread_id;
};

struct SearchAccountScope {
  struct Single {
    std::string account_id;
  };
  struct Merged {
    std::vector<std::string> account_ids;
  };
  std::variant<Single, Merged> value;

  static SearchAccountScope from(const SearchThreadRequest& request);
  bool merged() const noexcept { return std::holds_alternative<Merged>(value); }
  std::vector<std::string> accounts() const;
  // As the command logs print it: Single("a") or Merged(["a", "b"]).
  std::string debug() const;
};

void from_json(const nlohmann::json& in, ReadStatus& out);
void from_json(const nlohmann::json& in, SearchFilters& out);
void from_json(const nlohmann::json& in, SearchThreadRequest& out);

}  // namespace brimlet::mail::search
