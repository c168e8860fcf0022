// What a Google event's edit stores of its recurrence: the request's rule, the stored one, or none, with the
// EXDATE and RDATE lists that go with it, and whether the series' exceptions must go.
#include <gtest/gtest.h>

#include "commands/calendar/update_event_gmail.h"

namespace brimlet::commands::calendar {
namespace {

using brimlet::calendar::models::Event;
using brimlet::calendar::requests::UpdateEventRequest;
using Text = std::optional<std::string>;

constexpr const char* kRule = "FREQ=WEEKLY;BYDAY=MO";
constexpr const char* kNewRule = "FREQ=DAILY;COUNT=5";

TEST(GmailRecurrence, TheRequestsRuleTheStoredOneOrNone) {
  struct Case {
    const char* name;
    std::optional<Text> request_rule;  // outer none: not given; inner none: given as null
    Text stored_rule;
    Text request_exdate;
    Text rule, exdate, rdate;
    bool removed;
  };
  const Text stored_exdate = "20270104T090000Z";
  const Text stored_rdate = "20270120T090000Z";
  const Text asked_exdate = "20270111T090000Z";
  const std::vector<Case> cases{
      {"null on a series clears rule, EXDATE and RDATE", Text(), kRule, asked_exdate, {}, {}, {}, true},
      {"null on a single event keeps its lists", Text(), {}, {}, {}, stored_exdate, stored_rdate, false},
      {"null on a single event takes the request's EXDATE", Text(), {}, asked_exdate, {}, asked_exdate, stored_rdate,
       false},
      {"not given keeps the stored rule", std::nullopt, kRule, {}, kRule, stored_exdate, stored_rdate, false},
      {"not given with an EXDATE list replaces the list", std::nullopt, kRule, asked_exdate, kRule, asked_exdate,
       stored_rdate, false},
      {"a new rule replaces the stored one", Text(kNewRule), kRule, {}, kNewRule, stored_exdate, stored_rdate, false},
      {"a rule on a single event starts a series", Text(kNewRule), {}, asked_exdate, kNewRule, asked_exdate,
       stored_rdate, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateEventRequest request;
    request.rrule = c.request_rule;
    request.exdate = c.request_exdate;
    Event stored;
    stored.rrule = c.stored_rule;
    stored.exdate = stored_exdate;
    stored.rdate = stored_rdate;
    const auto got = resolve_gmail_recurrence(request, stored);
    EXPECT_EQ(got.rrule, c.rule);
    EXPECT_EQ(got.exdate, c.exdate);
    EXPECT_EQ(got.rdate, c.rdate);
    EXPECT_EQ(got.removed, c.removed);
  }
}

}  // namespace
}  // namespace brimlet::commands::calendar
