// The recurring-series commands through the command registry against the peers' Radicale: one occurrence deleted
// and edited, a series split and ended, its exceptions cleaned up, refusals that leave everything as it was, and
// a stale ETag at the server that lets the server's copy win, what a refused push hands the next push of the
// series, and two quick edits whose second PUT goes out under the ETag the first one got.
#include "caldav/push_queue.h"
#include "event_commands_fixture.h"

namespace brimlet::commands {
namespace {

// A daily 09:00 series in Berlin across the change to summer time on 28 March 2027.
Json berlin_daily(const std::string& calendar_id, const std::string& rule) {
  return {{"calendar_id", calendar_id},
          {"summary", "Standup"},
          {"dtstart", "2027-03-26T09:00:00"},
          {"dtend", "2027-03-26T09:30:00"},
          {"all_day", false},
          {"event_timezone", "Europe/Berlin"},
          {"rrule", rule},
          {"attendees", Json::array()}};
}

class SeriesCommands : public EventCommands {
 protected:
  std::string series(const std::string& rule = "FREQ=DAILY;COUNT=10") {
    const auto id = create(berlin_daily(cal, rule));
    EXPECT_TRUE(pushed(id));
    return id;
  }
  Outcome series_call(const std::string& name, Json request) {
    return call(name, {{"accountId", account_id}, {"request", std::move(request)}});
  }
  std::string edit_occurrence(const std::string& master, const std::string& rid, const std::string& dtstart,
                              const std::string& summary) {
    auto edited = series_call("update_event_exception_cmd", {{"event_id", master},
                                                             {"recurrence_id", rid},
                                                             {"recurrence_id_tzid", "Europe/Berlin"},
                                                             {"summary", summary},
                                                             {"dtstart", dtstart},
                                                             {"all_day", false}});
    EXPECT_TRUE(edited) << edited.error().value.dump();
    return edited ? edited->get<std::string>() : "";
  }
  // The series split on 29 March 2027 at 09:00 in Berlin, the new half called "Standup v2".
  Outcome split_on_the_29th(const std::string& master) {
    return series_call("split_recurring_event_cmd", {{"event_id", master},
                                                     {"split_at", "2027-03-29T07:00:00Z"},
                                                     {"summary", "Standup v2"},
                                                     {"dtstart", "2027-03-29T07:00:00Z"},
                                                     {"dtend", "2027-03-29T07:30:00Z"},
                                                     {"all_day", false}});
  }
  int instances_on(const std::string& event_id, const std::string& day) {
    return std::stoi(q("SELECT COUNT(*) FROM instances WHERE event_id = '" + event_id + "' AND begin_time LIKE '" +
                       day + "%'"));
  }
  std::size_t changes_seen() {
    std::size_t n = 0;
    for (const auto& line : seen()) n += line.starts_with("db:calendar_changed") ? 1 : 0;
    return n;
  }
  // Everything a refusal must leave as it was.
  std::string series_state(const std::string& master) {
    return q("SELECT group_concat(id || '|' || COALESCE(rrule,'') || '|' || COALESCE(exdate,'') || '|' || sequence || "
             "'|' || dirty || '|' || length(COALESCE(ical_data,'')), ';') FROM events ORDER BY id") +
           "#" + q("SELECT COUNT(*) FROM instances") + "#" + server_text(master);
  }
};

TEST_F(SeriesCommands, DeletingAnOccurrenceAddsOneZonedExdateKeepsTheExceptionAndReachesTheServer) {
  const auto master = series();
  const auto exception = edit_occurrence(master, "2027-03-27T09:00:00", "2027-03-27T10:00:00", "Moved");
  ASSERT_TRUE(pushed(master));
  ASSERT_EQ(instances_on(master, "2027-03-29"), 1);
  const auto changes_before = changes_seen();

  for (int round = 0; round < 2; ++round) {
    auto deleted = series_call("delete_event_occurrence_cmd", {{"event_id", master}, {"recurrence_id", "2027-03-29T09:00:00"}});
    ASSERT_TRUE(deleted) << deleted.error().value.dump();
    EXPECT_TRUE(deleted->is_null());
    ASSERT_TRUE(eventually([&] { return q("SELECT push_status FROM events WHERE id = '" + master + "'") == "ok"; }, 15s));
  }
  EXPECT_EQ(changes_seen(), changes_before + 2);
  EXPECT_EQ(q("SELECT exdate FROM events WHERE id = '" + master + "'"), "20270329T090000");
  EXPECT_EQ(instances_on(master, "2027-03-29"), 0);
  EXPECT_EQ(instances_on(master, "2027-03-30"), 1);
  const auto text = server_text(master);
  EXPECT_EQ(count_of(text, "EXDATE;TZID=Europe/Berlin:20270329T090000"), 1u) << text;
  EXPECT_EQ(count_of(text, "RECURRENCE-ID"), 1u) << text;
  EXPECT_EQ(count_of(text, "SEQUENCE:2\r\n"), 1u) << text;  // created at 0, two deletes
  // Every row of the series holds the one resource text.
  EXPECT_EQ(q("SELECT ical_data FROM events WHERE id = '" + exception + "'"),
            q("SELECT ical_data FROM events WHERE id = '" + master + "'"));

  // The web UI's UTC form of an occurrence joins the list as the series' wall time, so the list keeps its TZID.
  auto utc = series_call("delete_event_occurrence_cmd", {{"event_id", master}, {"recurrence_id", "2027-03-30T07:00:00Z"}});
  ASSERT_TRUE(utc) << utc.error().value.dump();
  EXPECT_EQ(q("SELECT exdate FROM events WHERE id = '" + master + "'"), "20270329T090000,20270330T090000");
  ASSERT_TRUE(eventually([&] { return server_text(master).find("20270330T090000") != std::string::npos; }, 15s));
  EXPECT_NE(server_text(master).find("EXDATE;TZID=Europe/Berlin:20270329T090000,20270330T090000"), std::string::npos)
      << server_text(master);
}

TEST_F(SeriesCommands, AnOccurrenceEditedTwiceIsOneRowOneVeventAndAUtcStartIsStoredAsWallTime) {
  const auto master = series();
  const auto first = edit_occurrence(master, "2027-03-28T09:00:00", "2027-03-28T08:00:00Z", "First");
  const auto second = edit_occurrence(master, "2027-03-28T09:00:00", "2027-03-28T08:30:00Z", "Second");
  EXPECT_EQ(first, second);
  // 08:30 UTC is 10:30 in Berlin on the first day of summer time.
  EXPECT_EQ(q("SELECT dtstart FROM events WHERE id = '" + first + "'"), "2027-03-28T10:30:00");
  ASSERT_TRUE(eventually([&] { return count_of(server_text(master), "SUMMARY:Second") == 1; }, 15s));
  const auto text = server_text(master);
  EXPECT_EQ(count_of(text, "RECURRENCE-ID"), 1u) << text;
  EXPECT_EQ(count_of(text, "SUMMARY:First"), 0u);

  auto found = call("find_exception_event_cmd", {{"masterId", master}, {"recurrenceId", "2027-03-28T09:00:00"}});
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["id"], first);
  // The same occurrence named by its instant in UTC (09:00 in Berlin on the first day of summer time) finds the
  // same row; an hour off names another occurrence time, which has none.
  auto other_form = call("find_exception_event_cmd", {{"masterId", master}, {"recurrenceId", "2027-03-28T07:00:00Z"}});
  ASSERT_TRUE(other_form);
  EXPECT_EQ((*other_form)["id"], first);
  auto hour_off = call("find_exception_event_cmd", {{"masterId", master}, {"recurrenceId", "2027-03-28T08:00:00Z"}});
  ASSERT_TRUE(hour_off);
  EXPECT_TRUE(hour_off->is_null());
  // The user deletes the exception: while the server write is held, its row is a tombstone, which no lookup finds.
  script->hold_puts = true;
  auto removed = call("delete_event_cmd", {{"accountId", account_id}, {"eventId", first}});
  ASSERT_TRUE(removed) << removed.error().value.dump();
  ASSERT_EQ(q("SELECT deleted FROM events WHERE id = '" + first + "'"), "1");
  auto tombstone = call("find_exception_event_cmd", {{"masterId", master}, {"recurrenceId", "2027-03-28T09:00:00"}});
  script->hold_puts = false;
  ASSERT_TRUE(tombstone);
  EXPECT_TRUE(tombstone->is_null());
  EXPECT_TRUE(eventually([&] { return q("SELECT COUNT(*) FROM events WHERE id = '" + first + "'") == "0"; }, 15s));
  auto unknown = call("find_exception_event_cmd", {{"masterId", "nope"}, {"recurrenceId", "x"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().value["message"], "error.internal.unknown");
}

TEST_F(SeriesCommands, ASplitAnswersTheNewRowAndLeavesTwoResourcesThatTogetherMakeTheOldSeries) {
  const auto master = series("FREQ=DAILY;COUNT=10");
  edit_occurrence(master, "2027-03-27T09:00:00", "2027-03-27T11:00:00", "Early");
  edit_occurrence(master, "2027-03-31T09:00:00", "2027-03-31T11:00:00", "Late");
  ASSERT_TRUE(pushed(master));
  auto split = split_on_the_29th(master);
  ASSERT_TRUE(split) << split.error().value.dump();
  const auto fresh = split->get<std::string>();
  EXPECT_NE(fresh, q("SELECT uid FROM events WHERE id = '" + fresh + "'"));
  EXPECT_EQ(q("SELECT dtstart FROM events WHERE id = '" + fresh + "'"), "2027-03-29T09:00:00");
  EXPECT_EQ(q("SELECT rrule FROM events WHERE id = '" + master + "'"), "FREQ=DAILY;UNTIL=20270329T065959Z");
  EXPECT_EQ(q("SELECT rrule FROM events WHERE id = '" + fresh + "'"), "FREQ=DAILY;COUNT=7");
  // The exception before the point stays with the old series, the one after it goes.
  EXPECT_EQ(q("SELECT group_concat(summary) FROM events WHERE recurrence_id IS NOT NULL"), "Early");
  // A push of an earlier edit still in flight marks the whole series pushed when it ends, so "ok" alone does not
  // say the split's own upload has landed: wait for the server's texts themselves.
  ASSERT_TRUE(eventually([&] { return server_text(master).find("UNTIL=20270329T065959Z") != std::string::npos; }, 15s))
      << server_text(master);
  ASSERT_TRUE(eventually([&] { return server_text(fresh).find("COUNT=7") != std::string::npos; }, 15s));
  ASSERT_TRUE(pushed(master));
  ASSERT_TRUE(pushed(fresh));
  const auto old_text = server_text(master);
  const auto new_text = server_text(fresh);
  EXPECT_NE(old_text.find("UNTIL=20270329T065959Z"), std::string::npos) << old_text;
  EXPECT_EQ(count_of(old_text, "RECURRENCE-ID"), 1u);
  EXPECT_NE(new_text.find("COUNT=7"), std::string::npos) << new_text;
  // 3 days before the point and 7 from it: the ten of the original.
  EXPECT_EQ(std::stoi(q("SELECT COUNT(*) FROM instances WHERE event_id IN ('" + master + "', '" + fresh + "')")), 10);
}

TEST_F(SeriesCommands, EndingASeriesDropsTheLaterExceptionsFromRowsAndText) {
  const auto master = series("FREQ=DAILY");
  edit_occurrence(master, "2027-03-27T09:00:00", "2027-03-27T11:00:00", "Kept");
  edit_occurrence(master, "2027-03-30T09:00:00", "2027-03-30T11:00:00", "Gone");
  ASSERT_TRUE(pushed(master));
  auto ended = series_call("truncate_recurring_event_future_cmd", {{"event_id", master}, {"split_at", "2027-03-29T09:00:00+02:00"}});
  ASSERT_TRUE(ended) << ended.error().value.dump();
  EXPECT_EQ(q("SELECT group_concat(summary) FROM events WHERE recurrence_id IS NOT NULL"), "Kept");
  EXPECT_EQ(q("SELECT rrule FROM events WHERE id = '" + master + "'"), "FREQ=DAILY;UNTIL=20270329T065959Z");
  EXPECT_EQ(instances_on(master, "2027-03-29"), 0);
  ASSERT_TRUE(eventually([&] { return server_text(master).find("UNTIL=20270329T065959Z") != std::string::npos; }, 15s));
  const auto text = server_text(master);
  EXPECT_EQ(count_of(text, "SUMMARY:Gone"), 0u);
  EXPECT_EQ(count_of(text, "SUMMARY:Kept"), 1u);
}

TEST_F(SeriesCommands, CleanupAnswersTheCountAndAnnouncesOnlyARealChange) {
  const auto master = series();
  edit_occurrence(master, "2027-03-27T09:00:00", "2027-03-27T11:00:00", "One");
  edit_occurrence(master, "2027-03-28T09:00:00", "2027-03-28T11:00:00", "Two");
  const auto before = changes_seen();
  auto removed = series_call("cleanup_orphan_event_exceptions_cmd", {{"event_id", master}});
  ASSERT_TRUE(removed) << removed.error().value.dump();
  EXPECT_EQ(*removed, 2);
  EXPECT_EQ(changes_seen(), before + 1);
  auto again = series_call("cleanup_orphan_event_exceptions_cmd", {{"event_id", master}});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(changes_seen(), before + 1);
}

TEST_F(SeriesCommands, EveryRefusalComesBeforeAnyWrite) {
  const auto master = series();
  const auto exception = edit_occurrence(master, "2027-03-27T09:00:00", "2027-03-27T11:00:00", "One");
  ASSERT_TRUE(pushed(master));
  const auto single = create(timed("Single"));
  ASSERT_TRUE(pushed(single));
  // A folder the server reports read-only is refused before the recurrence is looked at.
  report_read_only("work", true);
  auto listed = call("sync_calendars", {{"accountId", account_id}});
  ASSERT_TRUE(listed) << listed.error().value.dump();
  ASSERT_EQ(q("SELECT access_level FROM calendars WHERE id = '" + cal + "'"), "read-only");
  const auto before_read_only = series_state(master);
  auto read_only = series_call("delete_event_occurrence_cmd", {{"event_id", single}, {"recurrence_id", "x"}});
  ASSERT_FALSE(read_only);
  EXPECT_EQ(read_only.error().value["message"], "error.calendar.read_only_event_write_blocked");
  EXPECT_EQ(series_state(master), before_read_only);
  report_read_only("work", false);
  listed = call("sync_calendars", {{"accountId", account_id}});
  ASSERT_TRUE(listed) << listed.error().value.dump();
  ASSERT_NE(q("SELECT access_level FROM calendars WHERE id = '" + cal + "'"), "read-only");
  const std::string other = add_other_account();
  ASSERT_FALSE(other.empty());
  // The server hands out the exception with a rule of its own (no client could store one there) once another
  // client's edit of it is pulled; it passes the recurring check and meets the master check.
  {
    std::lock_guard lock(script->mutex);
    script->lines_read_before.emplace_back("RECURRENCE-ID", "RRULE:FREQ=DAILY");
  }
  const auto url = resource_url(master);
  auto current = run(web().get_with_etag(url));
  ASSERT_TRUE(current && current->etag);
  auto text = current->body;
  const auto summary = text.find("SUMMARY:One");
  ASSERT_NE(summary, std::string::npos) << text;
  text.replace(summary, 11, "SUMMARY:Theirs");
  auto written = run(web().put_update(url, text, kEventsIcs, *current->etag));
  ASSERT_TRUE(written) << written.error();
  ASSERT_TRUE(run(brimlet::calendar::sync::sync_single_calendar(pool, cal)));
  const std::string pulled =
      q("SELECT id || '|' || summary || '|' || COALESCE(rrule, '') FROM events WHERE recurrence_id IS NOT NULL");
  ASSERT_EQ(pulled, exception + "|Theirs|FREQ=DAILY") << "the pull keeps the exception's row and takes its rule";
  const auto state_before = series_state(master);
  struct Case {
    std::string command, account;
    Json request;
    std::string message;
  };
  const Json split_base = {{"summary", "x"}, {"dtstart", "2027-03-29T09:00:00"}, {"all_day", false}};
  auto with = [](Json base, Json more) {
    base.update(more);
    return base;
  };
  const std::vector<Case> cases = {
      {"delete_event_occurrence_cmd", account_id, {{"event_id", single}, {"recurrence_id", "2025-03-10T09:00:00"}},
       "error.calendar.not_a_recurring_event"},
      {"delete_event_occurrence_cmd", account_id, {{"event_id", exception}, {"recurrence_id", "2027-03-27T09:00:00"}},
       "error.calendar.exception_target_must_be_master"},
      {"delete_event_occurrence_cmd", other, {{"event_id", master}, {"recurrence_id", "2027-03-29T09:00:00"}},
       "error.calendar.event_not_found"},
      {"truncate_recurring_event_future_cmd", account_id, {{"event_id", master}, {"split_at", "2027-03-29T09:00:00"}},
       "error.calendar.invalid_split_at"},
      {"truncate_recurring_event_future_cmd", account_id,
       {{"event_id", exception}, {"split_at", "2027-03-29T09:00:00Z"}},
       "error.calendar.split_target_must_be_master"},
      {"split_recurring_event_cmd", account_id,
       with(split_base, {{"event_id", master}, {"split_at", "2027-04-20T07:00:00Z"}}),
       "error.calendar.split_after_series_end"},
      {"split_recurring_event_cmd", account_id,
       with(split_base, {{"event_id", master}, {"split_at", "2027-03-29T07:00:00Z"}, {"use_google_meet", false}}),
       "error.calendar.google_meet_unsupported"},
      {"split_recurring_event_cmd", account_id, with(split_base, {{"event_id", master}, {"split_at", "tomorrow"}}),
       "error.calendar.invalid_split_at"},
      {"update_event_exception_cmd", account_id,
       with(split_base, {{"event_id", single}, {"recurrence_id", "2025-03-10T09:00:00"}}),
       "error.calendar.not_a_recurring_event"},
      {"update_event_exception_cmd", account_id,
       with(split_base, {{"event_id", master}, {"recurrence_id", "2027-03-29T09:00:00"}, {"use_google_meet", true}}),
       "error.calendar.google_meet_unsupported"},
      {"cleanup_orphan_event_exceptions_cmd", account_id, {{"event_id", exception}},
       "error.calendar.exception_target_must_be_master"},
      {"cleanup_orphan_event_exceptions_cmd", "gm", {{"event_id", master}}, "error.calendar.gmail_write_unsupported"},
  };
  for (const auto& c : cases) {
    auto refused = call(c.command, {{"accountId", c.account}, {"request", c.request}});
    ASSERT_FALSE(refused) << c.command << " " << c.request.dump();
    EXPECT_EQ(refused.error().value["message"], c.message) << c.command << " " << c.request.dump();
  }
  EXPECT_EQ(series_state(master), state_before);
}

// A daily 20:00 series in New York, whose occurrence of 10 May is 00:00 UTC on the 11th: a point written in UTC
// takes the exception stored at that occurrence (a wall time of the series) with it, from the rows and from the
// text on the server, whether the series is ended or split there; the one before stays.
TEST_F(SeriesCommands, APointInUtcTakesTheExceptionStoredAsTheSeriesWallTimeWithIt) {
  for (const std::string command : {"truncate_recurring_event_future_cmd", "split_recurring_event_cmd"}) {
    SCOPED_TRACE(command);
    const auto master = create({{"calendar_id", cal},
                                {"summary", "Evening " + command},
                                {"dtstart", "2024-05-08T20:00:00"},
                                {"dtend", "2024-05-08T20:30:00"},
                                {"all_day", false},
                                {"event_timezone", "America/New_York"},
                                {"rrule", "FREQ=DAILY;COUNT=10"},
                                {"attendees", Json::array()}});
    ASSERT_TRUE(pushed(master));
    for (const auto& [rid, summary] : {std::pair{"2024-05-09T20:00:00", "Before"}, std::pair{"2024-05-10T20:00:00", "AtPoint"}}) {
      auto edited = series_call("update_event_exception_cmd", {{"event_id", master},
                                                               {"recurrence_id", rid},
                                                               {"recurrence_id_tzid", "America/New_York"},
                                                               {"summary", summary},
                                                               {"dtstart", std::string(rid).replace(11, 2, "21")},
                                                               {"all_day", false}});
      ASSERT_TRUE(edited) << edited.error().value.dump();
    }
    ASSERT_TRUE(pushed(master));
    Json request = {{"event_id", master}, {"split_at", "2024-05-11T00:00:00Z"}};
    if (command == "split_recurring_event_cmd")
      request.update({{"summary", "Later"}, {"dtstart", "2024-05-11T00:00:00Z"}, {"dtend", "2024-05-11T00:30:00Z"},
                      {"all_day", false}});
    auto done = series_call(command, request);
    ASSERT_TRUE(done) << done.error().value.dump();
    EXPECT_EQ(q("SELECT rrule FROM events WHERE id = '" + master + "'"), "FREQ=DAILY;UNTIL=20240510T235959Z");
    EXPECT_EQ(q("SELECT group_concat(summary) FROM events WHERE recurrence_id IS NOT NULL AND uid = (SELECT uid FROM "
                "events WHERE id = '" + master + "')"),
              "Before");
    ASSERT_TRUE(eventually([&] { return server_text(master).find("UNTIL=20240510T235959Z") != std::string::npos; }, 15s));
    ASSERT_TRUE(pushed(master));
    const auto text = server_text(master);
    EXPECT_EQ(count_of(text, "RECURRENCE-ID"), 1u) << text;
    EXPECT_EQ(count_of(text, "SUMMARY:AtPoint"), 0u) << text;
    EXPECT_EQ(count_of(text, "SUMMARY:Before"), 1u) << text;
  }
}

// What names no occurrence of the series is refused before anything is stored or sent: text that is no time, a date
// for a timed series, a time with an offset (no form the store keeps), and well-formed times the daily 09:00 Berlin
// series of ten days from 26 March 2027 has no occurrence at (09:00 UTC is 11:00 there in summer time).
TEST_F(SeriesCommands, ARecurrenceIdThatIsNoOccurrenceOfTheSeriesIsRefusedBeforeAnyWrite) {
  const auto master = series();
  ASSERT_TRUE(pushed(master));
  const auto state_before = series_state(master);
  const auto sent_before = script->sent().size();
  for (const char* rid : {"abc", "2027-03-29", "2027-03-29T09:00:00+02:00", "2027-03-32T09:00:00",
                          "2027-03-29T09:17:00", "2027-03-29T09:00:00Z", "2027-04-05T09:00:00",
                          "2027-03-25T09:00:00"}) {
    SCOPED_TRACE(rid);
    auto deleted = series_call("delete_event_occurrence_cmd", {{"event_id", master}, {"recurrence_id", rid}});
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().value["code"], "VALIDATION");
    EXPECT_EQ(deleted.error().value["message"], "error.calendar.invalid_recurrence_id");
    auto edited = series_call("update_event_exception_cmd", {{"event_id", master},
                                                             {"recurrence_id", rid},
                                                             {"summary", "x"},
                                                             {"dtstart", "2027-03-29T10:00:00"},
                                                             {"all_day", false}});
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error().value["message"], "error.calendar.invalid_recurrence_id");
  }
  EXPECT_EQ(series_state(master), state_before);
  EXPECT_EQ(script->sent().size(), sent_before);
  // A Google series is checked the same way before its cancelled row or its exception is written.
  Json google_series = berlin_daily(cal, "FREQ=DAILY;COUNT=10");
  google_series["calendar_id"] = "gcal";
  const auto google = create(google_series, "gm");
  ASSERT_FALSE(google.empty());
  const auto rows_before = q("SELECT COUNT(*) FROM events");
  auto deleted = call("delete_event_occurrence_cmd",
                      {{"accountId", "gm"}, {"request", {{"event_id", google}, {"recurrence_id", "abc"}}}});
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().value["message"], "error.calendar.invalid_recurrence_id");
  auto edited = call("update_event_exception_cmd", {{"accountId", "gm"},
                                                    {"request", {{"event_id", google},
                                                                 {"recurrence_id", "2027-03-29"},
                                                                 {"summary", "x"},
                                                                 {"dtstart", "2027-03-29T10:00:00"},
                                                                 {"all_day", false}}}});
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().value["message"], "error.calendar.invalid_recurrence_id");
  EXPECT_EQ(q("SELECT COUNT(*) FROM events"), rows_before);
}

// An occurrence edited without a zone for its id names it in the series' zone, as the series' start is written:
// the wall time as it is, a UTC point as the series' wall time then.
TEST_F(SeriesCommands, AnExceptionWithoutAZoneForItsIdTakesTheSeriesZone) {
  const auto master = create({{"calendar_id", cal},
                              {"summary", "Evening"},
                              {"dtstart", "2027-01-11T10:00:00"},
                              {"dtend", "2027-01-11T10:30:00"},
                              {"all_day", false},
                              {"event_timezone", "America/New_York"},
                              {"rrule", "FREQ=DAILY;COUNT=10"},
                              {"attendees", Json::array()}});
  ASSERT_TRUE(pushed(master));
  struct Case {
    const char* rid;
    const char* written;
  } cases[] = {{"2027-01-12T10:00:00", "RECURRENCE-ID;TZID=America/New_York:20270112T100000\r\n"},
               {"2027-01-13T15:00:00Z", "RECURRENCE-ID;TZID=America/New_York:20270113T100000\r\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rid);
    auto edited = series_call("update_event_exception_cmd", {{"event_id", master},
                                                             {"recurrence_id", c.rid},
                                                             {"summary", std::string("Moved ") + c.rid},
                                                             {"dtstart", "2027-01-20T11:00:00"},
                                                             {"all_day", false}});
    ASSERT_TRUE(edited) << edited.error().value.dump();
    ASSERT_TRUE(eventually([&] { return server_text(master).find(std::string("Moved ") + c.rid) != std::string::npos; },
                           15s));
    const auto text = server_text(master);
    EXPECT_EQ(count_of(text, c.written), 1u) << text;
  }
  EXPECT_EQ(count_of(server_text(master), "RECURRENCE-ID:"), 0u) << "an id without its zone";
}

TEST_F(SeriesCommands, AStaleEtagAtTheServerLetsTheServersCopyWin) {
  const auto master = series();
  // The tag the store holds before the other client's change; the server's next one differs.
  ASSERT_TRUE(run(brimlet::calendar::sync::sync_single_calendar(pool, cal)));
  const std::string seen_tag = q("SELECT COALESCE(ctag, 'NULL') FROM calendars WHERE id = '" + cal + "'");
  ASSERT_NE(seen_tag, "NULL");
  // Someone else changes the resource first.
  const auto url = resource_url(master);
  auto current = run(web().get_with_etag(url));
  ASSERT_TRUE(current && current->etag);
  auto text = current->body;
  text.replace(text.find("SUMMARY:Standup"), 15, "SUMMARY:Theirs!");
  ASSERT_TRUE(run(web().put_update(url, text, kEventsIcs, *current->etag)));

  auto deleted = series_call("delete_event_occurrence_cmd", {{"event_id", master}, {"recurrence_id", "2027-03-29T09:00:00"}});
  ASSERT_TRUE(deleted);
  // The failure is told as soon as the server's copy is claimed; the pull after it reads the calendar again under
  // the server's tag.
  ASSERT_TRUE(eventually([&] { return sync_failed("update", 412); }, 15s));
  EXPECT_EQ(q("SELECT push_status FROM events WHERE id = '" + master + "'"), "failed_conflict");
  EXPECT_EQ(q("SELECT dirty FROM events WHERE id = '" + master + "'"), "0");
  const auto tag = [&] { return q("SELECT COALESCE(ctag, 'NULL') FROM calendars WHERE id = '" + cal + "'"); };
  // The pull runs after the telling: until it ends the store may still hold the tag it had.
  EXPECT_TRUE(eventually([&] { return tag() != "NULL" && tag() != seen_tag; }, 15s)) << tag();
  EXPECT_EQ(q("SELECT summary FROM events WHERE id = '" + master + "'"), "Theirs!");
  EXPECT_NE(server_text(master).find("SUMMARY:Theirs!"), std::string::npos);
}

TEST_F(SeriesCommands, AFailedPushLeavesTheSeriesForTheRepushWithoutItsOldEtag) {
  const auto master = series();
  for (int status : {503, 403}) {
    script->put_status = status;
    auto deleted = series_call("delete_event_occurrence_cmd", {{"event_id", master}, {"recurrence_id", "2027-03-29T09:00:00"}});
    ASSERT_TRUE(deleted);
    // The failure is announced after the rows are marked, so the wait is for both.
    // A 503 is tried again by the re-push; a 403 is refused for good, kept until the user's next change.
    const std::string failed = status == 403 ? "failed_refused" : "failed_transient";
    ASSERT_TRUE(eventually([&] {
      return q("SELECT push_status FROM events WHERE id = '" + master + "'") == failed &&
             sync_failed("update", status == 403 ? 403 : 0);
    }, 30s)) << status;
    // The rewritten master carries no ETag, so no pull of the old copy replaces it.
    EXPECT_EQ(q("SELECT COALESCE(etag, 'NULL') || '|' || dirty FROM events WHERE id = '" + master + "'"), "NULL|1");
    EXPECT_NE(q("SELECT COALESCE(last_known_etag, 'NULL') FROM events WHERE id = '" + master + "'"), "NULL");
  }
  script->put_status = 0;
}

// What a push of the series hands to the next push of the same resource: the ETag the server gave; a conflict for a
// 412 and for a 403 alike (the rows are refused for good after a 403, kept as the user wrote them); a failure for
// anything else. The next holder here is a ticket the test reserves right behind the command's.
TEST_F(SeriesCommands, APushHandsItsOutcomeToTheNextPushOfTheSeriesA403AsAConflict) {
  const auto master = series();
  const std::string uid = q("SELECT uid FROM events WHERE id = '" + master + "'");
  namespace pq = caldav::push_queue;
  struct Case {
    int put_status;  // 0: the server answers
    const char* handed_on;
    const char* push_status;
    int event_status;  // the failure event's status; -1: no failure event
    const char* occurrence;
  };
  const Case cases[] = {{0, "pushed", "ok", -1, "2027-03-29T09:00:00"},
                        {503, "failed", "failed_transient", 0, "2027-03-30T09:00:00"},
                        {403, "conflict", "failed_refused", 403, "2027-03-31T09:00:00"},
                        {412, "conflict", "failed_conflict", 412, "2027-04-01T09:00:00"}};
  for (const auto& c : cases) {
    script->put_status = c.put_status;
    // The PUT is held until the next ticket is in line behind the command's.
    script->hold_puts = true;
    auto deleted = series_call("delete_event_occurrence_cmd",
                               {{"event_id", master}, {"recurrence_id", c.occurrence}});
    ASSERT_TRUE(deleted) << deleted.error().value.dump();
    auto next = pq::reserve(pq::push_key("event", cal, uid));
    script->hold_puts = false;
    const auto previous = run(next.wait());
    const char* got = std::holds_alternative<pq::Pushed>(previous)     ? "pushed"
                      : std::holds_alternative<pq::Conflict>(previous) ? "conflict"
                      : std::holds_alternative<pq::Failed>(previous)   ? "failed"
                                                                       : "other";
    EXPECT_STREQ(got, c.handed_on) << c.put_status;
    EXPECT_EQ(q("SELECT push_status FROM events WHERE id = '" + master + "'"), c.push_status) << c.put_status;
    if (c.event_status >= 0) {
      EXPECT_TRUE(sync_failed("update", c.event_status)) << c.put_status;
    }
    if (const auto* pushed = std::get_if<pq::Pushed>(&previous)) {
      ASSERT_TRUE(pushed->etag) << "the server's ETag is handed on";
      EXPECT_EQ(q("SELECT etag FROM events WHERE id = '" + master + "'"), *pushed->etag);
    }
    next.complete();
  }
  // A 403 leaves the series dirty until the user's next change; only the 412 gave the server's copy the win.
  script->put_status = 0;
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = '" + uid + "' AND push_status = 'failed_conflict' AND dirty = 0"),
            q("SELECT COUNT(*) FROM events WHERE uid = '" + uid + "'"));
}

// Two deletes in quick succession while the first PUT is on the wire: the second waits for it and goes out under
// the ETag the first one's answer gave, so neither is refused as stale and the server ends with both.
TEST_F(SeriesCommands, TwoQuickEditsSendTheSecondPutUnderTheEtagTheFirstOneGot) {
  const auto master = series();
  const std::string path = path_of_url(resource_url(master));
  const std::string created_etag = q("SELECT etag FROM events WHERE id = '" + master + "'");
  const auto sent_before = script->preconditions().size();
  const auto taken_before = script->etags_taken().size();
  script->hold_puts = true;
  auto first = series_call("delete_event_occurrence_cmd", {{"event_id", master}, {"recurrence_id", "2027-03-29T09:00:00"}});
  ASSERT_TRUE(first) << first.error().value.dump();
  ASSERT_TRUE(eventually([&] {
    auto w = script->written();
    return std::count(w.begin(), w.end(), "PUT " + path) == 2;  // the create's and the first delete's
  }, 15s));
  auto second = series_call("delete_event_occurrence_cmd", {{"event_id", master}, {"recurrence_id", "2027-03-30T09:00:00"}});
  ASSERT_TRUE(second) << second.error().value.dump();
  script->hold_puts = false;

  ASSERT_TRUE(eventually([&] { return script->etags_taken().size() == taken_before + 2; }, 15s));
  ASSERT_TRUE(pushed(master));
  const auto preconditions = script->preconditions();
  const auto etags = script->etags_taken();
  ASSERT_EQ(preconditions.size(), sent_before + 2) << ::testing::PrintToString(preconditions);
  EXPECT_EQ(preconditions[sent_before], "If-Match " + created_etag);
  EXPECT_EQ(preconditions[sent_before + 1], "If-Match " + etags[taken_before]) << ::testing::PrintToString(preconditions);
  EXPECT_NE(etags[taken_before], etags[taken_before + 1]);
  EXPECT_FALSE(sync_failed("update", 412));
  EXPECT_EQ(q("SELECT etag FROM events WHERE id = '" + master + "'"), etags[taken_before + 1]);
  EXPECT_NE(server_text(master).find("EXDATE;TZID=Europe/Berlin:20270329T090000,20270330T090000"), std::string::npos)
      << server_text(master);
}

// Every row of the series shows the push in flight while its PUT is on the wire: the first edit's rows carry the mark
// its own save wrote, and a second edit queued behind it has its rows marked again after the first push settled them.
TEST_F(SeriesCommands, EveryRowShowsThePushInFlightWhileItsPutIsOnTheWire) {
  const auto master = series();
  const std::string uid = q("SELECT uid FROM events WHERE id = '" + master + "'");
  const std::string path = path_of_url(resource_url(master));
  const auto puts = [&] {
    auto w = script->written();
    return std::count(w.begin(), w.end(), "PUT " + path);
  };
  const auto not_pending = [&] {
    return q("SELECT COUNT(*) FROM events WHERE uid = '" + uid + "' AND push_status IS NOT 'pending'");
  };
  const auto before = puts();
  script->hold_puts = true;
  edit_occurrence(master, "2027-03-29T09:00:00", "2027-03-29T11:00:00", "First");
  ASSERT_TRUE(eventually([&] { return puts() == before + 1; }, 15s));
  EXPECT_EQ(not_pending(), "0");
  edit_occurrence(master, "2027-03-30T09:00:00", "2027-03-30T11:00:00", "Second");
  script->puts_let_through = 1;
  ASSERT_TRUE(eventually([&] { return puts() == before + 2; }, 15s));
  EXPECT_EQ(not_pending(), "0");
  script->hold_puts = false;
  ASSERT_TRUE(eventually([&] { return server_text(master).find("SUMMARY:Second") != std::string::npos; }, 15s));
  ASSERT_TRUE(pushed(master));
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = '" + uid + "' AND push_status IS NOT 'ok'"), "0");
}

// A split's save marks both halves in flight for their PUTs: the old half's master too, whose own save clears its
// push state, and the new half's row, which waits for the old half's answer before its own PUT goes out (a split
// whose old half loses leaves no new series); once both PUTs are answered every row of both halves is clean.
TEST_F(SeriesCommands, EveryRowOfBothHalvesOfASplitShowsThePushInFlightWhileItsPutIsOnTheWire) {
  const auto master = series();
  edit_occurrence(master, "2027-03-27T09:00:00", "2027-03-27T11:00:00", "Early");
  ASSERT_TRUE(pushed(master));
  const std::string uid = q("SELECT uid FROM events WHERE id = '" + master + "'");
  const auto puts = [&] {
    auto w = script->written();
    return std::count_if(w.begin(), w.end(), [](const std::string& line) { return line.starts_with("PUT "); });
  };
  const auto before = puts();
  script->hold_puts = true;
  auto split = split_on_the_29th(master);
  ASSERT_TRUE(split) << split.error().value.dump();
  const auto fresh = split->get<std::string>();
  const std::string fresh_uid = q("SELECT uid FROM events WHERE id = '" + fresh + "'");
  ASSERT_TRUE(eventually([&] { return puts() == before + 1; }, 15s));
  const auto written = script->written();
  EXPECT_NE(written.back().find(path_of_url(resource_url(master))), std::string::npos) << written.back();
  const std::string halves = "uid IN ('" + uid + "', '" + fresh_uid + "')";
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE " + halves), "3");
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE " + halves + " AND push_status IS NOT 'pending'"), "0");
  script->puts_let_through = 1;
  ASSERT_TRUE(eventually([&] { return puts() == before + 2; }, 15s));
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = '" + fresh_uid + "' AND push_status IS NOT 'pending'"), "0");
  script->hold_puts = false;
  ASSERT_TRUE(eventually([&] { return server_text(master).find("UNTIL=20270329T065959Z") != std::string::npos; }, 15s));
  ASSERT_TRUE(eventually([&] { return server_text(fresh).find("SUMMARY:Standup v2") != std::string::npos; }, 15s));
  ASSERT_TRUE(pushed(master));
  ASSERT_TRUE(pushed(fresh));
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE " + halves + " AND push_status IS NOT 'ok'"), "0");
}

// A failed push may be sent again by the very next pass, as after the wait a user's next sync comes.
class SeriesCommandsResentAtOnce : public SeriesCommands {
 protected:
  static void SetUpTestSuite() {
    setenv("BRIMLET_PUSH_RETRY_WAIT_SECONDS", "0", 1);
    SeriesCommands::SetUpTestSuite();
  }
};

// The server not running while an occurrence is deleted: the command answers, the push fails as never answered
// (status 0) and stays for later; once the server is back, the next pass sends the series once.
TEST_F(SeriesCommandsResentAtOnce, AnEditMadeWhileTheServerIsDownIsSentOnceByTheNextPass) {
  const auto master = series();
  script->refuse = true;
  auto deleted = series_call("delete_event_occurrence_cmd", {{"event_id", master}, {"recurrence_id", "2027-03-29T09:00:00"}});
  ASSERT_TRUE(deleted) << deleted.error().value.dump();
  ASSERT_TRUE(eventually([&] {
    return q("SELECT push_status FROM events WHERE id = '" + master + "'") == "failed_transient" && sync_failed("update", 0);
  }, 30s)) << ::testing::PrintToString(seen());
  EXPECT_EQ(q("SELECT dirty FROM events WHERE id = '" + master + "'"), "1");
  EXPECT_EQ(server_text(master).find("EXDATE"), std::string::npos);

  script->refuse = false;
  const auto url = path_of_url(resource_url(master));
  auto before = script->written();
  auto passed = run(brimlet::calendar::sync::sync_all(pool, account_id, rt::CancellationToken{}));
  ASSERT_TRUE(passed) << passed.error();
  const auto after = script->written();
  EXPECT_EQ(std::count(after.begin() + static_cast<std::ptrdiff_t>(before.size()), after.end(), "PUT " + url), 1)
      << ::testing::PrintToString(after);
  EXPECT_EQ(q("SELECT dirty || push_status FROM events WHERE id = '" + master + "'"), "0ok");
  EXPECT_NE(server_text(master).find("EXDATE;TZID=Europe/Berlin:20270329T090000"), std::string::npos)
      << server_text(master);
}

// The Google paths change rows only and leave the server write to the account's Google push (which, without a
// Google token here, ends failed and leaves the rows dirty).
TEST_F(SeriesCommands, GoogleSeriesCommandsChangeRowsInOneGoAndStartTheGooglePush) {
  Json request = berlin_daily(cal, "FREQ=DAILY;COUNT=10");
  request["calendar_id"] = "gcal";
  const auto master = create(request, "gm");
  ASSERT_FALSE(master.empty());
  auto gm_call = [&](const std::string& name, Json r) { return call(name, {{"accountId", "gm"}, {"request", std::move(r)}}); };

  for (int round = 0; round < 2; ++round) {
    auto deleted = gm_call("delete_event_occurrence_cmd", {{"event_id", master}, {"recurrence_id", "2027-03-29T09:00:00"}});
    ASSERT_TRUE(deleted) << deleted.error().value.dump();
  }
  EXPECT_EQ(q("SELECT COUNT(*) || status || dirty FROM events WHERE recurrence_id = '2027-03-29T09:00:00'"), "1CANCELLED1");

  // Google times are stored exactly as sent.
  auto edited = gm_call("update_event_exception_cmd", {{"event_id", master},
                                                       {"recurrence_id", "2027-03-31T09:00:00"},
                                                       {"summary", "Later"},
                                                       {"dtstart", "2027-03-31T08:00:00Z"},
                                                       {"all_day", false}});
  ASSERT_TRUE(edited) << edited.error().value.dump();
  EXPECT_EQ(q("SELECT dtstart FROM events WHERE id = '" + edited->get<std::string>() + "'"), "2027-03-31T08:00:00Z");

  // This calendar was never listed by Google, so it allows no Meet. A split with Meet on a calendar whose Google
  // answer allows it, and a series someone else organises, are tested against the Google fake (gcal_series_ipc_test).
  const Json split_request = {{"event_id", master}, {"split_at", "2027-03-30T07:00:00Z"}, {"summary", "v2"},
                              {"dtstart", "2027-03-30T09:00:00"}, {"all_day", false}};
  Json with_meet = split_request;
  with_meet["use_google_meet"] = true;
  auto split = gm_call("split_recurring_event_cmd", with_meet);
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().value["message"], "error.calendar.google_meet_unsupported");
  split = gm_call("split_recurring_event_cmd", split_request);
  ASSERT_TRUE(split) << split.error().value.dump();
  const auto fresh = split->get<std::string>();
  EXPECT_EQ(q("SELECT rrule || '|' || dirty || '|' || COALESCE(url, '') FROM events WHERE id = '" + fresh + "'"),
            "FREQ=DAILY;COUNT=6|1|");
  EXPECT_EQ(q("SELECT rrule FROM events WHERE id = '" + master + "'"), "FREQ=DAILY;UNTIL=20270330T065959Z");
  // The exception after the point went with the old series' end; the cancelled one before it stays.
  EXPECT_EQ(q("SELECT group_concat(recurrence_id) FROM events WHERE recurrence_id IS NOT NULL"), "2027-03-29T09:00:00");

  auto ended = gm_call("truncate_recurring_event_future_cmd", {{"event_id", master}, {"split_at", "2027-03-29T07:00:00Z"}});
  ASSERT_TRUE(ended) << ended.error().value.dump();
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE recurrence_id IS NOT NULL"), "0");
  EXPECT_TRUE(eventually([&] { return saw("calendar:auto_sync_started {\"account_id\":\"gm\",\"trigger\":\"gmail_push\"}"); }, 5s));
}

}  // namespace
}  // namespace brimlet::commands
