// The rule grammar against RECUR values: the valid rows are RFC 5545's and RFC 7529's own examples and forms their
// ABNF allows; the invalid rows break one production each (a number with letters after it, a line break, a value
// out of its range, a repeated or unknown part).
#include "calendar/recurrence/rule_grammar.h"

#include <gtest/gtest.h>

#include <string>

namespace brimlet::calendar::recurrence {
namespace {

struct Row {
  std::string rule;
  bool taken;
};

const Row kRows[] = {
    // RFC 5545 section 3.8.5.3's examples.
    {"FREQ=DAILY;COUNT=10", true},
    {"FREQ=DAILY;UNTIL=19971224T000000Z", true},
    {"FREQ=DAILY;INTERVAL=10;COUNT=5", true},
    {"FREQ=YEARLY;UNTIL=20000131T140000Z;BYMONTH=1;BYDAY=SU,MO,TU,WE,TH,FR,SA", true},
    {"FREQ=WEEKLY;UNTIL=19971007T000000Z;WKST=SU;BYDAY=TU,TH", true},
    {"FREQ=MONTHLY;COUNT=10;BYDAY=1FR", true},
    {"FREQ=MONTHLY;INTERVAL=2;COUNT=10;BYDAY=1SU,-1SU", true},
    {"FREQ=MONTHLY;COUNT=6;BYDAY=-2MO", true},
    {"FREQ=MONTHLY;BYMONTHDAY=-3", true},
    {"FREQ=YEARLY;INTERVAL=3;COUNT=10;BYYEARDAY=1,100,200", true},
    {"FREQ=YEARLY;BYDAY=20MO", true},
    {"FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO", true},
    {"FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-2", true},
    {"FREQ=HOURLY;INTERVAL=3;UNTIL=19970902T170000Z", true},
    {"FREQ=MINUTELY;INTERVAL=20;BYHOUR=9,10,11,12,13,14,15,16", true},
    {"FREQ=YEARLY;BYMONTH=1;BYDAY=SU;BYHOUR=8,9;BYMINUTE=30;INTERVAL=2", true},
    {"FREQ=MONTHLY;BYMONTHDAY=15,30;COUNT=5", true},
    // Forms the ABNF allows beside them.
    {"FREQ=DAILY;UNTIL=20250301", true},  // DATE
    {"FREQ=DAILY;UNTIL=20250301T090000", true},  // floating DATE-TIME
    {"FREQ=DAILY;UNTIL=20240229", true},  // a leap day
    {"FREQ=SECONDLY;BYSECOND=60", true},  // a leap second
    {"FREQ=YEARLY;BYYEARDAY=+366;BYSETPOS=+1", true},
    {"FREQ=MONTHLY;BYDAY=+53MO", true},
    {"freq=weekly;byday=mo,we;wkst=su", true},  // names and keywords in any case
    {"COUNT=2;FREQ=DAILY", true},  // parts in any order
    // RFC 7529's calendar scales.
    {"RSCALE=GREGORIAN;FREQ=YEARLY;COUNT=3", true},
    {"RSCALE=GREGORIAN;FREQ=YEARLY;SKIP=FORWARD", true},
    {"RSCALE=CHINESE;FREQ=YEARLY", true},
    {"RSCALE=HEBREW;FREQ=YEARLY;BYMONTH=5L;BYMONTHDAY=8;SKIP=FORWARD", true},
    {"RSCALE=ETHIOPIC;FREQ=MONTHLY;BYMONTH=13", true},
    {"rscale=gregorian;freq=monthly;skip=omit", true},

    // Numbers: whole digits, in range.
    {"FREQ=DAILY;COUNT=2abc", false},
    {"FREQ=DAILY;INTERVAL=2x", false},
    {"FREQ=DAILY;COUNT=0", false},
    {"FREQ=DAILY;INTERVAL=0", false},
    {"FREQ=DAILY;COUNT=-2", false},
    {"FREQ=DAILY;COUNT= 2", false},
    {"FREQ=DAILY;BYSECOND=61", false},
    {"FREQ=DAILY;BYMINUTE=60", false},
    {"FREQ=DAILY;BYHOUR=24", false},
    {"FREQ=DAILY;BYHOUR=009", false},  // at most two digits
    {"FREQ=DAILY;BYHOUR=-1", false},   // no sign
    {"FREQ=MONTHLY;BYMONTHDAY=0", false},
    {"FREQ=MONTHLY;BYMONTHDAY=32", false},
    {"FREQ=MONTHLY;BYMONTHDAY=-32", false},
    {"FREQ=YEARLY;BYYEARDAY=367", false},
    {"FREQ=YEARLY;BYWEEKNO=54", false},
    {"FREQ=YEARLY;BYMONTH=0", false},
    {"FREQ=YEARLY;BYMONTH=13", false},  // only in a calendar scale that has one
    {"FREQ=MONTHLY;BYDAY=MO;BYSETPOS=0", false},
    {"FREQ=MONTHLY;BYDAY=MO;BYSETPOS=367", false},
    // Weekdays.
    {"FREQ=MONTHLY;BYDAY=54MO", false},
    {"FREQ=MONTHLY;BYDAY=0MO", false},
    {"FREQ=MONTHLY;BYDAY=+MO", false},
    {"FREQ=WEEKLY;BYDAY=XX", false},
    {"FREQ=WEEKLY;BYDAY=MONDAY", false},
    {"FREQ=WEEKLY;WKST=1MO", false},
    // UNTIL: a DATE or DATE-TIME that exists.
    {"FREQ=DAILY;UNTIL=2025-03-01", false},
    {"FREQ=DAILY;UNTIL=20250230", false},
    {"FREQ=DAILY;UNTIL=20230229", false},
    {"FREQ=DAILY;UNTIL=20251301", false},
    {"FREQ=DAILY;UNTIL=20250301T2400Z", false},
    {"FREQ=DAILY;UNTIL=20250301T240000Z", false},
    {"FREQ=DAILY;UNTIL=20250301T000000+0900", false},
    {"FREQ=DAILY;UNTIL=20250301X", false},
    // Parts: FREQ once, the others at most once, not UNTIL with COUNT, no empty or unknown part.
    {"", false},
    {"COUNT=3", false},
    {"FREQ=SOMETIMES", false},
    {"FREQ=DAILY;FREQ=WEEKLY", false},
    {"FREQ=DAILY;COUNT=2;COUNT=3", false},
    {"FREQ=DAILY;count=2;COUNT=3", false},
    {"FREQ=DAILY;COUNT=2;UNTIL=20250301", false},
    {"FREQ=DAILY;", false},
    {";FREQ=DAILY", false},
    {"FREQ=DAILY;;COUNT=2", false},
    {"FREQ=DAILY;COUNT=", false},
    {"FREQ=DAILY;=2", false},
    {"FREQ=DAILY;COUNT", false},
    {"FREQ=WEEKLY;BYDAY=MO,", false},
    {"FREQ=WEEKLY;BYDAY=MO,,TU", false},
    {"FREQ=DAILY;X-NAME=1", false},
    {" FREQ=DAILY", false},
    // No control character anywhere: a line break would start another property on the server.
    {"FREQ=DAILY;COUNT=2\r\nATTENDEE:mailto:x@example.com", false},
    {"FREQ=DAILY\n", false},
    {"FREQ=DAILY;COUNT=2\t", false},
    {std::string("FREQ=DAILY\0;COUNT=2", 19), false},
    {"FREQ=DAILY;COUNT=2\x7f", false},
    {"FREQ=DAILY;BYDAY=MO\xc2\xa0", false},
    // RFC 7529: SKIP and a leap month only with RSCALE; SKIP's three keywords.
    {"FREQ=YEARLY;SKIP=FORWARD", false},
    {"FREQ=YEARLY;BYMONTH=5L", false},
    {"RSCALE=GREGORIAN;FREQ=YEARLY;SKIP=LATER", false},
    {"RSCALE=;FREQ=YEARLY", false},
    {"RSCALE=GREG ORIAN;FREQ=YEARLY", false},
    {"RSCALE=HEBREW;FREQ=YEARLY;BYMONTH=5LL", false},
};

TEST(RuleGrammar, TakesTheRfcsFormsAndRefusesWhatBreaksAProduction) {
  for (const auto& row : kRows) {
    SCOPED_TRACE("'" + row.rule + "'");
    EXPECT_EQ(rule_in_grammar(row.rule), row.taken);
  }
}

}  // namespace
}  // namespace brimlet::calendar::recurrence
