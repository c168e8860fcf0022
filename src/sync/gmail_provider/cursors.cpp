/*
 * Converts the two stored paging positions, the backfill cursor and the older-recheck cursor, to
 * and from JSON, and computes the position that follows a finished page or batch. Both decoders
 * accept an object or a positional array and return an error text for any other shape, leaving it
 * to the caller to choose a fallback. The functions touch neither storage nor clock; the current
 * time is passed in.
 */
#include "sync/gmail_provider/cursors.h"

#include <nlohmann/json.hpp>

#include "config/rfc3339.h"
#include "json_input/json_input.h"
#include "mail/storage/common.h"

namespace brimlet::sync::gmail_provider {
namespace {

std::unexpected<std::string> missing_field(std::string_view name) {
  return std::unexpected("missing field `" + std::string(name) + "`");
}
std::unexpected<std::string> invalid_type(std::string_view what) {
  return std::unexpected("invalid type: expected " + std::string(what));
}

}  // namespace

nlohmann::json to_json(const OlderRecheckCursor& cursor) {
  nlohmann::json out = nlohmann::json::object();
  out["before"] = cursor.before;
  out["before_id"] = cursor.before_id;
  return out;
}

std::string backfill_cursor_text(const BackfillCursor& cursor) {
  // Built by hand: nlohmann's objects sort their members, and readers of the stored text see this order.
  std::string out = "{\"boundary\":" + nlohmann::json(cursor.boundary).dump() + ",\"page_token\":";
  // The token is written even when absent, as null, so the text always has three members:
  // {"boundary":"…","page_token":null,"done":true}. Both strings go through dump(), which escapes
  // quotes and backslashes.
  out += cursor.page_token ? nlohmann::json(*cursor.page_token).dump() : std::string("null");
  out += ",\"done\":";
  out += cursor.done ? "true" : "false";
  out += "}";
  return out;
}

std::expected<OlderRecheckCursor, std::string> older_recheck_from_json(const nlohmann::json& value) {
  if (value.is_array()) {
    // The array form is positional: `before` first, then `before_id`, with nothing missing or
    // extra.
    if (value.size() != 2 || !value[0].is_string() || !value[1].is_string())
      return invalid_type("an array of two strings");
    return OlderRecheckCursor{value[0].get<std::string>(), value[1].get<std::string>()};
  }
  if (!value.is_object()) return invalid_type("struct OlderRecheckCursor");
  OlderRecheckCursor out;
  // Members are checked in this order, so an empty object reports `before` as missing. Other
  // members are ignored.
  for (const char* name : {"before", "before_id"}) {
    auto it = value.find(name);
    if (it == value.end()) return missing_field(name);
    if (!it->is_string()) return invalid_type("a string for `" + std::string(name) + "`");
    (std::string_view(name) == "before" ? out.before : out.before_id) = it->get<std::string>();
  }
  return out;
}

std::expected<OlderRecheckCursor, std::string> parse_older_recheck(std::string_view text) {
  auto parsed = json_input::parse_unique_keys(text);
  if (!parsed) return std::unexpected(parsed.error());
  return older_recheck_from_json(*parsed);
}

// Checks shape and types only; whether `boundary` is a time is left to the caller. In the array
// form the token's place must be filled, with null for none, as in ["2024-01-01T00:00:00Z", null,
// false].
std::expected<BackfillCursor, std::string> backfill_cursor_from_json(const nlohmann::json& value) {
  BackfillCursor out;
  if (value.is_array()) {
    if (value.size() != 3 || !value[0].is_string() || !(value[1].is_string() || value[1].is_null()) ||
        !value[2].is_boolean())
      return invalid_type("an array of boundary, page_token and done");
    out.boundary = value[0].get<std::string>();
    if (value[1].is_string()) out.page_token = value[1].get<std::string>();
    out.done = value[2].get<bool>();
    return out;
  }
  if (!value.is_object()) return invalid_type("struct BackfillCursor");
  auto boundary = value.find("boundary");
  if (boundary == value.end()) return missing_field("boundary");
  if (!boundary->is_string()) return invalid_type("a string for `boundary`");
  out.boundary = boundary->get<std::string>();
  // An absent token and a null one mean the same, whereas `boundary` and `done` are required.
  if (auto token = value.find("page_token"); token != value.end() && !token->is_null()) {
    if (!token->is_string()) return invalid_type("a string for `page_token`");
    out.page_token = token->get<std::string>();
  }
  auto done = value.find("done");
  if (done == value.end()) return missing_field("done");
  if (!done->is_boolean()) return invalid_type("a boolean for `done`");
  out.done = done->get<bool>();
  return out;
}

std::expected<BackfillCursor, std::string> parse_backfill_cursor(std::string_view text) {
  auto parsed = json_input::parse_unique_keys(text);
  if (!parsed) return std::unexpected(parsed.error());
  return backfill_cursor_from_json(*parsed);
}

std::optional<OlderRecheckCursor> next_older_recheck_cursor(
    const std::vector<std::pair<std::string, std::string>>& rows) {
  // A batch that is not full was the last one, so there is no next position.
  if (rows.size() < kOlderRecheckBatch) return std::nullopt;
  // Rows are pairs of id and date, the reverse of the cursor's order, hence `second` before
  // `first`. The id tells apart rows that share a date.
  return OlderRecheckCursor{rows.back().second, rows.back().first};
}

// A message may be dated in any year, past what the clock's nanoseconds hold, so the boundary is kept as the
// parsed text's seconds and fraction, never taken through a clock time.
BackfillCursor next_backfill_cursor(const std::string& boundary, const std::optional<std::string>& older,
                                    const std::optional<std::string>& next_page_token) {
  // While pages remain the boundary must not move, because the token belongs to the search built
  // from it.
  if (next_page_token) return BackfillCursor{boundary, next_page_token, false};
  const auto current = config::rfc3339::parse_parts(boundary);
  if (older && current) {
    const auto given = config::rfc3339::parse_parts(*older);
    // Compares seconds first, then the fraction, and wants a strictly earlier time. With a
    // boundary of 10:00:00.5, an oldest message at 10:00:00.2 becomes the new boundary; one at
    // 10:00:00.5 does not.
    if (given && std::pair(given->seconds, given->nanos) < std::pair(current->seconds, current->nanos))
      return BackfillCursor{mail::storage::time_text(*given), std::nullopt, true};
  }
  // A boundary that does not parse cannot be stepped back, so it is kept as it is and the walk
  // ends.
  if (!current) return BackfillCursor{boundary, std::nullopt, true};
  // With no earlier message seen, the boundary still moves back by one second and keeps its
  // fraction: 10:00:00.5 becomes 09:59:59.5.
  return BackfillCursor{mail::storage::time_text({current->seconds - std::chrono::seconds(1), current->nanos}),
                        std::nullopt, true};
}

std::string initial_backfill_boundary(std::chrono::system_clock::time_point now) {
  // 7,776,000 seconds are 90 days of 86,400: for 2024-03-31T00:00:00Z the boundary falls on
  // 2024-01-01T00:00:00Z.
  return mail::storage::time_text(now - std::chrono::seconds(7'776'000));
}

}  // namespace brimlet::sync::gmail_provider
