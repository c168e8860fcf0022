// The mapping of Google events to local rows and the comparisons of Google's times with recurrence ids, as
// tables of cases; every case is run in zones on both sides of UTC, since none of it may depend on the local zone.
#include <gtest/gtest.h>

#include "gmail/calendar/decode.h"
#include "gmail/calendar/map.h"
#include "support/zone_for_scope.h"

namespace brimlet::gmail::calendar::map {
namespace {

using models::GDateTime;
using ::brimlet::testing::kZonesAroundUtc;
using ::brimlet::testing::ZoneForScope;

// A body that cannot be decoded is recorded as a failure with its error text, and an empty event
// is returned so that the caller never dereferences a missing value. ASSERT cannot be used here,
// since it needs a function returning void.
models::GEvent decoded(const std::string& json) {
  auto e = decode::event(json);
  EXPECT_TRUE(e) << e.error();
  return e ? *e : models::GEvent{};
}

// A start with a known zone is stored as that zone's wall time without offset. With no zone, or an
// unknown one such as Not/AZone, it becomes UTC text: 10:00+09:00 is stored as 01:00:00Z.
TEST(GoogleEventMapping, TimesZonesAndAllDayEnds) {
  struct Case {
    const char* json;
    const char* dtstart;
    // The end follows the form of the start. 22:00-05:00 on 9 March is 03:00Z on the 10th, which
    // is 12:00 in Seoul. An end that cannot be read ("yesterday") is left out and does not cost
    // the event.
    const char* dtend;  // "" for none
    const char* zone;   // "" for none
    // Filled only when the end's zone differs from the start's: the first row names Asia/Seoul
    // twice and expects none.
    const char* end_zone;
    // Follows from a start given as a plain date. The end date is stored as sent, so a one-day
    // event on 1 May ends on 2 May.
    bool all_day;
  } cases[] = {
      {R"({"id":"a","start":{"dateTime":"2024-03-10T10:00:00+09:00","timeZone":"Asia/Seoul"},
           "end":{"dateTime":"2024-03-10T11:00:00+09:00","timeZone":"Asia/Seoul"}})",
       "2024-03-10T10:00:00", "2024-03-10T11:00:00", "Asia/Seoul", "", false},
      {R"({"id":"a","start":{"dateTime":"2024-03-10T10:00:00+09:00"},"end":{"dateTime":"2024-03-10T11:00:00+09:00"}})",
       "2024-03-10T01:00:00Z", "2024-03-10T02:00:00Z", "", "", false},
      {R"({"id":"a","start":{"dateTime":"2024-03-10T10:00:00+09:00","timeZone":"Not/AZone"}})", "2024-03-10T01:00:00Z",
       "", "", "", false},
      // An end in another zone is written in the start's wall time; its zone kept beside.
      {R"({"id":"a","start":{"dateTime":"2024-03-10T10:00:00+09:00","timeZone":"Asia/Seoul"},
           "end":{"dateTime":"2024-03-09T22:00:00-05:00","timeZone":"America/New_York"}})",
       "2024-03-10T10:00:00", "2024-03-10T12:00:00", "Asia/Seoul", "America/New_York", false},
      // A start without zone: the end as UTC text, its zone still kept.
      {R"({"id":"a","start":{"dateTime":"2024-03-10T10:00:00Z"},
           "end":{"dateTime":"2024-03-10T07:00:00-05:00","timeZone":"America/New_York"}})",
       "2024-03-10T10:00:00Z", "2024-03-10T12:00:00Z", "", "America/New_York", false},
      {R"({"id":"a","start":{"date":"2024-05-01"},"end":{"date":"2024-05-02"}})", "2024-05-01", "2024-05-02", "", "",
       true},
      {R"({"id":"a","start":{"dateTime":"2024-03-10T10:00:00Z"},"end":{"dateTime":"yesterday"}})",
       "2024-03-10T10:00:00Z", "", "", "", false},
  };
  for (const char* zone : kZonesAroundUtc) {
    ZoneForScope local(zone);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(zone) + " " + c.json);
      auto m = map_event(decoded(c.json));
      // An ASSERT, because the lines below dereference the mapped event.
      ASSERT_TRUE(m);
      EXPECT_EQ(m->dtstart, c.dtstart);
      EXPECT_EQ(m->dtend.value_or(""), c.dtend);
      EXPECT_EQ(m->event_timezone.value_or(""), c.zone);
      EXPECT_EQ(m->event_end_timezone.value_or(""), c.end_zone);
      EXPECT_EQ(m->all_day, c.all_day);
    }
  }
}

TEST(GoogleEventMapping, SkipsWhatCannotBeStoredSafely) {
  // A cancelled event without start maps with an empty start; the same event confirmed is skipped; an instance
  // without its original start is skipped even when cancelled, so that it can never overwrite its master.
  auto cancelled = map_event(decoded(R"({"id":"a","status":"CANCELLED"})"));
  // The status is matched without regard to case: the event above says "CANCELLED".
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->cancelled);
  EXPECT_EQ(cancelled->dtstart, "");
  EXPECT_FALSE(map_event(decoded(R"({"id":"a","status":"confirmed"})")));
  EXPECT_FALSE(map_event(decoded(R"({"id":"a_1","status":"cancelled","recurringEventId":"a"})")));
  // An originalStartTime without a date or time counts as missing, so the instance is skipped
  // although its own start is good.
  EXPECT_FALSE(map_event(decoded(
      R"({"id":"a_1","recurringEventId":"a","start":{"dateTime":"2024-03-10T10:00:00Z"},"originalStartTime":{}})")));
}

TEST(GoogleEventMapping, RecurrenceGuestsRemindersPaletteAndConference) {
  auto m = map_event(decoded(R"({"id":"s","start":{"dateTime":"2024-01-01T10:00:00Z"},
      "recurrence":["  RRULE:FREQ=WEEKLY ","EXDATE;TZID=Asia/Seoul:20240101T100000, 20240108T100000","RRULE:FREQ=DAILY",
                    "RDATE:20240301T100000","garbage"],
      "organizer":{"email":"boss@example.org","displayName":"Boss"},
      "attendees":[{"email":"o@example.org","organizer":true,"optional":true,"responseStatus":"accepted"},
                   {"email":"r@example.org","resource":true,"responseStatus":"Accepted","additionalGuests":2,"id":"g1"},
                   {"displayName":"no address"}],
      "reminders":{"useDefault":false,"overrides":[{"minutes":50000},{"minutes":-5,"method":"email"}]},
      "colorId":"11","transparency":"transparent","visibility":"private","hangoutLink":"https://meet.example/x",
      "conferenceData":{"conferenceId":"c1"}})"));
  ASSERT_TRUE(m);
  // The first RRULE wins, without its name and outer blanks; the later FREQ=DAILY is dropped, and
  // so is the line "garbage".
  EXPECT_EQ(m->rrule.value_or(""), "FREQ=WEEKLY");
  // Parameters such as TZID are not kept, and the blank after the comma goes, so that the list can
  // be split at commas alone.
  EXPECT_EQ(m->exdate.value_or(""), "20240101T100000,20240108T100000");
  EXPECT_EQ(m->rdate.value_or(""), "20240301T100000");
  EXPECT_EQ(m->organizer.value_or(""), "mailto:boss@example.org");
  EXPECT_EQ(m->organizer_cn.value_or(""), "Boss");
  // The guest without an address is left out. Being the organizer outranks being optional, hence
  // CHAIR. Answers are matched by exact case, so "Accepted" gives a null partstat. The last two
  // members are written only for a guest that has them, while the others appear as null.
  EXPECT_EQ(m->attendees_json,
            R"([{"email":"o@example.org","cn":null,"role":"CHAIR","partstat":"ACCEPTED","cutype":"INDIVIDUAL",)"
            R"("rsvp":null},{"email":"r@example.org","cn":null,"role":"REQ-PARTICIPANT","partstat":null,)"
            R"("cutype":"RESOURCE","rsvp":null,"additional_guests":2,"provider_id":"g1"}])");
  ASSERT_TRUE(m->reminders);
  // Minutes before the start become negative seconds. 50000 is first cut to 40320 minutes (four
  // weeks), and 40320 times 60 is 2419200; -5 is raised to 0. An override without a method is a
  // popup.
  EXPECT_EQ(*m->reminders, (std::vector<ReminderOverride>{{-2419200, "popup"}, {0, "email"}}));
  EXPECT_EQ(m->color.value_or(""), "#DC2127");
  EXPECT_EQ(m->transp.value_or(""), "TRANSPARENT");
  EXPECT_EQ(m->classification.value_or(""), "PRIVATE");
  // The link stands beside conferenceData in the event and is merged into the stored object, so
  // one column holds both.
  EXPECT_EQ(m->conference_json.value_or(""), R"({"conferenceId":"c1","hangoutLink":"https://meet.example/x"})");

  // Here each member is present but carries a default or unknown value: colour 12 is not in the
  // palette, and "default" and "opaque" are stored as nothing.
  auto plain = map_event(decoded(R"({"id":"p","start":{"date":"2024-01-01"},"colorId":"12",
      "reminders":{"useDefault":true,"overrides":[{"minutes":5}]},"visibility":"default","transparency":"opaque"})"));
  ASSERT_TRUE(plain);
  // With useDefault true the overrides are ignored and the field stays empty, which is not the
  // same as an empty list.
  EXPECT_FALSE(plain->reminders);
  EXPECT_FALSE(plain->color);
  EXPECT_FALSE(plain->transp);
  EXPECT_FALSE(plain->classification);
  EXPECT_FALSE(plain->conference_json);
  // Having no guests is the text of an empty array, never an empty string or null.
  EXPECT_EQ(plain->attendees_json, "[]");
  auto none = map_event(decoded(R"({"id":"p","start":{"date":"2024-01-01"},"reminders":{}})"));
  // Reminders without useDefault and without overrides give a list that is present and empty: the
  // event has no reminders, rather than the calendar's default ones.
  ASSERT_TRUE(none && none->reminders);
  EXPECT_TRUE(none->reminders->empty());
}

// One bad item fails the whole page and is not dropped from it. A null is refused for attendees,
// recurrence and a guest's flag, and so are a repeated key, an id that is not a string and an
// override without minutes.
TEST(GoogleEventDecoding, RefusesTheWholeAnswerForOneBadMember) {
  const char* refused[] = {
      R"({"items":[{"id":"a"},{"summary":"no id"}]})",
      R"({"items":[{"id":"a","attendees":null}]})",
      R"({"items":[{"id":"a","recurrence":null}]})",
      R"({"items":[{"id":"a","attendees":[{"email":"x","optional":null}]}]})",
      R"({"items":[{"id":"a","reminders":{"overrides":[{"method":"popup"}]}}]})",
      R"({"items":[{"id":"a","id":"b"}]})",
      R"({"items":[{"id":7}]})",
  };
  for (const char* body : refused) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(decode::event_list(body));
  }
  // The counterpart that must pass: null is allowed for reminders, an unknown member is ignored,
  // and conferenceData of the wrong shape does not fail the decoding.
  auto ok = decode::event_list(R"({"items":[{"id":"a","reminders":null,"iCalUID":"x@y","futureMember":[1],
      "attendees":[{"email":"x"}],"conferenceData":[1,2]}]})");
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->items.size(), 1u);
  EXPECT_FALSE(ok->items[0].reminders);
  EXPECT_FALSE(ok->items[0].attendees[0].optional);
  EXPECT_FALSE(ok->items[0].attendees[0].self);
  EXPECT_FALSE(ok->next_page_token);
  // Conference data that is not an object is not used.
  EXPECT_FALSE(conference_json(ok->items[0]));
  // A listing without "items" is an empty page, not an error.
  auto empty = decode::event_list("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->items.empty());
}

TEST(GoogleRecurrenceIds, InstantsFramesAndInstanceMatches) {
  for (const char* zone : kZonesAroundUtc) {
    SCOPED_TRACE(zone);
    ZoneForScope local(zone);
    // Berlin 2024-03-31 02:30 does not exist; 2024-10-27 02:30 happens twice (the earlier is 00:30Z).
    EXPECT_FALSE(rid_to_instant("2024-03-31T02:30:00", "Europe/Berlin"));
    // The first 02:30 is still at +02:00, so it is 00:30Z; the second, at +01:00, would be 01:30Z.
    EXPECT_EQ(utc_text(*rid_to_instant("2024-10-27T02:30:00", "Europe/Berlin")), "2024-10-27T00:30:00Z");
    // Without a zone, a date stands for midnight UTC and a wall time is read as UTC, never as
    // local time.
    EXPECT_EQ(utc_text(*rid_to_instant("2024-05-01", std::nullopt)), "2024-05-01T00:00:00Z");
    EXPECT_EQ(utc_text(*rid_to_instant("2024-05-01T09:00:00", std::nullopt)), "2024-05-01T09:00:00Z");
    // An offset in the text wins over the zone passed in: 09:00+09:00 is 00:00Z, and Berlin plays
    // no part.
    EXPECT_EQ(utc_text(*rid_to_instant("2024-05-01T09:00:00+09:00", "Europe/Berlin")), "2024-05-01T00:00:00Z");
    // The compact form is not read, even though it names a clear instant.
    EXPECT_FALSE(rid_to_instant("20240501T090000Z", std::nullopt));

    // Rewrites an id in the form its series uses: 00:00Z is 09:00 in Seoul, so the result is that
    // wall time without an offset.
    EXPECT_EQ(rid_in_series_frame("2024-01-12T00:00:00Z", std::nullopt, "Asia/Seoul", false).value_or(""),
              "2024-01-12T09:00:00");
    // With no series zone the last argument decides: true gives UTC text, false gives no result,
    // as the same id shows two lines down.
    EXPECT_EQ(rid_in_series_frame("2024-01-12T09:00:00", "Asia/Seoul", std::nullopt, true).value_or(""),
              "2024-01-12T00:00:00Z");
    EXPECT_FALSE(rid_in_series_frame("2024-01-12T09:00:00", "Asia/Seoul", std::nullopt, false));
    // A plain date has no time of day to move between zones, so there is no result.
    EXPECT_FALSE(rid_in_series_frame("2024-01-12", std::nullopt, "Asia/Seoul", true));

    const GDateTime all_day{"2024-05-01", std::nullopt, std::nullopt};
    // An all-day instance matches its date written plainly or as midnight UTC.
    EXPECT_TRUE(instance_matches_recurrence_id(all_day, "2024-05-01", std::nullopt));
    EXPECT_TRUE(instance_matches_recurrence_id(all_day, "2024-05-01T00:00:00Z", std::nullopt));
    EXPECT_FALSE(instance_matches_recurrence_id(all_day, "2024-05-02", std::nullopt));
    const GDateTime seoul{std::nullopt, "2024-01-12T09:00:00+09:00", "Asia/Seoul"};
    // The same instant may be written as Seoul wall time or as UTC; 09:00 in Seoul and 00:00Z both
    // match.
    EXPECT_TRUE(instance_matches_recurrence_id(seoul, "2024-01-12T09:00:00", "Asia/Seoul"));
    EXPECT_TRUE(instance_matches_recurrence_id(seoul, "2024-01-12T00:00:00Z", "Asia/Seoul"));
    EXPECT_FALSE(instance_matches_recurrence_id(seoul, "2024-01-12T10:00:00", "Asia/Seoul"));
    EXPECT_FALSE(instance_matches_recurrence_id(std::nullopt, "2024-01-12T09:00:00", "Asia/Seoul"));
    // A recurrence id inside the zone's skipped hour never matches by instant.
    const GDateTime berlin{std::nullopt, "2024-03-31T03:30:00+02:00", "Europe/Berlin"};
    // The instance is at 01:30Z. Reading the missing 02:30 with the winter offset +01:00 would
    // also give 01:30Z and a false match, so the conversion has to fail here.
    EXPECT_FALSE(instance_matches_recurrence_id(berlin, "2024-03-31T02:30:00", "Europe/Berlin"));
  }
}

// Any one reason is enough: no organiser address, no guests, a blank account, or an address equal
// to the account or to the identity. Only the last row, a foreign organiser with guests, has none
// of them.
TEST(GoogleOrganiserChecks, SelfOrganisedWhenNoOtherOrganiserIsNamed) {
  struct Case {
    std::optional<std::string> organizer;
    // With no guests the event counts as self-organised even when it names someone else.
    std::size_t attendees;
    const char* account;
    // A second address that counts as the user's own, compared without outer blanks and case; in
    // the team row it alone decides.
    const char* identity;
    bool self;
  } cases[] = {
      {"MAILTO:Me@Example.org", 2, "me@example.org", "", true},
      {std::nullopt, 2, "me@example.org", "", true},
      {"mailto:boss@example.org", 0, "me@example.org", "", true},
      {"mailto:", 2, "me@example.org", "", true},
      {"mailto:boss@example.org", 2, " ", "", true},
      {"mailto:team@group.example", 2, "me@example.org", " TEAM@group.example ", true},
      {"mailto:boss@example.org", 2, "me@example.org", "me@example.org", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.organizer.value_or("(none)"));
    EXPECT_EQ(is_self_organized(c.organizer, c.attendees, c.account, c.identity), c.self);
  }
}

}  // namespace
}  // namespace brimlet::gmail::calendar::map
