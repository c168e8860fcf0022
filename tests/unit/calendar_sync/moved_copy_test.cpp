// Which copy an edit follows when its resource is gone from its address: only its own base or a text of ours, under
// a calendar the user syncs, never another client's copy of the same UID.
#include <gtest/gtest.h>

#include "calendar/sync/moved_resource.h"

namespace brimlet::calendar::sync {
namespace {

using caldav::client::DavResource;

std::string event_with(std::string_view uid, std::string_view summary) {
  return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:" + std::string(uid) + "\r\nSUMMARY:" + std::string(summary) +
         "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

TEST(MovedCopyTest, OnlyTheEditsBaseOrATextOfOursIsFollowed) {
  const std::string base_url = "https://dav.test";
  const std::vector<std::pair<std::string, std::string>> synced{{"to", "https://dav.test/home/to/"}};
  const std::vector<std::string> unanswered{event_with("u", "sent, unanswered")};
  const std::string old_href = "/home/from/u.ics";
  const struct {
    const char* name;
    DavResource found;
    std::optional<std::string> expected;  // the calendar followed into
  } cases[] = {
      {"the base version, moved", {"/home/to/u.ics", "\"b\"", event_with("u", "base")}, "to"},
      {"a text of ours whose answer never came", {"/home/to/x.ics", "\"n\"", event_with("u", "sent, unanswered")}, "to"},
      {"another client's version", {"/home/to/u.ics", "\"t\"", event_with("u", "theirs")}, std::nullopt},
      {"another UID", {"/home/to/v.ics", "\"b\"", event_with("v", "base")}, std::nullopt},
      {"a calendar the user does not sync", {"/home/other/u.ics", "\"b\"", event_with("u", "base")}, std::nullopt},
      {"below a synced calendar, not in it", {"/home/to/deeper/u.ics", "\"b\"", event_with("u", "base")}, std::nullopt},
      {"still at the old address", {old_href, "\"b\"", event_with("u", "base")}, std::nullopt},
      {"without an ETag", {"/home/to/u.ics", std::nullopt, event_with("u", "base")}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chosen = moved_copy_to_follow({c.found}, "u", old_href, std::string("\"b\""), unanswered, synced, base_url);
    ASSERT_EQ(chosen.has_value(), c.expected.has_value());
    if (chosen) {
      EXPECT_EQ(chosen->calendar_id, *c.expected);
      EXPECT_EQ(chosen->resource, c.found);
    }
  }
}

}  // namespace
}  // namespace brimlet::calendar::sync
