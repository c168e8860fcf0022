#pragma once
// The keys of the calendar, todo and folder requests (their readers are in calendar/requests.cpp), declared for the
// argument check and the command reference.
#include "commands/args.h"

namespace brimlet::commands::records {

// How the text is read depends on two other keys of the same record: "2027-03-01T09:00:00" needs
// `event_timezone` to be an instant, and "2027-03-01" goes with `all_day` true.
inline constexpr std::string_view kInstant =
    "an RFC 3339 instant, a local date-time in `event_timezone`, or a date (YYYY-MM-DD) with `all_day`";
// For records without `event_timezone` and `all_day`, so the form of the text alone tells the
// three apart.
inline constexpr std::string_view kCalendarTime = "a date (YYYY-MM-DD), a local date-time or an RFC 3339 instant";

inline constexpr Param kAttendee[] = {
    required("email", ArgType::string).with_example(R"("ada@example.com")"),
    optional("cn", ArgType::string).with_note("the display name"),
    optional("role", ArgType::string).with_note("REQ-PARTICIPANT, OPT-PARTICIPANT, NON-PARTICIPANT or CHAIR"),
    optional("partstat", ArgType::string).with_note("NEEDS-ACTION, ACCEPTED, DECLINED or TENTATIVE"),
    optional("cutype", ArgType::string).with_note("INDIVIDUAL, GROUP, RESOURCE or ROOM"),
    optional("rsvp", ArgType::boolean),
    optional("additional_guests", ArgType::integer),
    optional("comment", ArgType::string),
    optional("provider_id", ArgType::string),
};

// The fields every event edit carries (create, update, an occurrence's edit, a split).
inline constexpr Param kEventFields[] = {
    optional("use_google_meet", ArgType::boolean).with_note("a Google account adds a Meet link"),
    required("summary", ArgType::string).with_example(R"("Planning")"),
    required("dtstart", ArgType::string).with_note(kInstant).with_example(R"("2027-03-01T09:00:00Z")"),
    optional("dtend", ArgType::string).with_note(kInstant).with_example(R"("2027-03-01T10:00:00Z")"),
    required("all_day", ArgType::boolean)
        .with_note("true: `dtstart` and `dtend` are dates (YYYY-MM-DD)")
        .with_example("false"),
    optional("location", ArgType::string),
    optional("description", ArgType::string),
    optional("duration", ArgType::string).with_note("an RFC 5545 duration (PT1H) when there is no `dtend`"),
    optional("event_timezone", ArgType::string).with_note("an IANA zone name (Europe/Berlin)"),
    optional("color", ArgType::string).with_note("#RRGGBB"),
    optional("transp", ArgType::string).with_note("OPAQUE (busy) or TRANSPARENT (free)"),
    optional("classification", ArgType::string).with_note("PUBLIC, PRIVATE or CONFIDENTIAL"),
    optional("sequence", ArgType::integer).with_note("32-bit"),
    optional("alarms", ArgType::array)
        .of(ArgType::integer)
        .with_note("seconds relative to the start, negative before it (-900: 15 minutes before)")
        .with_example("[-900]"),
};

// 19 keys: the calendar, the 14 shared fields and 4 more. `attendees` is required even when there
// are no guests, so the page must send [] rather than leave it out.
inline constexpr auto kCreateEvent =
    join({required("calendar_id", ArgType::string)}, kEventFields,
         {optional("event_end_timezone", ArgType::string).with_note("an IANA zone name for `dtend`, when it differs"),
          optional("rrule", ArgType::string).with_note("an RFC 5545 RRULE value (FREQ=WEEKLY;COUNT=4)"),
          optional("exdate", ArgType::string).with_note("an RFC 5545 EXDATE value: the occurrences left out"),
          required("attendees", ArgType::array).with_keys(kAttendee).with_note("[] for an event without guests")});

// Not a patch of single fields: `summary`, `dtstart`, `all_day` and `attendees` must be sent even
// when only the colour changes. The guest list replaces the old one, so sending just a new guest
// drops the others. For the keys that tell null from absent, a reader must keep the two apart.
inline constexpr auto kUpdateEvent =
    join({required("event_id", ArgType::string)}, kEventFields,
         {optional("event_end_timezone", ArgType::string)
              .with_note("Google calendars only: null clears it; absent keeps it"),
          optional("rrule", ArgType::string)
              .with_note("a rule replaces the repetition; absent keeps it; null ends it on a Google calendar and "
                         "keeps it on a CalDAV one"),
          optional("exdate", ArgType::string).with_note("an RFC 5545 EXDATE value: the occurrences left out"),
          required("attendees", ArgType::array).with_keys(kAttendee).with_note("the whole new list")});

// The new series starts at `split_at`: with weekly events on 1, 8 and 15 March and a split at 8
// March, the 1st stays in the old series and the 8th opens the new one. There is no key for a rule
// or for guests here, unlike in kCreateEvent.
inline constexpr auto kSplitSeries =
    join({required("event_id", ArgType::string),
          required("split_at", ArgType::string)
              .with_note("the RFC 3339 start of the first occurrence of the new series")
              .with_example(R"("2027-03-08T09:00:00Z")")},
         kEventFields);

// `recurrence_id` names the occurrence by where the rule put it, not by where it is now. An
// occurrence moved from 09:00 to 11:00 is still found by 09:00, while `dtstart` carries 11:00.
// Guests are optional here, and leaving them out differs from sending [], which is an empty list.
inline constexpr auto kEditOccurrence = join(
    {required("event_id", ArgType::string).with_note("the series' master"),
     required("recurrence_id", ArgType::string)
         .with_note("the occurrence's original start (RFC 3339)")
         .with_example(R"("2027-03-08T09:00:00Z")"),
     optional("recurrence_id_tzid", ArgType::string).with_note("an IANA zone name of `recurrence_id`")},
    kEventFields, {optional("attendees", ArgType::array).with_keys(kAttendee).with_note("absent: the series' guests")});

// `split_at` itself is dropped: with weekly events on 1, 8 and 15 March at 09:00Z, the value
// 2027-03-08T09:00:00Z leaves only the 1st.
inline constexpr Param kTruncateSeries[] = {
    required("event_id", ArgType::string),
    required("split_at", ArgType::string)
        .with_note("the RFC 3339 start of the first occurrence dropped")
        .with_example(R"("2027-03-08T09:00:00Z")"),
};

// Finds the occurrence by the same three keys as kEditOccurrence; a change to how one names it
// belongs in both.
inline constexpr Param kDeleteOccurrence[] = {
    required("event_id", ArgType::string).with_note("the series' master"),
    required("recurrence_id", ArgType::string)
        .with_note("the occurrence's original start (RFC 3339)")
        .with_example(R"("2027-03-08T09:00:00Z")"),
    optional("recurrence_id_tzid", ArgType::string).with_note("an IANA zone name of `recurrence_id`"),
};

// For requests that act on a series as a whole; the id must be the master's, not that of a single
// changed occurrence.
inline constexpr Param kSeriesMaster[] = {required("event_id", ArgType::string).with_note("the series' master")};

// The calendar the event leaves is not sent, only the event and where it goes.
inline constexpr Param kMoveEvent[] = {required("event_id", ArgType::string),
                                       required("target_calendar_id", ArgType::string)};
// The same shape as kMoveEvent but for the id's key, so the two records cannot be exchanged.
inline constexpr Param kMoveTodo[] = {required("todo_id", ArgType::string),
                                      required("target_calendar_id", ArgType::string)};

// Both ends of the range are required, so there is no request for all events of an account without
// a limit.
inline constexpr Param kListEvents[] = {
    required("account_id", ArgType::string),
    required("start", ArgType::string).with_note(kCalendarTime).with_example(R"("2027-03-01")"),
    required("end", ArgType::string).with_note(kCalendarTime).with_example(R"("2027-04-01")"),
};

inline constexpr Param kTodoFields[] = {
    required("summary", ArgType::string).with_example(R"("Pay the invoice")"),
    optional("due", ArgType::string).with_note(kCalendarTime).with_example(R"("2027-03-05")"),
    optional("start_date", ArgType::string).with_note(kCalendarTime),
    optional("location", ArgType::string),
    optional("rrule", ArgType::string).with_note("an RFC 5545 RRULE value"),
    optional("exdate", ArgType::string).with_note("an RFC 5545 EXDATE value: the occurrences left out"),
    required("priority", ArgType::integer).with_note("0 none, 1 highest to 9 lowest").with_example("0"),
    optional("description", ArgType::string),
};

inline constexpr auto kCreateTodo = join({required("calendar_id", ArgType::string)}, kTodoFields,
                                         {optional("alarms", ArgType::array)
                                              .of(ArgType::string)
                                              .with_note("RFC 3339 instants of the reminders")
                                              .with_example(R"(["2027-03-05T08:00:00Z"])")});

// Adds `status` and `completed`, which kCreateTodo does not take. As with events, the shared
// required fields must be sent again: `summary` and `priority` cannot be left out.
inline constexpr auto kUpdateTodo =
    join({required("todo_id", ArgType::string)}, kTodoFields,
         {optional("status", ArgType::string).with_note("an iCalendar STATUS (NEEDS-ACTION, COMPLETED, ...)"),
          optional("completed", ArgType::string).with_note("the RFC 3339 instant it was done"),
          optional("alarms", ArgType::array).of(ArgType::string).with_note("RFC 3339 instants of the reminders")});

inline constexpr Param kCreateCalendar[] = {
    required("name", ArgType::string).with_example(R"("Work")"),
    required("color", ArgType::string).with_note("#RRGGBB").with_example(R"("#3366cc")"),
    required("component_kind", ArgType::string).with_note("event or todo").with_example(R"("event")"),
};

// Name and colour may be sent separately: the id with `color` alone passes the check.
inline constexpr Param kUpdateCalendar[] = {
    required("id", ArgType::string).with_example(R"("CALENDAR_ID")"),
    optional("name", ArgType::string),
    optional("color", ArgType::string).with_note("#RRGGBB"),
};

// A key is either required or optional, so the tie between `scope` and `occurrence_recurrence_id`
// stands only in the note: the declaration lets "this" through without an occurrence. The answers
// are narrower than kAttendee's `partstat`, which also lists NEEDS-ACTION.
inline constexpr Param kAttendeeAnswer[] = {
    required("account_id", ArgType::string),
    required("event_id", ArgType::string),
    optional("occurrence_recurrence_id", ArgType::string).with_note("with `scope` this: the occurrence's start"),
    required("scope", ArgType::string).with_note("this (one occurrence) or all").with_example(R"("all")"),
    required("partstat", ArgType::string).with_note("ACCEPTED, DECLINED or TENTATIVE").with_example(R"("ACCEPTED")"),
    optional("comment", ArgType::string),
};

// The addresses are plain strings, not kAttendee records. The range is noted as full instants, so
// "2027-03-01", fine for kListEvents, does not fit here; a whole UTC day runs from
// 2027-03-01T00:00:00Z to 2027-03-02T00:00:00Z.
inline constexpr Param kFreeBusy[] = {
    required("account_id", ArgType::string),
    required("emails", ArgType::array).of(ArgType::string).with_example(R"(["ada@example.com"])"),
    required("range_start", ArgType::string).with_note("an RFC 3339 instant").with_example(R"("2027-03-01T00:00:00Z")"),
    required("range_end", ArgType::string).with_note("an RFC 3339 instant").with_example(R"("2027-03-02T00:00:00Z")"),
};

}  // namespace brimlet::commands::records
