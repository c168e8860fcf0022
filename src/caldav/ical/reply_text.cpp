/*
 * Builds the text that carries an attendee's answer. to_ical_reply_vcalendar first checks that the
 * address attends the master, then has build_reply_vevent_ics write the master and each exception
 * with a recurrence id, and finally lays these VEVENTs over the stored resource, or merges them
 * when it holds none. The answer itself is not a parameter: it is read from the partstat of the
 * matching attendee, so the records must already carry it. A VEVENT that cannot be written stops
 * the whole reply, so a series is not answered in part.
 */
#include "caldav/ical/reply_text.h"


#include "ascii/ascii.h"
#include <algorithm>

#include "caldav/ical/stored_vevent_patch.h"
#include "caldav/ical/vevent_writer.h"

namespace brimlet::caldav::ical {
namespace {

// The recurrence rule, EXDATE and attachments are not copied here; build_reply_vevent_ics adds
// them only when there is no recurrence id, since an exception must not repeat the series' rule.
EventFields fields_of(const ParsedEvent& e, std::string transp, const std::optional<CalendarAddress>& organizer,
                      const std::optional<CalendarAddress>& author, const Alarms& alarms) {
  EventFields f;
  f.uid = e.uid;
  f.summary = e.summary.value_or("");
  f.dtstart = e.dtstart;
  f.dtend = e.dtend;
  f.location = e.location;
  f.description = e.description;
  f.all_day = e.all_day;
  f.duration = e.duration;
  f.time_zone = e.event_timezone;
  f.status = e.status;
  f.color = e.color;
  f.transp = std::move(transp);
  f.classification = e.classification;
  if (e.sequence) f.sequence = *e.sequence;
  f.alarms = alarms;
  if (!e.attendees.empty()) f.attendees = e.attendees;
  f.organizer = organizer;
  f.author = author;
  return f;
}

// Keeps a comment on one content line: a line feed becomes a backslash and n, and a CR is dropped,
// so a CRLF gives one escape. "Yes, late" becomes "Yes\, late".
std::string escape_comment(std::string_view comment) {
  std::string out;
  for (char c : comment) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': break;
      case ',': out += "\\,"; break;
      case ';': out += "\\;"; break;
      case '\\': out += "\\\\"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string build_reply_vevent_ics(const ParsedEvent& event, const std::optional<std::string>& recurrence_id,
                                   const Alarms& alarms, std::string_view replying,
                                   const std::optional<std::string>& comment,
                                   const std::optional<CalendarAddress>& fallback_organizer,
                                   const std::optional<CalendarAddress>& fallback_author,
                                   const std::optional<std::string>& recurrence_id_tz) {
  const std::string me = ascii::lower(replying);
  std::string transp = event.transp.value_or("OPAQUE");
  for (const auto& a : event.attendees) {
    if (ascii::lower(a.email) != me) continue;
    const std::string answer = ascii::upper(a.partstat.value_or(""));
    // A declined or tentative answer frees the time whatever the event said; an accepted one keeps
    // the event's own value, or OPAQUE when it had none. Only the first attendee with this address
    // decides.
    if (answer == "DECLINED" || answer == "TENTATIVE") transp = "TRANSPARENT";
    break;
  }
  std::optional<CalendarAddress> organizer = fallback_organizer;
  // The event's organizer replaces the fallback as a whole: if it has no common name, the
  // fallback's name is not borrowed.
  if (event.organizer) organizer = CalendarAddress{*event.organizer, event.organizer_cn};
  const std::optional<CalendarAddress> author = event.ni_author ? event.ni_author : fallback_author;
  EventFields fields = fields_of(event, std::move(transp), organizer, author, alarms);
  std::string text;
  if (recurrence_id) {
    text = to_ical_vevent_exception(fields, *recurrence_id, recurrence_id_tz);
  } else {
    fields.rrule = event.rrule;
    fields.exdate = event.exdate;
    if (!event.attachments.empty()) fields.attachments = event.attachments;
    text = to_ical_vevent_with_attachments(fields);
  }
  if (comment && !ascii::trim(*comment).empty()) {
    // An empty text, from a start that could not be written, has no END:VEVENT and so stays empty;
    // the caller's search for BEGIN:VEVENT relies on that.
    const std::size_t at = text.rfind("END:VEVENT");
    if (at != std::string::npos) text.insert(at, "COMMENT:" + escape_comment(ascii::trim(*comment)) + "\r\n");
  }
  return text;
}

std::expected<std::string, IcalError> to_ical_reply_vcalendar(
    const ParsedEvent& master, const Alarms& master_alarms, const std::vector<std::pair<ParsedEvent, Alarms>>& exceptions,
    std::string_view replying, const std::optional<std::string>& comment,
    const std::optional<CalendarAddress>& fallback_organizer, const std::optional<CalendarAddress>& fallback_author,
    std::string_view stored) {
  const std::string me = ascii::lower(replying);
  // Only the master's attendees are checked. An exception that does not list the address is still
  // written, with its own TRANSP.
  const bool attends = std::any_of(master.attendees.begin(), master.attendees.end(),
                                   [&](const ParsedAttendee& a) { return ascii::lower(a.email) == me; });
  if (!attends) return std::unexpected(IcalError{IcalError::Kind::AttendeeNotFound, std::string(replying)});
  std::vector<std::string> texts;
  texts.push_back(build_reply_vevent_ics(master, std::nullopt, master_alarms, replying, comment, fallback_organizer,
                                         fallback_author));
  if (texts.back().find("BEGIN:VEVENT") == std::string::npos)
    return std::unexpected(IcalError{IcalError::Kind::EmptyVevent,
                                     "master uid=" + master.uid + " dtstart=" + master.dtstart});
  for (const auto& [exception, alarms] : exceptions) {
    if (!exception.recurrence_id) continue;
    texts.push_back(build_reply_vevent_ics(exception, exception.recurrence_id, alarms, replying, comment,
                                           fallback_organizer, fallback_author, master.event_timezone));
    if (texts.back().find("BEGIN:VEVENT") == std::string::npos)
      return std::unexpected(IcalError{IcalError::Kind::EmptyVevent, "exception uid=" + exception.uid + " recurrence_id=" +
                                                                         *exception.recurrence_id +
                                                                         " dtstart=" + exception.dtstart});
  }
  if (stored.find("BEGIN:VEVENT") == std::string_view::npos) return merge_vcalendar_vevents(texts, {stored});
  // The answer lands on the resource it answers: whatever else its VEVENTs hold stays.
  std::string answered(stored);
  // Each patch works on the result of the one before, so the master's changes survive while the
  // exceptions are laid in.
  for (const auto& text : texts) answered = patch_stored_vevent(answered, text);
  return answered;
}

}  // namespace brimlet::caldav::ical
