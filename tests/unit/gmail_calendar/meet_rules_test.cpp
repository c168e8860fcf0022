// Who organises a Google event, as the Meet checks decide it.
#include <gtest/gtest.h>

#include "calendar/google_sync/meet.h"

namespace brimlet::calendar::google_sync {
namespace {

// Blanks are removed both before and after the prefix, as the fourth row needs. What ends up empty
// becomes no address at all, so callers need not test for an empty string. "mail:" is not the
// prefix and stays.
TEST(MeetOrganizer, TheAddressLosesBlanksAndALeadingMailtoInAnyCase) {
  struct Case {
    std::optional<std::string> organizer, address;
  };
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt},
      {"   ", std::nullopt},
      {"mailto:", std::nullopt},
      {" MAILTO:  a@example.org \t", "a@example.org"},
      {"MailTo:b@example.org", "b@example.org"},
      {"c@example.org  ", "c@example.org"},
      {"mail:d@example.org", "mail:d@example.org"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(organizer_address(c.organizer), c.address) << c.organizer.value_or("<none>");
  }
}

// The account is trimmed before it is compared, but the calendar id is not. A missing organiser is
// never known, even when account and calendar id are the same address.
TEST(MeetOrganizer, TheAccountOrTheCalendarIdOrganisesIgnoringCase) {
  struct Case {
    std::optional<std::string> organizer;
    const char *account, *calendar;
    bool known;
  };
  const std::vector<Case> cases{
      {"mailto:Me@Example.org", " me@example.org ", "cal@group.example", true},
      {"CAL@Group.Example", "me@example.org", "cal@group.example", true},
      {"other@example.org", "me@example.org", "cal@group.example", false},
      {std::nullopt, "me@example.org", "me@example.org", false},
      // The calendar id is compared as it stands, not trimmed.
      {"cal@group.example", "me@example.org", " cal@group.example", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(known_meet_organizer(c.organizer, c.account, c.calendar), c.known) << c.organizer.value_or("<none>");
  }
}

}  // namespace
}  // namespace brimlet::calendar::google_sync
