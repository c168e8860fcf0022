// Local event rows as Google bodies, compared as serialised text where the members' order is fixed, and their
// round trip through the pull mapping; zones on both sides of UTC.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "calendar/google_sync/push.h"
#include "gmail/calendar/decode.h"
#include "gmail/calendar/map.h"
#include "support/zone_for_scope.h"

namespace brimlet::gmail::calendar::map {
namespace {

using Json = nlohmann::json;
using ::brimlet::testing::kZonesAroundUtc;
using ::brimlet::testing::ZoneForScope;

TEST(GoogleEventBody, StartAndEndObjects) {
  // A value ending in Z is sent unchanged, with the zone only as a name beside it. A value without
  // an offset takes the offset of `zone`; `label` replaces the name but not the offset, so Seoul's
  // 10:00 stays +09:00 under New York's name. With an unknown zone or none, the value is read as
  // UTC and no timeZone is written. An all-day value carries the date alone.
  struct Case {
    const char* value;
    bool all_day;
    std::optional<std::string> zone, label;
    const char* json;
  } cases[] = {
      {"2024-05-01", true, "Asia/Seoul", std::nullopt, R"({"date":"2024-05-01"})"},
      {"2024-05-01T10:00:00Z", false, "Asia/Seoul", std::nullopt,
       R"({"dateTime":"2024-05-01T10:00:00Z","timeZone":"Asia/Seoul"})"},
      {"2024-05-01T10:00:00", false, "Asia/Seoul", std::nullopt,
       R"({"dateTime":"2024-05-01T10:00:00+09:00","timeZone":"Asia/Seoul"})"},
      {"2024-05-01T10:00:00", false, "Asia/Seoul", "America/New_York",
       R"({"dateTime":"2024-05-01T10:00:00+09:00","timeZone":"America/New_York"})"},
      {"2024-05-01T10:00:00", false, "UTC", std::nullopt, R"({"dateTime":"2024-05-01T10:00:00+00:00","timeZone":"UTC"})"},
      // The spring gap moves an hour later; the autumn overlap takes the earlier instant.
      {"2024-03-31T02:30:00", false, "Europe/Berlin", std::nullopt,
       R"({"dateTime":"2024-03-31T03:30:00+02:00","timeZone":"Europe/Berlin"})"},
      {"2024-10-27T02:30:00", false, "Europe/Berlin", std::nullopt,
       R"({"dateTime":"2024-10-27T02:30:00+02:00","timeZone":"Europe/Berlin"})"},
      {"2024-05-01T10:00:00", false, "Not/AZone", std::nullopt, R"({"dateTime":"2024-05-01T10:00:00Z"})"},
      {"2024-05-01T10:00:00", false, std::nullopt, std::nullopt, R"({"dateTime":"2024-05-01T10:00:00Z"})"},
  };
  // The machine's own zone must not leak into the text, so each case gives the same result under
  // every one of these.
  for (const char* zone : kZonesAroundUtc) {
    ZoneForScope local(zone);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(zone) + " " + c.value + " " + c.zone.value_or("-"));
      EXPECT_EQ(datetime_to_gjson_with_label(c.value, c.all_day, c.zone, c.label), c.json);
    }
  }
}

TEST(GoogleEventBody, WholeBodiesInTheirMemberOrder) {
  EventBodyInput timed;
  timed.dtstart = "2024-05-01T10:00:00";
  timed.event_timezone = "Asia/Seoul";
  // The three forms are a date, a UTC time and a local time. Each becomes an EXDATE line of its
  // own, the last with the event's zone, and the blank after the comma is dropped.
  timed.exdate = "20240501,20240508T010000Z, 20240515T100000";
  timed.rrule = "FREQ=WEEKLY";
  timed.attendees_json =
      R"([{"email":"a@example.org","cn":"A","role":"OPT-PARTICIPANT","partstat":"ACCEPTED"},)"
      R"({"email":"room@example.org","cutype":"ROOM","partstat":"accepted","additional_guests":1},{"email":""}])";
  // Offsets are in seconds, negative before the start, and become whole minutes: -900 gives 15 and
  // -30 gives 0. A reminder after the start, 600, also gives 0, and -3000000 would be 50000
  // minutes but is held at 40320.
  timed.reminders = std::vector<ReminderOverride>{{-900, ""}, {-30, "email"}, {600, "popup"}, {-3000000, "popup"}};
  // One step of blue away from #a4bdfc, Google's event colour 1, and still sent as that colour.
  timed.color = "#A4BDFD";
  timed.transp = "TRANSPARENT";
  timed.classification = "CONFIDENTIAL";
  // No end was given, so a timed event ends at its start. The unset summary is left out, while the
  // unset description and location are written as null. The room's lower-case "accepted" is not a
  // recognised status, so it gets no responseStatus.
  EXPECT_EQ(build_event_body(timed),
            R"({"attendees":[{"displayName":"A","email":"a@example.org","optional":true,"responseStatus":"accepted"},)"
            R"({"additionalGuests":1,"email":"room@example.org","resource":true}],"colorId":"1","description":null,)"
            R"("end":{"dateTime":"2024-05-01T10:00:00+09:00","timeZone":"Asia/Seoul"},"location":null,)"
            R"("recurrence":["RRULE:FREQ=WEEKLY","EXDATE;VALUE=DATE:20240501","EXDATE:20240508T010000Z",)"
            R"("EXDATE;TZID=Asia/Seoul:20240515T100000"],"reminders":{"overrides":[{"method":"popup","minutes":15},)"
            R"({"method":"email","minutes":0},{"method":"popup","minutes":0},{"method":"popup","minutes":40320}],)"
            R"("useDefault":false},"start":{"dateTime":"2024-05-01T10:00:00+09:00","timeZone":"Asia/Seoul"},)"
            R"("transparency":"transparent","visibility":"confidential"})");

  EventBodyInput all_day;
  all_day.dtstart = "2024-12-31";
  // Google's all-day end is exclusive, so a missing end becomes the day after the start, here in
  // the next year.
  all_day.all_day = true;
  all_day.summary = "";
  // For an all-day event the whole list goes into a single VALUE=DATE line, unlike the timed event
  // above.
  all_day.exdate = "20250107,20250114T010000Z";
  // Text that cannot be parsed leaves the attendees member out and does not stop the body from
  // being built.
  all_day.attendees_json = "not json";
  // A list that is set but empty means no reminders at all: useDefault is false. One that is not
  // set, as in `bare` below, leaves the calendar's defaults on.
  all_day.reminders = std::vector<ReminderOverride>{};
  all_day.color = "nonsense";
  EXPECT_EQ(build_event_body(all_day),
            R"({"colorId":null,"description":null,"end":{"date":"2025-01-01"},"location":null,)"
            R"("recurrence":["EXDATE;VALUE=DATE:20250107,20250114T010000Z"],"reminders":{"overrides":[],)"
            R"("useDefault":false},"start":{"date":"2024-12-31"},"summary":"","transparency":"opaque",)"
            R"("visibility":"default"})");
  all_day.dtend = "2024-12-31";  // an end that is not after the start becomes the next day
  EXPECT_NE(build_event_body(all_day).find(R"("end":{"date":"2025-01-01"})"), std::string::npos);

  EventBodyInput bare;
  bare.dtstart = "2024-05-01T10:00:00Z";
  // The master body writes empty attendees and recurrence arrays, where the body above has no
  // attendees member. A UTC start without a zone gets no timeZone.
  EXPECT_EQ(build_master_event_body(bare),
            R"({"attendees":[],"colorId":null,"description":null,"end":{"dateTime":"2024-05-01T10:00:00Z"},)"
            R"("location":null,"recurrence":[],"reminders":{"useDefault":true},)"
            R"("start":{"dateTime":"2024-05-01T10:00:00Z"},"transparency":"opaque","visibility":"default"})");
}

TEST(GoogleEventBody, RoundTripsThroughThePullMapping) {
  struct Case {
    EventBodyInput row;
  };
  std::vector<EventBodyInput> rows;
  {
    EventBodyInput r;
    r.dtstart = "2024-05-01T10:00:00";
    r.dtend = "2024-05-01T12:00:00";
    r.event_timezone = "Asia/Seoul";
    // Start and end are in different zones: 10:00 in Seoul is 01:00 UTC and 12:00 in Los Angeles
    // is 19:00 UTC. Both wall times and both zone names have to survive the trip.
    r.event_end_timezone = "America/Los_Angeles";
    r.summary = "Zoned";
    // A whole number of minutes, because the body holds minutes: -600 becomes 10 and comes back as
    // -600, while -30 would return as 0.
    r.reminders = std::vector<ReminderOverride>{{-600, "popup"}};
    r.color = "#5484ED";
    rows.push_back(r);
    EventBodyInput u;
    u.dtstart = "2024-05-01T10:00:00Z";
    u.dtend = "2024-05-01T11:00:00Z";
    u.transp = "TRANSPARENT";
    u.classification = "PRIVATE";
    rows.push_back(u);
    EventBodyInput d;
    d.dtstart = "2024-05-01";
    // The end is exclusive, so this event covers the first and second of May.
    d.dtend = "2024-05-03";
    d.all_day = true;
    d.rrule = "FREQ=YEARLY";
    d.attendees_json = R"([{"email":"x@example.org","role":"REQ-PARTICIPANT","partstat":"TENTATIVE"}])";
    rows.push_back(d);
  }
  for (const char* zone : kZonesAroundUtc) {
    ZoneForScope local(zone);
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(zone) + " " + row.dtstart);
      Json body = Json::parse(build_event_body(row));
      // The built body carries no id, so one is added to make it look like a pulled event.
      body["id"] = "e1";
      auto event = decode::event(body.dump());
      ASSERT_TRUE(event) << event.error();
      auto back = map_event(*event);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->dtstart, row.dtstart);
      EXPECT_EQ(back->dtend, row.dtend);
      EXPECT_EQ(back->all_day, row.all_day);
      EXPECT_EQ(back->event_timezone, row.event_timezone);
      EXPECT_EQ(back->event_end_timezone, row.event_end_timezone);
      EXPECT_EQ(back->rrule, row.rrule);
      EXPECT_EQ(back->color, row.color);
      EXPECT_EQ(back->transp, row.transp);
      EXPECT_EQ(back->classification, row.classification);
      EXPECT_EQ(back->summary, row.summary);
      // A row that never set its reminders must come back with them unset, not as an empty list.
      // The guests are not among the fields compared here.
      EXPECT_EQ(back->reminders, row.reminders);
    }
  }
}

TEST(GoogleEventBody, InstantKeysGuestCutsAndRefusals) {
  // Keys stand for instants, not texts: 10:00 in Seoul and 01:00 UTC are equal. The next line
  // shows that equal clock times in different zones are not.
  EXPECT_EQ(instant_key("2024-05-01T10:00:00", false, "Asia/Seoul"), instant_key("2024-05-01T01:00:00Z", false, std::nullopt));
  EXPECT_NE(instant_key("2024-05-01T10:00:00", false, "Asia/Seoul"), instant_key("2024-05-01T10:00:00Z", false, std::nullopt));
  // An all-day key is the date alone, with the time cut off.
  EXPECT_EQ(instant_key("2024-05-01T10:00:00", true, std::nullopt), "2024-05-01");

  // Only the guest's own members stay, and the summary is dropped. Text that is not a JSON object
  // comes back unchanged.
  EXPECT_EQ(attendee_copy_patch_body(R"({"summary":"x","reminders":{"useDefault":true},"transparency":"opaque"})"),
            R"({"reminders":{"useDefault":true},"transparency":"opaque"})");
  EXPECT_EQ(attendee_copy_patch_body("[1]"), "[1]");

  // Both the 403 and the exact reason are needed. The same words under a 412, or in an error
  // already classed as a rate limit, do not count.
  EXPECT_TRUE(is_forbidden_for_non_organizer(GmailError::http(403, R"({"reason":"forbiddenForNonOrganizer"})")));
  EXPECT_FALSE(is_forbidden_for_non_organizer(GmailError::http(403, R"({"reason":"forbidden"})")));
  EXPECT_FALSE(is_forbidden_for_non_organizer(GmailError::http(412, "forbiddenForNonOrganizer")));
  EXPECT_FALSE(is_forbidden_for_non_organizer(
      GmailError::of(GmailError::Kind::rate_limited, "403: forbiddenForNonOrganizer")));

  // Exactly six hex digits are needed, and the leading # may be missing.
  EXPECT_FALSE(parse_hex_rgb("#12345"));
  EXPECT_FALSE(parse_hex_rgb("#12345G"));
  EXPECT_EQ(parse_hex_rgb("a4bdfc")->blue, 0xfc);
  // The match is case-sensitive, which is why the room guest above has no response status.
  EXPECT_EQ(partstat_to_response_status("accepted"), std::nullopt);
  EXPECT_EQ(partstat_to_response_status("NEEDS-ACTION").value_or(""), "needsAction");
}

TEST(GoogleEventBody, DerivedClientIds) {
  using brimlet::calendar::google_sync::derived_client_id;
  // Dashes are removed and letters lowered. The same uid with the flag set gives no id.
  EXPECT_EQ(derived_client_id("6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8", false).value_or(""),
            "6f1c2a3b4d5e4f60817293a4b5c6d7e8");
  EXPECT_FALSE(derived_client_id("6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8", true));
  // The length counts after the dash is removed: four characters are too few, while the five of
  // "abcde" further down are enough.
  EXPECT_FALSE(derived_client_id("abcd-", false));
  // Google's event ids allow only the letters a to v and digits, so w is refused, as is Z after
  // lowering.
  EXPECT_FALSE(derived_client_id("abcdefw", false));
  EXPECT_FALSE(derived_client_id("ABCDEFZ", false));
  EXPECT_FALSE(derived_client_id("abc@def.example", false));
  EXPECT_EQ(derived_client_id("abcde", false).value_or(""), "abcde");
  // Google's limit is 1024 characters; a longer uid yields no id rather than a shortened one.
  EXPECT_FALSE(derived_client_id(std::string(1025, 'a'), false));
}

}  // namespace
}  // namespace brimlet::gmail::calendar::map
