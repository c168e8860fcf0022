// A guest's update of an event someone else organises: what counts as changing the organiser's fields, and the
// request with those fields put back.
#include <gtest/gtest.h>

#include "gmail/calendar/attendee_copy.h"
#include "support/zone_for_scope.h"

namespace brimlet::gmail::calendar::map {
namespace {

namespace cm = brimlet::calendar::models;
namespace cr = brimlet::calendar::requests;

// Fields other than the address keep their defaults, so two guests built here differ only by
// address.
cm::EventAttendee guest(const char* email) {
  cm::EventAttendee a;
  a.email = email;
  return a;
}

// The start is 10:00 in Seoul, which is 01:00 UTC. The second guest's address has capitals on
// purpose, for the comparison that ignores case.
cm::Event stored_event() {
  cm::Event e;
  e.id = "ev1";
  e.summary = "Review";
  e.description = "Agenda";
  e.location = std::nullopt;
  e.dtstart = "2026-03-02T10:00:00";
  e.dtend = "2026-03-02T11:00:00";
  e.event_timezone = "Asia/Seoul";
  e.rrule = "FREQ=WEEKLY";
  e.duration = std::nullopt;
  e.classification = "PUBLIC";
  e.attendees = {guest("boss@example.org"), guest("Me@Example.org")};
  return e;
}

// The rule is left out although the stored event has one. An absent rule means "not given" and
// does not count as a change, so this request is the unchanged baseline.
cr::UpdateEventRequest same_request() {
  cr::UpdateEventRequest r;
  r.event_id = "ev1";
  r.summary = "Review";
  r.description = "Agenda";
  r.dtstart = "2026-03-02T10:00:00";
  r.dtend = "2026-03-02T11:00:00";
  r.event_timezone = "Asia/Seoul";
  r.attendees = {guest("boss@example.org"), guest("Me@Example.org")};
  return r;
}

TEST(AttendeeCopy, OnlyTheOrganisersFieldsCountAsShared) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the edits capture nothing.
    void (*edit)(cr::UpdateEventRequest&);
    bool shared;
  };
  // The rule has two levels of optional: an unset outer one says nothing about the rule, while a
  // set outer one holding none removes it and counts as a change. The description has no such
  // distinction, so leaving it out against a stored one is a change. Times are compared as
  // instants: 10:00 in Berlin is 09:00 UTC that day, not the stored 01:00, so changing the zone
  // alone moves the start.
  const std::vector<Case> cases{
      {"nothing", [](cr::UpdateEventRequest&) {}, false},
      {"own reminders, colour and busy state",
       [](cr::UpdateEventRequest& r) {
         // These three belong to the guest's own copy and must not count.
         r.alarms = std::vector<std::int64_t>{-600};
         r.color = "#ff0000";
         r.transp = "TRANSPARENT";
       },
       false},
      {"summary with blanks around it", [](cr::UpdateEventRequest& r) { r.summary = "  Review \t"; }, false},
      {"empty location against none", [](cr::UpdateEventRequest& r) { r.location = "  "; }, false},
      {"no description given against one stored", [](cr::UpdateEventRequest& r) { r.description.reset(); }, true},
      {"summary", [](cr::UpdateEventRequest& r) { r.summary = "Review!"; }, true},
      {"location", [](cr::UpdateEventRequest& r) { r.location = "Room 4"; }, true},
      {"all-day flag", [](cr::UpdateEventRequest& r) { r.all_day = true; }, true},
      {"the same start as UTC text", [](cr::UpdateEventRequest& r) { r.dtstart = "2026-03-02T01:00:00Z"; }, false},
      {"start an hour later", [](cr::UpdateEventRequest& r) { r.dtstart = "2026-03-02T11:00:00"; }, true},
      {"the start in another zone given", [](cr::UpdateEventRequest& r) { r.event_timezone = "Europe/Berlin"; }, true},
      {"no end", [](cr::UpdateEventRequest& r) { r.dtend.reset(); }, true},
      {"rule not given", [](cr::UpdateEventRequest& r) { r.rrule.reset(); }, false},
      {"rule given as it is", [](cr::UpdateEventRequest& r) { r.rrule = std::optional<std::string>("FREQ=WEEKLY"); },
       false},
      {"rule given as none", [](cr::UpdateEventRequest& r) { r.rrule = std::optional<std::string>(); }, true},
      {"guests in another case and order",
       [](cr::UpdateEventRequest& r) { r.attendees = {guest("me@example.org "), guest("BOSS@example.org")}; }, false},
      {"a guest added", [](cr::UpdateEventRequest& r) { r.attendees.push_back(guest("new@example.org")); }, true},
      {"a guest removed", [](cr::UpdateEventRequest& r) { r.attendees.pop_back(); }, true},
  };
  // The local zone must not affect the result, so the cases run with it at, ahead of and behind
  // UTC.
  for (const char* zone : {"UTC", "Asia/Seoul", "America/Los_Angeles"}) {
    brimlet::testing::ZoneForScope tz(zone);
    for (const auto& c : cases) {
      // Each edit starts from a fresh request, so no case sees the changes of another.
      auto request = same_request();
      c.edit(request);
      EXPECT_EQ(attendee_copy_changes_shared_fields(stored_event(), request), c.shared) << c.name << " in " << zone;
    }
  }
}

TEST(AttendeeCopy, TheOrganisersValuesArePutBackAndTheGuestsOwnStay) {
  const auto stored = stored_event();
  // The shared fields set here differ from the stored event. The description and the end are left
  // unset, so restoring must fill in missing values too, not just replace wrong ones.
  cr::UpdateEventRequest r;
  r.event_id = "ev1";
  r.summary = "Mine now";
  r.location = "Elsewhere";
  r.dtstart = "2027-01-01T00:00:00";
  r.dtend.reset();
  r.all_day = true;
  r.duration = "PT5M";
  r.event_timezone = "Europe/Berlin";
  r.classification = "PRIVATE";
  r.attendees = {guest("x@example.org")};
  r.event_end_timezone = std::optional<std::string>("Europe/Berlin");
  r.rrule = std::optional<std::string>("FREQ=DAILY");
  r.exdate = "20270102T000000";
  r.sequence = 4;
  r.alarms = std::vector<std::int64_t>{-300};
  r.color = "#00ff00";
  r.transp = "TRANSPARENT";
  r.use_google_meet = true;
  // The request is changed in place, and the checks below read the same object.
  preserve_attendee_copy_shared_fields(stored, r);
  EXPECT_EQ(r.summary, "Review");
  EXPECT_EQ(r.description, stored.description);
  EXPECT_EQ(r.location, std::nullopt);
  EXPECT_EQ(r.dtstart, stored.dtstart);
  EXPECT_EQ(r.dtend, stored.dtend);
  EXPECT_FALSE(r.all_day);
  EXPECT_EQ(r.duration, std::nullopt);
  EXPECT_EQ(r.event_timezone, stored.event_timezone);
  EXPECT_EQ(r.classification, stored.classification);
  EXPECT_EQ(r.attendees, stored.attendees);
  // These four are cleared rather than copied, even the rule, which the stored event has. For the
  // rule, unset means "not given", so the organiser's FREQ=WEEKLY is left alone.
  EXPECT_FALSE(r.event_end_timezone.has_value());
  EXPECT_FALSE(r.rrule.has_value());
  EXPECT_FALSE(r.exdate.has_value());
  EXPECT_FALSE(r.sequence.has_value());
  // From here on are the guest's own choices, which must come through as they were set.
  EXPECT_EQ(r.alarms, (std::optional<std::vector<std::int64_t>>{{-300}}));
  EXPECT_EQ(r.color, "#00ff00");
  EXPECT_EQ(r.transp, "TRANSPARENT");
  EXPECT_EQ(r.use_google_meet, true);
  // The two functions have to agree: a request whose shared fields were put back must no longer
  // count as changing them.
  EXPECT_FALSE(attendee_copy_changes_shared_fields(stored, r));
  // A stored event without a summary leaves an empty one.
  auto untitled = stored;
  untitled.summary.reset();
  // The request still says "Review" from the first pass, so an empty summary shows that it was
  // overwritten.
  preserve_attendee_copy_shared_fields(untitled, r);
  EXPECT_EQ(r.summary, "");
}

}  // namespace
}  // namespace brimlet::gmail::calendar::map
