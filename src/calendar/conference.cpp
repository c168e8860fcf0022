/*
 * Derives an event's video meeting and its reminder list from JSON text held beside the event. The
 * member and is_text helpers let nested lookups run without a check at each level.
 * calendar_conference combines the stored meeting data with the local action and passes the link
 * it finds through is_meet_link. The reminder parser accepts two list forms and rejects a text as
 * a whole, while parse_alarms_json reduces its result to the offsets.
 */
#include "calendar/conference.h"

#include <nlohmann/json.hpp>

#include "ascii/ascii.h"
#include "json_input/json_input.h"

namespace brimlet::calendar::models {
namespace {

constexpr std::string_view kMeetHost = "meet.google.com";

// Null in gives null out, so calls can be nested: a missing key or a non-object at one level makes
// the whole chain null.
const nlohmann::json* member(const nlohmann::json* value, const char* key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

// The type is tested first because get_ref throws when the value is not a string.
bool is_text(const nlohmann::json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

bool read_integer(const nlohmann::json& value, std::int64_t& out) {
  const auto read = json_input::signed_64(value);
  if (!read) return false;
  out = *read;
  return true;
}

}  // namespace

// The link is cut down step by step to its host. An upper-case scheme, user info before an '@' and
// a numeric port are all accepted, and the host must then equal kMeetHost in full, so a longer
// name that merely contains it fails.
bool is_meet_link(std::string_view link) {
  // Leading and trailing blanks and control characters are not part of a URL; tabs and line breaks inside are
  // removed, as URL parsing does.
  while (!link.empty() && static_cast<unsigned char>(link.front()) <= 0x20) link.remove_prefix(1);
  while (!link.empty() && static_cast<unsigned char>(link.back()) <= 0x20) link.remove_suffix(1);
  std::string text;
  for (char c : link)
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  const auto colon = text.find(':');
  if (colon == std::string::npos || ascii::lower(std::string_view(text).substr(0, colon)) != "https") return false;
  std::string_view rest = std::string_view(text).substr(colon + 1);
  // A special scheme takes any run of slashes and backslashes before its authority.
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  // A backslash ends the authority just as a slash does, matching the separators skipped above.
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  // The last '@' counts: whatever stands before it is user info, so a meeting host written there
  // does not make the link match.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (auto port = authority.rfind(':'); port != std::string_view::npos) {
    // An empty port passes, since there is nothing to check; one non-digit rejects the link.
    for (char c : authority.substr(port + 1))
      if (c < '0' || c > '9') return false;
    authority = authority.substr(0, port);
  }
  return ascii::lower(authority) == kMeetHost;
}

std::optional<EventConference> calendar_conference(const std::optional<std::string>& conference_json,
                                                   const std::optional<std::string>& conference_action) {
  // Tested before the JSON, so a pending removal hides a meeting that is still stored.
  if (conference_action && *conference_action == "disable") return std::nullopt;
  nlohmann::json data;
  if (conference_json) data = json_input::parse_or_discarded(*conference_json);
  // Absent, unparsable or non-object JSON leaves root null, and each lookup below then finds
  // nothing; the action alone can still produce a result.
  const nlohmann::json* root = data.is_object() ? &data : nullptr;

  std::optional<std::string> candidate;
  // Set once the first video entry has a text uri, even if that link is later refused. hangoutLink
  // is therefore a fallback for a missing uri, not for a link on another host.
  bool video_decided = false;
  if (const auto* points = member(root, "entryPoints"); points != nullptr && points->is_array()) {
    for (const auto& point : *points) {
      if (!point.is_object() || !is_text(member(&point, "entryPointType"), "video")) continue;
      if (const auto* uri = member(&point, "uri"); uri != nullptr && uri->is_string()) {
        candidate = uri->get<std::string>();
        video_decided = true;
      }
      // Stops at the first video entry whether or not it had a usable uri; later ones are not
      // consulted.
      break;
    }
  }
  if (!video_decided) {
    if (const auto* link = member(root, "hangoutLink"); link != nullptr && link->is_string())
      candidate = link->get<std::string>();
  }
  std::optional<std::string> video_url;
  if (candidate && is_meet_link(*candidate)) video_url = candidate;

  std::optional<std::string> status_text;
  if (const auto* code = member(member(member(root, "createRequest"), "status"), "statusCode");
      code != nullptr && code->is_string())
    status_text = code->get<std::string>();
  const bool meet = is_text(member(member(member(root, "conferenceSolution"), "key"), "type"), "hangoutsMeet") ||
                    is_text(member(member(member(root, "createRequest"), "conferenceSolutionKey"), "type"), "hangoutsMeet");
  const bool enable = conference_action && *conference_action == "enable";
  const bool poll = conference_action && *conference_action == "poll";
  if (!meet && !video_url && !enable && !poll) return std::nullopt;
  EventConference out;
  out.video_url = video_url;
  // A local enable outranks a status code already stored.
  out.status = enable ? "pending" : status_text.value_or("success");
  return out;
}

std::string_view default_reminder_method() { return "popup"; }

// Tries the record form first and, at the first element that does not fit, starts again with bare
// integers. [[600,"email"],[300]] gives 600 by email and 300 by popup; [600,300] fails the first
// pass and gives two popup entries. An empty array is a valid empty list, unlike none.
std::optional<std::vector<ReminderOverride>> try_parse_reminder_overrides(std::string_view text) {
  auto parsed = json_input::parse_unique_keys(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<ReminderOverride> entries;
  bool objects = true;
  for (const auto& element : *parsed) {
    ReminderOverride entry{0, std::string(default_reminder_method())};
    if (element.is_object()) {
      auto seconds = element.find("seconds");
      if (seconds == element.end() || !read_integer(*seconds, entry.seconds)) {
        objects = false;
        break;
      }
      // A missing method keeps the default, but one that is present and not a string fails the
      // record form.
      if (auto method = element.find("method"); method != element.end()) {
        if (!method->is_string()) {
          objects = false;
          break;
        }
        entry.method = method->get<std::string>();
      }
    } else if (element.is_array() && (element.size() == 1 || element.size() == 2)) {
      // A record may also be written positionally: [seconds] or [seconds, method].
      if (!read_integer(element[0], entry.seconds) || (element.size() == 2 && !element[1].is_string())) {
        objects = false;
        break;
      }
      if (element.size() == 2) entry.method = element[1].get<std::string>();
    } else {
      objects = false;
      break;
    }
    entries.push_back(std::move(entry));
  }
  if (objects) return entries;
  // Records read before the mismatch are dropped so that the second pass does not add to them.
  entries.clear();
  for (const auto& element : *parsed) {
    ReminderOverride entry{0, std::string(default_reminder_method())};
    if (!read_integer(element, entry.seconds)) return std::nullopt;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Text that cannot be read and an empty list both come out empty; a caller that must tell them
// apart needs try_parse_reminder_overrides.
std::vector<std::int64_t> parse_alarms_json(std::string_view text) {
  std::vector<std::int64_t> out;
  if (auto entries = try_parse_reminder_overrides(text))
    for (const auto& entry : *entries) out.push_back(entry.seconds);
  return out;
}

}  // namespace brimlet::calendar::models
