// Rows of calendars, events and todos as records and as the web UI's JSON.
#include <gtest/gtest.h>

#include "calendar/models_json.h"
#include "calendar/storage/mappers.h"
#include "calendar/tz/zone.h"
#include "calendar_fixture.h"

namespace brimlet::test {
namespace {

namespace storage = calendar::storage;
namespace models = calendar::models;

// Rows are written as plain SQL and read back through the storage mappers, so a test can store
// values and choose projections freely.
class CalendarRecords : public CalendarStoreTest {
 protected:
  // The extra columns and values are appended as raw SQL, so each starts with a comma. The
  // timestamps are constant and the uid is "u-" plus the id, which lets whole JSON texts be
  // written out as expectations.
  void insert_event(const std::string& id, const std::string& extra_columns, const std::string& extra_values) {
    exec(pool, "INSERT INTO events (id, calendar_id, account_id, uid, dtstart, created_at, updated_at" + extra_columns +
                   ") VALUES ('" + id + "', 'cal', 'acc', 'u-" + id +
                   "', '2024-03-25T09:00:00', '2024-01-01T00:00:00+00:00', '2024-01-02T00:00:00+00:00'" +
                   extra_values + ")");
  }
  // Maps the row of a select and returns a copy that outlives the statement. The ASSERT leaves
  // just the lambda, so after a failed mapping the caller still gets a default Event, with the
  // failure already recorded.
  models::Event event(const std::string& select) {
    models::Event out;
    with_row(select, [&](const db::Statement& row) {
      auto mapped = storage::event_from_row(row);
      ASSERT_TRUE(mapped) << mapped.error();
      out = *mapped;
    });
    return out;
  }
};

// The dumps are compared as text, not as parsed objects, because two objects with their keys in a
// different order could compare equal.
TEST_F(CalendarRecords, CalendarJsonKeepsItsKeyOrder) {
  exec(pool, "UPDATE calendars SET color = NULL WHERE id = 'cal'");
  with_row("SELECT * FROM calendars WHERE id = 'cal'", [](const db::Statement& row) {
    auto c = storage::calendar_from_row(row);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(models::to_json(*c).dump(),
              R"({"supports_google_meet":false,"id":"cal","account_id":"acc","name":"Work","color":"","ctag":null,)"
              R"("url":"/dav/cal/","is_visible":true,"is_sync":true,"sync_token":null,"calendar_type":"mixed",)"
              R"("access_level":"owner","timezone":null,"is_default":false,"is_shared":false,"is_shared_owner":false,)"
              R"("owner_email":null,"created_at":"2024-01-01T00:00:00+00:00","updated_at":"2024-01-01T00:00:00+00:00"})");
  });
  // A projection without the meeting column still maps.
  with_row("SELECT id, account_id, name, color, ctag, url, is_visible, is_sync, sync_token, calendar_type, "
           "access_level, timezone, is_default, is_shared, is_shared_owner, owner_email, created_at, updated_at "
           "FROM calendars WHERE id = 'cal'",
           [](const db::Statement& row) {
             auto c = storage::calendar_from_row(row);
             ASSERT_TRUE(c) << c.error();
             // A missing meeting column reads as false, unlike the mandatory event columns tested
             // further down, whose absence is an error.
             EXPECT_FALSE(c->supports_google_meet);
           });
}

TEST_F(CalendarRecords, EventJsonKeepsItsKeyOrder) {
  // The odd values are deliberate: all_day 2 must read as true, a NULL sequence as 0, and the
  // attendee's unknown member "extra" must be dropped while its missing ones appear as null.
  insert_event("e1", ", all_day, sequence, attendees_json, ical_data",
               ", 2, NULL, '[{\"email\":\"b@x.org\",\"extra\":1}]', "
               "'BEGIN:VEVENT\nBEGIN:VALARM\nTRIGGER:-PT15M\nEND:VALARM\nEND:VEVENT'");
  // The alarm in the expected text comes from the VALARM: -PT15M is -15 * 60 = -900 seconds. The
  // status, transp and classification were not inserted, so the expectation also pins their
  // defaults.
  const auto e = event("SELECT * FROM events WHERE id = 'e1'");
  EXPECT_EQ(models::to_json(e).dump(),
            R"({"conference":null,"id":"e1","calendar_id":"cal","account_id":"acc","uid":"u-e1","etag":null,)"
            R"("url":null,"summary":null,"description":null,"location":null,"dtstart":"2024-03-25T09:00:00",)"
            R"("dtend":null,"all_day":true,"rrule":null,"status":"confirmed","duration":null,"event_timezone":null,)"
            R"("event_end_timezone":null,"exdate":null,"rdate":null,"organizer":null,"organizer_cn":null,)"
            R"("color":null,"transp":"OPAQUE","classification":"PUBLIC","sequence":0,)"
            R"("attendees":[{"email":"b@x.org","cn":null,"role":null,"partstat":null,"cutype":null,"rsvp":null}],)"
            R"("alarms":[-900],"ni_author_email":null,"ni_author_cn":null,"deleted":false,"dirty":false,)"
            R"("push_status":{"state":"clean","status":null,"out_of_date":false},"recurrence_id":null,"original_event_id":null,"created_at":"2024-01-01T00:00:00+00:00",)"
            R"("updated_at":"2024-01-02T00:00:00+00:00"})");
}

// What the page is told of a row's way to the server, from its columns as the pushes leave them: a refusal keeps its
// status, and a row the pull made clean again is clean whatever its last push said.
TEST_F(CalendarRecords, PushStatusOfARowFollowsItsColumns) {
  struct Case {
    std::string columns, values, expected;
  };
  // The dirty column is looked at first: with dirty 0 a stored refusal and its 409 do not show.
  // Among dirty rows a transient failure looks the same as a row not yet tried, both "waiting",
  // and a refusal without a stored status gives null. The out_of_date flag is passed on in either
  // state.
  const std::vector<Case> cases = {
      {"", "", R"({"state":"clean","status":null,"out_of_date":false})"},
      {", dirty", ", 1", R"({"state":"waiting","status":null,"out_of_date":false})"},
      {", dirty, push_status", ", 1, 'failed_transient'", R"({"state":"waiting","status":null,"out_of_date":false})"},
      {", dirty, push_status, push_refused_status", ", 1, 'failed_refused', 403", R"({"state":"refused","status":403,"out_of_date":false})"},
      {", dirty, push_status", ", 1, 'failed_refused'", R"({"state":"refused","status":null,"out_of_date":false})"},
      {", dirty, push_status, push_refused_status", ", 0, 'failed_refused', 409", R"({"state":"clean","status":null,"out_of_date":false})"},
      {", dirty, push_status", ", 1, 'collection_removed'", R"({"state":"collection_removed","status":null,"out_of_date":false})"},
      // Apart from the state: a newer server copy could not be read, here or by a pull.
      {", dirty, push_status, push_refused_status, out_of_date", ", 1, 'failed_refused', 412, 1",
       R"({"state":"refused","status":412,"out_of_date":true})"},
      {", out_of_date", ", 1", R"({"state":"clean","status":null,"out_of_date":true})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Rows of earlier cases stay in the table, so each case takes a new id (p1, p2 and so on) and
    // selects by it.
    const std::string id = "p" + std::to_string(++n);
    SCOPED_TRACE(id + c.values);
    insert_event(id, c.columns, c.values);
    EXPECT_EQ(models::to_json(event("SELECT * FROM events WHERE id = '" + id + "'"))["push_status"].dump(), c.expected);
    exec(pool, "INSERT INTO todos (id, calendar_id, account_id, uid, created_at, updated_at" + c.columns +
                   ") VALUES ('" + id + "', 'cal', 'acc', 'tu-" + id + "', 'c', 'u'" + c.values + ")");
    with_row("SELECT * FROM todos WHERE id = '" + id + "'", [&](const db::Statement& row) {
      auto t = storage::todo_from_row(row);
      ASSERT_TRUE(t) << t.error();
      EXPECT_EQ(models::to_json(*t)["push_status"].dump(), c.expected);
    });
  }
}

// Reading is all or nothing: one unusable entry empties the whole list instead of being left out
// of it.
TEST_F(CalendarRecords, AttendeeTextsThatAreNotAnArrayGiveNone) {
  // The fourth text has a good entry followed by one without an email, the fifth names email twice
  // in one object, and the last has a text where rsvp must be a boolean.
  const char* cases[] = {"'[]'", "NULL", "'not json'", "'[{\"email\":\"a@x\"},{\"cn\":\"no email\"}]'",
                         "'[{\"email\":\"a@x\",\"email\":\"b@x\"}]'", "'[{\"email\":\"a@x\",\"rsvp\":\"yes\"}]'"};
  int n = 0;
  for (const char* value : cases) {
    SCOPED_TRACE(value);
    const std::string id = "a" + std::to_string(n++);
    // NULL cannot be stored in the NOT NULL column; a light projection gives the same absent text.
    if (std::string(value) == "NULL")
      insert_event(id, "", "");
    else
      insert_event(id, ", attendees_json", std::string(", ") + value);
    // For NULL the outer select adds attendees_json on top of the light columns, which puts the
    // value into the row without storing it.
    const auto e = event(std::string(value) == "NULL"
                             ? "SELECT *, NULL AS attendees_json FROM (SELECT " + std::string(storage::kEventLightColumns) +
                                   " FROM events WHERE id = '" + id + "')"
                             : "SELECT * FROM events WHERE id = '" + id + "'");
    EXPECT_TRUE(e.attendees.empty());
  }
  // The optional members come back only when present.
  const auto full = models::attendees_from_json_text(
      R"([{"email":"a@x","additional_guests":2,"comment":"late","provider_id":"p","rsvp":true}])");
  ASSERT_TRUE(full);
  // The first six members are written even when they are null. The last three appear because they
  // were given; the attendee in EventJsonKeepsItsKeyOrder, who has none of them, is printed
  // without those keys.
  EXPECT_EQ(models::attendees_to_json_array(*full).dump(),
            R"([{"email":"a@x","cn":null,"role":null,"partstat":null,"cutype":null,"rsvp":true,)"
            R"("additional_guests":2,"comment":"late","provider_id":"p"}])");
}

TEST_F(CalendarRecords, AlarmsComeFromTheResourceTextBeforeTheReminderColumn) {
  // One resource text holding a master and an exception with the same UID, with different alarms
  // so that the component used can be told from the result.
  const std::string series =
      "BEGIN:VEVENT\nUID:s\nBEGIN:VALARM\nTRIGGER:-PT10M\nEND:VALARM\nEND:VEVENT\n"
      "BEGIN:VEVENT\nUID:s\nRECURRENCE-ID:20240401T070000Z\nBEGIN:VALARM\nTRIGGER:-PT30M\nEND:VALARM\nEND:VEVENT";
  // The text says ten minutes and the column says 60 seconds, so the -600 expected below shows
  // that the text wins.
  insert_event("master", ", ical_data, alarms_json", ", '" + series + "', '[-60]'");
  // The row has the same text as the master and must find its own component: its recurrence_id
  // 2024-04-01T07:00:00Z matches RECURRENCE-ID 20240401T070000Z, hence -30 * 60 = -1800.
  insert_event("exception", ", ical_data, recurrence_id", ", '" + series + "', '2024-04-01T07:00:00Z'");
  insert_event("empty_text", ", ical_data, alarms_json", ", '', '[-60]'");
  // Without a resource text the reminder column is used. Its entries may be objects as well as
  // plain numbers; the seconds are taken, and an entry without a method is accepted too.
  insert_event("google", ", alarms_json", ", '[{\"seconds\":-600,\"method\":\"email\"},{\"seconds\":-3600}]'");
  EXPECT_EQ(event("SELECT * FROM events WHERE id = 'master'").alarms, (std::vector<std::int64_t>{-600}));
  EXPECT_EQ(event("SELECT * FROM events WHERE id = 'exception'").alarms, (std::vector<std::int64_t>{-1800}));
  EXPECT_TRUE(event("SELECT * FROM events WHERE id = 'empty_text'").alarms.empty());
  EXPECT_EQ(event("SELECT * FROM events WHERE id = 'google'").alarms, (std::vector<std::int64_t>{-600, -3600}));
  // The light projection has no attendees, alarms or meeting.
  exec(pool, "UPDATE events SET conference_action = 'enable', attendees_json = '[{\"email\":\"a@x\"}]' WHERE id = 'master'");
  // The row has a text with alarms, an attendee and a meeting by now, so what is absent here is
  // absent because of the projection.
  const auto light = event("SELECT " + std::string(storage::kEventLightColumns) + " FROM events WHERE id = 'master'");
  EXPECT_TRUE(light.alarms.empty());
  EXPECT_TRUE(light.attendees.empty());
  EXPECT_FALSE(light.conference);
  // The same row read in full does have the meeting, which proves that the stored column maps.
  EXPECT_TRUE(event("SELECT * FROM events WHERE id = 'master'").conference);
}

// An error must say which column was at fault, so that a bad row or a forgotten column can be
// traced.
TEST_F(CalendarRecords, AMandatoryColumnOfTheWrongKindFailsNamingIt) {
  insert_event("bad", "", "");
  // The light column list with one column replaced (or dropped, when the replacement is empty).
  const auto projection = [](const std::string& column, const std::string& replacement) {
    std::string columns(storage::kEventLightColumns);
    // The space before and the comma after keep the name from matching inside a longer one. The
    // column must therefore stand inside the list, neither first nor last.
    const auto at = columns.find(" " + column + ",");
    // Starts after the space and takes the comma along. For dtstart that is 8 characters,
    // "dtstart,", which become "5 AS dtstart,", or nothing at all when the column is to be
    // dropped.
    columns.replace(at + 1, column.size() + 1, replacement.empty() ? "" : replacement + " AS " + column + ",");
    return "SELECT " + columns + " FROM events";
  };
  struct Case {
    std::string select;
    const char* column;
  };
  // In turn: a number where a text belongs, a column that is not there, a text for a flag, and a
  // fraction for a whole number. A NULL sequence is no such error; it was read as 0 above.
  const Case cases[] = {
      {projection("dtstart", "5"), "dtstart"},
      {projection("account_id", ""), "account_id"},
      {projection("all_day", "'yes'"), "all_day"},
      {projection("sequence", "1.5"), "sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.select);
    with_row(c.select, [&](const db::Statement& row) {
      auto mapped = storage::event_from_row(row);
      ASSERT_FALSE(mapped);
      // The name is looked for with its backquotes, so a longer column name that contains it would
      // not pass.
      EXPECT_NE(mapped.error().find(std::string("`") + c.column + "`"), std::string::npos) << mapped.error();
    });
  }
}

// A column named twice reads as its first; every column of the light list is found whatever the order of the
// projection, and one left out fails naming it.
TEST_F(CalendarRecords, ColumnsAreFoundByNameWhateverTheirOrder) {
  // Gives summary and sequence values of their own, so that a mix-up of columns would show in the
  // comparison.
  insert_event("e1", ", summary, sequence", ", 'Planning', 3");
  std::string reversed;
  {
    std::string columns(storage::kEventLightColumns);
    std::vector<std::string> names;
    // Splits the list at its commas and uses npos as the end mark. With "a, b" the first round
    // takes "a" and moves to 2, the second takes " b", finds no further comma and sets the
    // position to npos, which ends the loop.
    for (std::size_t at = 0; at != std::string::npos;) {
      const auto comma = columns.find(',', at);
      std::string name = columns.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      // Each name after the first still has the space that followed the comma.
      name.erase(0, name.find_first_not_of(' '));
      names.push_back(name);
      at = comma == std::string::npos ? comma : comma + 1;
    }
    for (auto it = names.rbegin(); it != names.rend(); ++it) reversed += (reversed.empty() ? "" : ", ") + *it;
  }
  const auto in_order = event("SELECT " + std::string(storage::kEventLightColumns) + " FROM events");
  // Puts a second summary in front of the row's own, so that the first of two equal names can be
  // told from the last.
  auto backwards = event("SELECT 'Shadow' AS summary, " + reversed + " FROM events");
  EXPECT_EQ(in_order.summary, std::optional<std::string>("Planning"));
  EXPECT_EQ(backwards.summary, std::optional<std::string>("Shadow"));
  // Levels the one field that is meant to differ, so the JSON comparison covers the remaining
  // ones.
  backwards.summary = in_order.summary;
  EXPECT_EQ(models::to_json(backwards).dump(), models::to_json(in_order).dump());
  // Skips the first name with its comma and space: in "b, a" the comma is at 1, so the rest starts
  // at 3. The column left out is thus the last one of the light list.
  with_row("SELECT " + reversed.substr(reversed.find(',') + 2) + " FROM events", [&](const db::Statement& row) {
    auto mapped = storage::event_from_row(row);
    ASSERT_FALSE(mapped);
    // The name of the last light column is not spelled out here, so the test looks just for the
    // backquote that starts a quoted name.
    EXPECT_NE(mapped.error().find('`'), std::string::npos) << mapped.error();
  });
}

TEST_F(CalendarRecords, TodoAlarmsAreWholeSecondUtcTexts) {
  // A local zone nine hours ahead of UTC would show at once if local time slipped into the texts.
  calendar::tz::set_local_zone(calendar::tz::find("Asia/Seoul"));
  exec(pool,
       "INSERT INTO todos (id, calendar_id, account_id, uid, created_at, updated_at, ical_data) VALUES "
       "('t1', 'cal', 'acc', 'tu1', 'c', 'u', 'BEGIN:VTODO\nDUE:20250301T100000Z\nBEGIN:VALARM\nTRIGGER:-PT1H\n"
       "END:VALARM\nBEGIN:VALARM\nTRIGGER;VALUE=DATE-TIME:20250301T090000.500Z\nEND:VALARM\nEND:VTODO'),"
       "('t2', 'cal', 'acc', 'tu2', 'c', 'u', NULL)");
  with_row("SELECT * FROM todos WHERE id = 't1'", [](const db::Statement& row) {
    auto t = storage::todo_from_row(row);
    ASSERT_TRUE(t) << t.error();
    // The first alarm is DUE 10:00Z minus one hour, 09:00Z; the due column is null, so the time is
    // taken from the resource text. The second is an absolute 09:00:00.500Z that loses its
    // fraction. Both end up equal and both are kept.
    EXPECT_EQ(models::to_json(*t).dump(),
              R"({"id":"t1","calendar_id":"cal","account_id":"acc","uid":"tu1","etag":null,"url":null,"summary":null,)"
              R"("description":null,"due":null,"start_date":null,"location":null,"rrule":null,"exdate":null,)"
              R"("priority":0,"status":"needs-action","completed":null,)"
              R"("alarms":["2025-03-01T09:00:00Z","2025-03-01T09:00:00Z"],"deleted":false,"dirty":false,)"
              R"("push_status":{"state":"clean","status":null,"out_of_date":false},"created_at":"c","updated_at":"u"})");
  });
  with_row("SELECT * FROM todos WHERE id = 't2'", [](const db::Statement& row) {
    auto t = storage::todo_from_row(row);
    ASSERT_TRUE(t) << t.error();
    EXPECT_TRUE(t->alarms.empty());
  });
  // The zone is set outside the fixture, so it is put back for the tests that follow.
  calendar::tz::set_local_zone(std::nullopt);
}

TEST(CalendarPredicates, Table) {
  using models::ComponentKind;
  EXPECT_TRUE(models::supports_component(ComponentKind::event, "subscription"));
  EXPECT_FALSE(models::supports_component(ComponentKind::todo, "subscription"));
  EXPECT_TRUE(models::supports_component(ComponentKind::todo, "mixed"));
  // Calendar types are compared with their exact case, so "Event" does not count as an event
  // calendar.
  EXPECT_FALSE(models::supports_component(ComponentKind::event, "Event"));
  EXPECT_FALSE(models::supports_component(ComponentKind::event, "todo"));
  for (const char* level : {"read", "readonly", "read-only"}) EXPECT_TRUE(models::is_read_only_access_level(level));
  // The spellings are matched exactly: neither upper case nor an underscore in place of the hyphen
  // makes a calendar read-only.
  for (const char* level : {"READ", "read_only", "owner", ""}) EXPECT_FALSE(models::is_read_only_access_level(level));
}

TEST(ParseUtcTs, ReadsAnyOffsetAndRefusesDates) {
  using namespace std::chrono;
  // The offset is subtracted: 09:00 at +09:00 is midnight UTC on the same day.
  EXPECT_EQ(storage::parse_utc_ts("2025-03-01T09:00:00+09:00").value(), sys_days{2025y / 3 / 1} + hours{0});
  const auto refused = storage::parse_utc_ts("2025-03-01");
  ASSERT_FALSE(refused);
  // Compares the start of the message, which quotes the refused text; the reason that follows the
  // colon is left open.
  EXPECT_TRUE(refused.error().starts_with("alarm 시각 파싱 실패 '2025-03-01': ")) << refused.error();
}

}  // namespace
}  // namespace brimlet::test
