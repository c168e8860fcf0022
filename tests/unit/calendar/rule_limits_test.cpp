// RFC 5545 3.3.10's limits beyond the grammar: the taken rows are examples of 3.8.5.3 (and their parts in other
// frequencies the RFC's table allows), each refused row breaks one limit; and UNTIL against the three start forms.
#include "calendar/recurrence/rule_limits.h"

#include <gtest/gtest.h>

#include <string>

#include "calendar/recurrence/expander.h"

namespace brimlet::calendar::recurrence {
namespace {

TEST(RuleLimits, TakesTheRfcsExamplesAndRefusesEachForbiddenCombination) {
  const struct {
    const char* rule;
    bool taken;
  } rows[] = {
      {"FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO", true},
      {"FREQ=YEARLY;BYDAY=20MO", true},
      {"FREQ=YEARLY;BYYEARDAY=1,100,200", true},
      {"FREQ=YEARLY;BYMONTH=3;BYDAY=TH", true},
      {"FREQ=MONTHLY;BYDAY=-2MO", true},
      {"FREQ=MONTHLY;BYMONTHDAY=-3", true},
      {"FREQ=MONTHLY;BYDAY=FR;BYMONTHDAY=13", true},
      {"FREQ=MONTHLY;BYDAY=TU,WE,TH;BYSETPOS=3;COUNT=3", true},
      {"FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-2", true},
      {"FREQ=WEEKLY;INTERVAL=2;WKST=SU;BYDAY=TU,TH", true},
      {"FREQ=WEEKLY;BYDAY=MO,WE,FR,SU;BYSETPOS=3", true},
      {"FREQ=DAILY;BYMONTH=1;BYMONTHDAY=5", true},
      {"FREQ=HOURLY;BYYEARDAY=1", true},
      {"FREQ=YEARLY;BYHOUR=9;BYSETPOS=1", true},
      // BYWEEKNO only in a yearly rule.
      {"FREQ=DAILY;BYWEEKNO=10", false},
      {"FREQ=MONTHLY;BYWEEKNO=10", false},
      {"freq=weekly;byweekno=10", false},
      // BYMONTHDAY not in a weekly rule; BYYEARDAY not in a daily, weekly or monthly one.
      {"FREQ=WEEKLY;BYMONTHDAY=1", false},
      {"FREQ=MONTHLY;BYYEARDAY=100", false},
      {"FREQ=WEEKLY;BYYEARDAY=100", false},
      {"FREQ=DAILY;BYYEARDAY=100", false},
      // An ordinal only in a monthly or yearly rule, and not beside BYWEEKNO.
      {"FREQ=WEEKLY;BYDAY=1MO", false},
      {"FREQ=DAILY;BYDAY=MO,-1FR", false},
      {"FREQ=YEARLY;BYWEEKNO=20;BYDAY=1MO", false},
      // BYSETPOS only beside another BY part.
      {"FREQ=MONTHLY;BYSETPOS=1", false},
      {"FREQ=YEARLY;COUNT=3;BYSETPOS=-1", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rule);
    EXPECT_EQ(!why_not_expanded(row.rule), row.taken);
    // The expander takes none of a refused rule's occurrences, whoever wrote it.
    EXPECT_EQ(parse_set(std::string("DTSTART:20270310T090000Z\nRRULE:") + row.rule).has_value(), row.taken);
  }
}

TEST(RuleLimits, UntilHasTheStartsForm) {
  const struct {
    const char* rule;
    bool date, floating, fixed;
  } rows[] = {
      {"FREQ=DAILY;COUNT=3", true, true, true},
      {"FREQ=DAILY;UNTIL=20270320", true, false, false},
      {"FREQ=DAILY;UNTIL=20270320T090000", false, true, false},
      {"FREQ=DAILY;UNTIL=20270320T090000Z", false, true, true},
      {"FREQ=DAILY;until=20270320t090000z", false, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rule);
    EXPECT_EQ(until_fits_start(row.rule, StartForm::date), row.date);
    EXPECT_EQ(until_fits_start(row.rule, StartForm::floating), row.floating);
    EXPECT_EQ(until_fits_start(row.rule, StartForm::fixed), row.fixed);
  }
}

}  // namespace
}  // namespace brimlet::calendar::recurrence
