// Todos written as VTODO text, with what the stored text carries over, and their VALARM blocks kept and moved.
#include <gtest/gtest.h>

#include "caldav/ical/todo_reader.h"
#include "caldav/ical/todo_valarm_blocks.h"
#include "caldav/ical/vtodo_writer.h"
#include "unit/caldav/unstamped_text.h"

namespace brimlet::caldav::ical {
namespace {

TodoFields base_todo() {
  TodoFields t;
  t.uid = "t1";
  t.summary = "Pay, rent";
  t.status = "needs-action";
  return t;
}

TEST(VtodoWriter, ExactFormWithCarriedLinesPercentageAndAlarms) {
  TodoFields t = base_todo();
  t.due = "2024-01-15";
  t.rrule = "FREQ=MONTHLY";
  t.priority = 15;
  t.valarm_blocks = std::vector<std::string>{"BEGIN:VALARM\r\nTRIGGER;VALUE=DATE-TIME:20240115T090000Z\r\nEND:VALARM"};
  t.stored_ical =
      "BEGIN:VCALENDAR\nBEGIN:VTODO\nUID:t1\nX-FOO:5\nLAST-MODIFIED:20200101T000000Z\nCATEGORIES:Work\n"
      "SEQUENCE:3\nPERCENT-COMPLETE:40\nX-LONG:" + std::string(120, 'x') +
      "\nBEGIN:VALARM\nX-INNER:1\nEND:VALARM\nEND:VTODO\nEND:VCALENDAR\n";
  EXPECT_EQ(test::unstamped(to_ical_vtodo(t)),
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Brimlet//Desktop//EN\r\nCALSCALE:GREGORIAN\r\n"
            "BEGIN:VTODO\r\nDTSTART;VALUE=DATE:20240115\r\nDUE;VALUE=DATE:20240115\r\nPRIORITY:10\r\n"
            "RRULE:FREQ=MONTHLY\r\n"
            "STATUS:NEEDS-ACTION\r\nSUMMARY:Pay\\, rent\r\nUID:t1\r\n"
            "X-FOO:5\r\nCATEGORIES:Work\r\nSEQUENCE:3\r\nX-LONG:" + std::string(68, 'x') + "\r\n " +
                std::string(52, 'x') + "\r\nPERCENT-COMPLETE:40\r\n"
            "BEGIN:VALARM\r\nTRIGGER;VALUE=DATE-TIME:20240115T090000Z\r\nEND:VALARM\r\n"
            "END:VTODO\r\nEND:VCALENDAR\r\n");
}

// Another client reads the due as the moment the user gave: an offset is applied (not cut off into a wall time),
// a date stays a date, a wall time stays floating.
TEST(VtodoWriter, DueAndStartAreWrittenAsTheMomentTheyName) {
  struct Case {
    std::string due, start, want_due, want_start;
  } cases[] = {
      {"2027-01-05T10:00:00+09:00", "2027-01-04T23:30:00-05:30", "DUE:20270105T010000Z\r\n",
       "DTSTART:20270105T050000Z\r\n"},
      {"2027-01-05T10:00:00.750Z", "2027-01-05T00:00:00+14:00", "DUE:20270105T100000Z\r\n",
       "DTSTART:20270104T100000Z\r\n"},
      {"0001-01-01T09:00:00+09:00", "9999-12-31T23:59:59Z", "DUE:00010101T000000Z\r\n", "DTSTART:99991231T235959Z\r\n"},
      {"2027-01-05", "2027-01-01", "DUE;VALUE=DATE:20270105\r\n", "DTSTART;VALUE=DATE:20270101\r\n"},
      {"2027-01-05T10:00:00", "2027-01-05T09:00:00", "DUE:20270105T100000\r\n", "DTSTART:20270105T090000\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.due);
    TodoFields t = base_todo();
    t.due = c.due;
    t.start = c.start;
    const std::string text = to_ical_vtodo(t);
    EXPECT_NE(text.find(c.want_due), std::string::npos) << text;
    EXPECT_NE(text.find(c.want_start), std::string::npos) << text;
  }
}

TEST(VtodoWriter, PercentageCompletionAndStoredTextsThatGiveNothing) {
  struct Case {
    const char* why;
    std::string status;
    std::optional<std::string> stored, completed_at;
    std::vector<std::string> present, absent;
  };
  const std::string with40 = "BEGIN:VTODO\r\nPERCENT-COMPLETE:40\r\nX-A:1\r\nEND:VTODO\r\n";
  const Case cases[] = {
      {"kept while open", "NEEDS-ACTION", with40, {}, {"PERCENT-COMPLETE:40\r\n", "X-A:1\r\n"}, {}},
      {"done makes it 100", "COMPLETED", with40, "2024-01-15T18:00:00+09:00",
       {"PERCENT-COMPLETE:100\r\n", "COMPLETED:20240115T090000Z\r\n"}, {"PERCENT-COMPLETE:40"}},
      {"reopened loses 100", "NEEDS-ACTION", "BEGIN:VTODO\r\nPERCENT-COMPLETE:100\r\nEND:VTODO\r\n", {}, {},
       {"PERCENT-COMPLETE"}},
      {"done without a stored one", "COMPLETED", {}, "2024-01-15T09:00:00Z", {"COMPLETED:"}, {"PERCENT-COMPLETE"}},
      {"completion time not written while open", "NEEDS-ACTION", {}, "2024-01-15T09:00:00Z", {}, {"COMPLETED:"}},
      {"unreadable completion time", "COMPLETED", {}, "yesterday", {}, {"COMPLETED:"}},
      {"an override contributes nothing", "NEEDS-ACTION",
       "BEGIN:VTODO\r\nRECURRENCE-ID:20240101\r\nX-A:1\r\nEND:VTODO\r\n", {}, {}, {"X-A"}},
      {"a VTODO that never ends contributes nothing", "NEEDS-ACTION", "BEGIN:VTODO\r\nX-A:1\r\n", {}, {}, {"X-A"}},
      {"END:VCALENDAR ends it too", "NEEDS-ACTION", "BEGIN:VTODO\r\nX-A:1\r\nEND:VCALENDAR\r\n", {}, {"X-A:1\r\n"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TodoFields t = base_todo();
    t.status = c.status;
    t.stored_ical = c.stored;
    t.completed_at = c.completed_at;
    const std::string text = to_ical_vtodo(t);
    for (const auto& s : c.present) EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
    for (const auto& s : c.absent) EXPECT_EQ(text.find(s), std::string::npos) << s << "\n" << text;
  }
  TodoFields low = base_todo();
  low.priority = -3;
  EXPECT_NE(to_ical_vtodo(low).find("PRIORITY:0\r\n"), std::string::npos);
}

// An edit that leaves a date as it was writes the stored line as it stands: a due the row cannot hold (past 9999 in
// UTC), a zoned one, a date-time with its VALUE. A changed date is written from the edit's value.
TEST(VtodoWriter, ADateTheEditLeavesKeepsItsStoredLine) {
  const std::string stored =
      "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:t1\r\nDUE;TZID=America/New_York:99991231T233000\r\n"
      "DTSTART;VALUE=DATE-TIME:20240110T080000Z\r\nSUMMARY:Old\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
  struct Case {
    const char* why;
    bool keep_due, keep_start;
    std::optional<std::string> due, start;
    std::vector<std::string> present, absent;
  };
  const Case cases[] = {
      {"both kept", true, true, std::nullopt, "2024-01-10T08:00:00Z",
       {"DUE;TZID=America/New_York:99991231T233000\r\n", "DTSTART;VALUE=DATE-TIME:20240110T080000Z\r\n"},
       {"DTSTART:2024", "DUE:"}},
      {"due changed", false, true, "2024-02-01", "2024-01-10T08:00:00Z",
       {"DUE;VALUE=DATE:20240201\r\n", "DTSTART;VALUE=DATE-TIME:20240110T080000Z\r\n"}, {"99991231"}},
      {"due removed", false, true, std::nullopt, "2024-01-10T08:00:00Z", {}, {"DUE"}},
      {"start changed", true, false, std::nullopt, "2024-01-11T08:00:00Z",
       {"DUE;TZID=America/New_York:99991231T233000\r\n", "DTSTART:20240111T080000Z\r\n"}, {"20240110"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TodoFields t = base_todo();
    t.summary = "New";
    t.due = c.due;
    t.start = c.start;
    t.stored_ical = stored;
    t.keep_stored_due = c.keep_due;
    t.keep_stored_start = c.keep_start;
    const std::string text = to_ical_vtodo(t);
    for (const auto& s : c.present) EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
    for (const auto& s : c.absent) EXPECT_EQ(text.find(s), std::string::npos) << s << "\n" << text;
    EXPECT_NE(text.find("SUMMARY:New\r\n"), std::string::npos) << text;
    // The zone the kept line names travels with it.
    if (c.keep_due) {
      EXPECT_NE(text.find("TZID:America/New_York"), std::string::npos) << text;
    }
  }
  // Without a stored line to keep, the value is written as before.
  TodoFields fresh = base_todo();
  fresh.due = "2024-01-15";
  fresh.keep_stored_due = true;
  EXPECT_NE(to_ical_vtodo(fresh).find("DUE;VALUE=DATE:20240115\r\n"), std::string::npos);
}

TEST(TodoValarmCarry, CarriedFromEveryVtodoOnly) {
  const std::string stored =
      "BEGIN:VEVENT\r\nBEGIN:VALARM\r\nTRIGGER:-PT1M\r\nEND:VALARM\r\nEND:VEVENT\r\n"
      "BEGIN:VTODO\r\nbegin:valarm\r\nTRIGGER;VALUE=DATE-TIME:20240115T090000Z \r\nDESCRIPTION:long\r\n er\r\n"
      "end:valarm\r\nBEGIN:VALARM\r\nTRIGGER:-PT5M\r\nEND:VTODO\r\n"
      "BEGIN:VTODO\r\nRECURRENCE-ID:20240201\r\nBEGIN:VALARM\r\nTRIGGER:-PT9M\r\nEND:VALARM\r\nEND:VTODO\r\n";
  EXPECT_EQ(extract_todo_valarm_blocks(stored),
            (std::vector<std::string>{
                "BEGIN:VALARM\r\nTRIGGER;VALUE=DATE-TIME:20240115T090000Z\r\nDESCRIPTION:longer\r\nEND:VALARM\r\n",
                "BEGIN:VALARM\r\nTRIGGER:-PT9M\r\nEND:VALARM\r\n"}));
}

TEST(TodoValarmCarry, OnlyAbsoluteUtcTriggersMove) {
  using namespace std::chrono;
  const nanoseconds day = hours{24};
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"TRIGGER;VALUE=DATE-TIME:20240115T090000Z\r\n", "TRIGGER;VALUE=DATE-TIME:20240116T090000Z\r\n"},
      {"TRIGGER;X-FOO=1;VALUE=DATE-TIME:20240115T090000Z\r\n", "TRIGGER;VALUE=DATE-TIME:20240116T090000Z\r\n"},
      {"TRIGGER:20240115T090000Z\n", "TRIGGER;VALUE=DATE-TIME:20240116T090000Z\n"},
      {"TRIGGER;VALUE=DATE-TIME:20240115T090000\r\n", "TRIGGER;VALUE=DATE-TIME:20240115T090000\r\n"},
      {"TRIGGER;TZID=Asia/Seoul;VALUE=DATE-TIME:20240115T090000Z\r\n",
       "TRIGGER;TZID=Asia/Seoul;VALUE=DATE-TIME:20240115T090000Z\r\n"},
      {"TRIGGER:-PT15M\r\n", "TRIGGER:-PT15M\r\n"},
      {"ACTION:DISPLAY\r\nTRIGGER;VALUE=DATE-TIME:20240115T090000Z",
       "ACTION:DISPLAY\r\nTRIGGER;VALUE=DATE-TIME:20240116T090000Z"},  // the last line keeps having no end
      {"TRIGGER;VALUE=DATE-TIME:99991231T090000Z\r\n", "TRIGGER;VALUE=DATE-TIME:99991231T090000Z\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(shift_todo_valarm_absolute_triggers({c.in}, day), std::vector<std::string>{c.out});
  }
}

// What the writer puts out, the reader gives back: the pull must store a todo as it was pushed.
TEST(VtodoReader, ReadsBackWhatTheWriterWrote) {
  TodoFields t = base_todo();
  t.due = "2024-01-15T17:30:00";
  t.start = "2024-01-10";
  t.location = "Home; desk";
  t.priority = 3;
  t.status = "completed";
  t.completed_at = "2024-01-14T08:00:00+00:00";
  t.description = "line one\nline, two";
  t.rrule = "FREQ=WEEKLY;COUNT=3";
  t.exdate = "20240117T173000";
  auto read = parse_vtodos(to_ical_vtodo(t));
  ASSERT_EQ(read.size(), 1u);
  ParsedTodo want;
  want.uid = "t1";
  want.summary = "Pay, rent";
  want.description = "line one\nline, two";
  want.location = "Home; desk";
  want.due = "2024-01-15T17:30:00";
  want.start_date = "2024-01-10";
  want.rrule = "FREQ=WEEKLY;COUNT=3";
  want.exdate = "20240117T173000";
  want.status = "COMPLETED";
  want.completed = "2024-01-14T08:00:00Z";
  want.priority = 3;
  EXPECT_EQ(read.front(), want);
}

TEST(VtodoReader, TimesUidsOverridesAndRefusedTexts) {
  const auto cal = [](const std::string& body) { return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + body + "END:VCALENDAR\r\n"; };
  // A zoned due keeps its moment as an instant, whatever zone the machine runs in.
  auto zoned = parse_vtodos(cal("BEGIN:VTODO\r\nUID:z\r\nDUE;TZID=Asia/Seoul:20240115T090000\r\n"
                                "DTSTART;TZID=No/Such_Zone:20240114T090000\r\nPRIORITY:x\r\nEND:VTODO\r\n"));
  ASSERT_EQ(zoned.size(), 1u);
  EXPECT_EQ(zoned[0].due, "2024-01-15T00:00:00Z");
  EXPECT_EQ(zoned[0].start_date, "2024-01-14T09:00:00");  // unknown zone: the wall time as written
  EXPECT_EQ(zoned[0].priority, 0);
  EXPECT_FALSE(zoned[0].status);

  // One record per UID, the master winning over an override that came first; a todo without UID gets one.
  auto many = parse_vtodos(cal("BEGIN:VTODO\r\nUID:r\r\nRECURRENCE-ID:20240108\r\nSUMMARY:override\r\nEND:VTODO\r\n"
                               "BEGIN:VEVENT\r\nUID:e\r\nDTSTART:20240101\r\nEND:VEVENT\r\n"
                               "BEGIN:VTODO\r\nUID:r\r\nSUMMARY:master\r\nRRULE:FREQ=WEEKLY\r\nEND:VTODO\r\n"
                               "BEGIN:VTODO\r\nSUMMARY:no uid\r\nEND:VTODO\r\n"));
  ASSERT_EQ(many.size(), 2u);
  EXPECT_EQ(many[0].uid, "r");
  EXPECT_EQ(many[0].summary, "master");
  EXPECT_EQ(many[1].uid.size(), 36u);
  EXPECT_EQ(many[1].uid[14], '4');

  EXPECT_TRUE(parse_vtodos("BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:open\r\n").empty());
  EXPECT_TRUE(parse_vtodos("not a calendar").empty());
}

// A DUE, DTSTART or COMPLETED written that does not read makes the resource one the pull cannot take, by the rule of
// an event's start; the plain reading still holds the to-do without that time. An absent one, an unknown or empty
// zone and a time past what the store holds read.
TEST(VtodoReader, ATimeThatDoesNotReadIsCounted) {
  const std::pair<const char*, bool> cases[] = {
      {":2027022", false},
      {":20270220T09", false},
      {":20270220T090000ZZ", false},
      {":", false},
      {":20271320", false},
      {";VALUE=DATE:20270220T090000", false},
      {";TZID=Asia/Seoul:2027-02-20T09:00:00", false},
      {":20270220", true},
      {":20270220T090000Z", true},
      {";TZID=Mars/Olympus:20270220T090000", true},
      {";TZID=:20270220T090000", true},
      {";TZID=America/New_York:99991231T233000", true},
  };
  using Field = std::optional<std::string> ParsedTodo::*;
  const std::pair<const char*, Field> fields[] = {
      {"DUE", &ParsedTodo::due}, {"DTSTART", &ParsedTodo::start_date}, {"COMPLETED", &ParsedTodo::completed}};
  for (const auto& [name, field] : fields) {
    for (const auto& [value, readable] : cases) {
      SCOPED_TRACE(std::string(name) + value);
      const std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nUID:t\r\nSUMMARY:Pay\r\n" +
                               std::string(name) + value + "\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
      const auto reading = read_resource_todos(text);
      EXPECT_EQ(reading.unreadable, readable ? 0u : 1u);
      EXPECT_EQ(reading.todos, parse_vtodos(text));
      ASSERT_EQ(reading.todos.size(), 1u);
      if (!readable) {
        EXPECT_FALSE(reading.todos[0].*field);
      }
    }
  }
  // One to-do of two that does not read is enough; none written is none unreadable.
  EXPECT_EQ(read_resource_todos("BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:a\r\nDUE:20270220\r\nEND:VTODO\r\n"
                                "BEGIN:VTODO\r\nUID:b\r\nCOMPLETED:2027\r\nEND:VTODO\r\nEND:VCALENDAR\r\n")
                .unreadable,
            1u);
  EXPECT_EQ(read_resource_todos("BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:a\r\nEND:VTODO\r\nEND:VCALENDAR\r\n").unreadable,
            0u);
}

}  // namespace
}  // namespace brimlet::caldav::ical
