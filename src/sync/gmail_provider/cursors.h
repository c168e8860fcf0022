#pragma once
// The two walk positions the older-mail paths keep in the account's settings, their JSON forms, and the rules
// that move them: the re-check of stored older mail (newest first, by internal date then Gmail id) and the
// backfill of mail older than the first window (a date boundary and a list page token).
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimlet::sync::gmail_provider {

struct OlderRecheckCursor {
  std::string before;     // an internal_date as stored on message rows
  std::string before_id;  // the Gmail id at the boundary; empty for a date alone
  bool operator==(const OlderRecheckCursor&) const = default;
};

struct BackfillCursor {
  std::string boundary;                   // RFC 3339; mail older than it is fetched
  std::optional<std::string> page_token;  // where the listing below the boundary goes on
  bool done = false;                      // the listing below the previous boundary reached its last page
  bool operator==(const BackfillCursor&) const = default;
};

// {"before", "before_id"}.
nlohmann::json to_json(const OlderRecheckCursor& cursor);
// {"boundary", "page_token" (null when none), "done"}, in that order.
std::string backfill_cursor_text(const BackfillCursor& cursor);

// Objects: required members ("missing field `<name>`"), a repeated member refused ("duplicate field `<name>`"),
// others ignored; arrays of the values in field order are accepted too.
std::expected<OlderRecheckCursor, std::string> parse_older_recheck(std::string_view text);
std::expected<OlderRecheckCursor, std::string> older_recheck_from_json(const nlohmann::json& value);
std::expected<BackfillCursor, std::string> parse_backfill_cursor(std::string_view text);
std::expected<BackfillCursor, std::string> backfill_cursor_from_json(const nlohmann::json& value);

inline constexpr std::size_t kOlderRecheckBatch = 200;

// With a full batch (200 rows of (remote_id, internal_date) in query order) the last row's position; with fewer
// the walk is complete.
std::optional<OlderRecheckCursor> next_older_recheck_cursor(
    const std::vector<std::pair<std::string, std::string>>& rows);

// A page token keeps the boundary; the last page moves it to `older` when that lies below it, else one second
// down.
BackfillCursor next_backfill_cursor(const std::string& boundary, const std::optional<std::string>& older,
                                    const std::optional<std::string>& next_page_token);
// 90 days before `now`, in the stored form.
std::string initial_backfill_boundary(std::chrono::system_clock::time_point now);

}  // namespace brimlet::sync::gmail_provider
