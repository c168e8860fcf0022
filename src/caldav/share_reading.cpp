/*
 * Reads the XML of calendar sharing from a pull reader: invite lists, notification bodies and
 * multistatus hrefs. Each parser is a loop over events that keeps its place with a depth counter
 * or flags, and hands back nullopt with a failure text when the reader reports an error. The
 * invite list takes two passes over the same body, one for the entries and one for the owner. For
 * a notification, the outer loop finds the kind and passes its reader on to the parser of that
 * kind. All of them match element names through the same tolerant comparison.
 */
#include "caldav/share_reading.h"

#include <algorithm>

#include "ascii/ascii.h"
#include "caldav/client/xml_reader.h"

namespace brimlet::caldav::invitations {
namespace {

constexpr std::string_view kCalendarServerNs = "http://calendarserver.org/ns/";
constexpr std::string_view kCalDavNs = "urn:ietf:params:xml:ns:caldav";
using client::XmlEvent;
using Kind = XmlEvent::Kind;

// Drops the prefix, so "S:invite" gives "invite". The result is a view into the event's name and
// must not outlive the event.
std::string_view share_local(const XmlEvent& e) {
  const auto colon = e.name.find(':');
  return colon == std::string::npos ? std::string_view(e.name) : std::string_view(e.name).substr(colon + 1);
}

// Accepts the name in either the DAV: or the CalendarServer namespace; dav_named and in_ns are
// strict about the namespace.
bool share_named(const XmlEvent& e, std::initializer_list<std::string_view> names) {
  return is_share_ns(e.namespace_uri) && local_name_matches(share_local(e), std::vector<std::string_view>(names));
}

bool dav_named(const XmlEvent& e, std::string_view name) {
  return e.namespace_uri == "DAV:" && local_name_matches(share_local(e), {name});
}

// The reader hands text out trimmed and entity-resolved; CDATA arrives raw and is trimmed here.
std::string share_piece(const XmlEvent& e) {
  std::string text = client::utf8_lossy(e.text);
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  // Text of nothing but whitespace, such as the indentation between elements, becomes empty and so
  // adds nothing to a collected value.
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

enum class EntryKind { None, Organizer, Invitee };

// What is known of one organizer or invitee while its element is open. The in_ flags tell which
// child is being read; collected gathers the text of an href or common name until that child
// closes.
struct Entry {
  EntryKind kind = EntryKind::None;
  std::string address, common_name, collected;
  std::optional<InviteeStatus> answer;
  bool read_write = false, in_href = false, in_cn = false, in_access = false;
};

// Collects the entries of every invite element in document order. An empty list is a valid result;
// nullopt means that the reader failed, and the entries read until then are dropped.
std::optional<std::vector<CalendarShareInvitee>> invite_pass(std::string_view body, std::string& failure) {
  std::vector<CalendarShareInvitee> out;
  client::XmlPullReader reader(body, true);
  bool in_invite = false;
  // Counts open elements below invite: 0 is directly inside it, 1 inside an entry, 2 inside a
  // field of the entry, and more is deeper nesting. Each start must raise it and each end lower
  // it, or later entries are read at the wrong level.
  int depth = 0;
  Entry entry;
  for (;;) {
    XmlEvent e = reader.next();
    if (e.kind == Kind::eof) return out;
    if (e.kind == Kind::error) {
      failure = e.text;
      return std::nullopt;
    }
    if (!in_invite) {
      if (e.kind == Kind::start && share_named(e, {"invite"})) {
        in_invite = true;
        depth = 0;
      }
      continue;
    }
    switch (e.kind) {
      case Kind::start:
        if (depth == 0) {
          depth = 1;
          entry = Entry{};
          if (share_named(e, {"organizer"})) entry.kind = EntryKind::Organizer;
          else if (share_named(e, {"invitee", "user"})) entry.kind = EntryKind::Invitee;
        } else if (depth == 1) {
          depth = 2;
          // This leaves the switch, not the loop. The depth has already been raised, so the
          // children of an unknown entry are still counted and their ends match up.
          if (entry.kind == EntryKind::None) break;
          entry.collected.clear();
          if (dav_named(e, "href")) {
            entry.in_href = true;
          } else if (share_named(e, {"common-name"})) {
            entry.in_cn = true;
          } else if (entry.kind == EntryKind::Invitee && share_named(e, {"access"})) {
            entry.in_access = true;
          } else if (entry.kind == EntryKind::Invitee && is_share_ns(e.namespace_uri)) {
            // An answer written with a separate end tag arrives here, a self-closing one under
            // Kind::empty. Elements that are no known status leave an earlier answer in place.
            if (auto status = match_invitee_status(share_local(e))) entry.answer = status;
          }
        } else {
          if (depth == 2 && entry.in_access && share_named(e, {"read-write"})) entry.read_write = true;
          else if (depth == 2 && entry.in_access && share_named(e, {"read"})) entry.read_write = false;
          ++depth;
        }
        break;
      // A self-closing element leaves the depth alone, as this loop counts levels only on start
      // and end events.
      case Kind::empty:
        if (depth == 1 && entry.kind == EntryKind::Invitee && is_share_ns(e.namespace_uri)) {
          if (auto status = match_invitee_status(share_local(e))) entry.answer = status;
        } else if (depth == 2 && entry.in_access && share_named(e, {"read-write"})) {
          entry.read_write = true;
        } else if (depth == 2 && entry.in_access && share_named(e, {"read"})) {
          entry.read_write = false;
        }
        break;
      case Kind::text:
      case Kind::cdata:
        // Text can arrive in several pieces, so it is appended, and only inside an href or a
        // common name.
        if (entry.in_href || entry.in_cn) entry.collected += share_piece(e);
        break;
      case Kind::end:
        if (depth == 2) {
          if (entry.in_href) {
            // The address is kept without its "mailto:" prefix. An href that is empty, or holds
            // the prefix alone, does not overwrite an address found earlier in the entry.
            std::string text = entry.collected;
            if (text.size() >= 7 && text.starts_with("mailto:")) text.erase(0, 7);
            if (!text.empty()) entry.address = std::move(text);
          } else if (entry.in_cn) {
            if (!entry.collected.empty()) entry.common_name = entry.collected;
          } else if (entry.in_access && share_named(e, {"access"})) {
            entry.in_access = false;
          }
          entry.in_href = entry.in_cn = false;
          entry.collected.clear();
          depth = 1;
        } else if (depth == 1) {
          // An entry without an address is dropped, as is one of unknown kind.
          if (entry.kind != EntryKind::None && !entry.address.empty()) {
            CalendarShareInvitee record;
            record.email = entry.address;
            if (!entry.common_name.empty()) record.display_name = entry.common_name;
            if (entry.kind == EntryKind::Organizer) {
              record.status = InviteeStatus::Owner;
              record.can_edit = record.is_owner = true;
            } else {
              // An invitee without a status element counts as not having answered, and without a
              // read-write access element as a reader only.
              record.status = entry.answer.value_or(InviteeStatus::NoResponse);
              record.can_edit = entry.read_write;
            }
            out.push_back(std::move(record));
          }
          entry = Entry{};
          depth = 0;
        } else if (depth == 0) {
          // At depth 0 the entries have all closed, so this end tag is that of invite itself. A
          // later invite element would start a new round and add to the same list.
          if (share_named(e, {"invite"})) in_invite = false;
        } else {
          --depth;
        }
        break;
      default: break;
    }
  }
}

// The owner's address: the last path segment of the DAV owner's href that holds an "@".
std::optional<std::string> owner_pass(std::string_view body) {
  client::XmlPullReader reader(body, true);
  bool in_owner = false, in_href = false;
  std::string collected;
  for (;;) {
    XmlEvent e = reader.next();
    // An unreadable body simply yields no owner here; read_invitees runs this pass only after the
    // first one has read the same body without error.
    if (e.kind == Kind::eof || e.kind == Kind::error) return std::nullopt;
    if (e.kind == Kind::start && dav_named(e, "owner")) {
      in_owner = true;
    } else if (e.kind == Kind::end && dav_named(e, "owner")) {
      in_owner = false;
    } else if (e.kind == Kind::start && in_owner && dav_named(e, "href")) {
      in_href = true;
      collected.clear();
    } else if (e.kind == Kind::text && in_href) {
      collected += share_piece(e);
    } else if (e.kind == Kind::end && in_href && dav_named(e, "href")) {
      in_href = false;
      while (!collected.empty() && collected.back() == '/') collected.pop_back();
      const auto slash = collected.rfind('/');
      if (slash != std::string::npos) {
        std::string last = collected.substr(slash + 1);
        if (!last.empty() && last.find('@') != std::string::npos) return last;
      }
      collected.clear();
    }
  }
}

bool in_ns(const XmlEvent& e, std::string_view ns, std::initializer_list<std::string_view> names) {
  return e.namespace_uri == ns && local_name_matches(share_local(e), std::vector<std::string_view>(names));
}
enum class InviteField { None, Uid, Host, Organizer, Summary, Access, Components, Href };

// Expects a reader that has just delivered the start tag of the invite-notification element, and
// reads to that element's end. An eof event before then gives the fields gathered so far.
std::optional<InviteData> parse_invite_notification(client::XmlPullReader& reader, std::string& failure) {
  InviteData out;
  // Counts open elements below the notification: a field is chosen at 0, and its nested href or
  // common name at 1.
  int d = 0;
  InviteField field = InviteField::None;
  bool host_href = false, common_name = false, vevent = false, vtodo = false;
  for (;;) {
    XmlEvent e = reader.next();
    if (e.kind == Kind::error) {
      failure = "invite-notification parse: " + e.text;
      return std::nullopt;
    }
    if (e.kind == Kind::eof) break;
    if (e.kind == Kind::start) {
      if (d == 0) {
        if (in_ns(e, kCalendarServerNs, {"uid"})) field = InviteField::Uid;
        else if (in_ns(e, kCalendarServerNs, {"hosturl", "host-url"})) field = InviteField::Host;
        else if (in_ns(e, kCalendarServerNs, {"organizer"})) field = InviteField::Organizer;
        else if (in_ns(e, kCalendarServerNs, {"summary"})) field = InviteField::Summary;
        else if (in_ns(e, kCalendarServerNs, {"access"})) field = InviteField::Access;
        else if (in_ns(e, kCalendarServerNs, {"supported-calendar-component-set"}) ||
                 in_ns(e, kCalDavNs, {"supported-calendar-component-set"}))
          field = InviteField::Components;
        else if (in_ns(e, "DAV:", {"href"})) field = InviteField::Href;
      } else if (d == 1) {
        if (field == InviteField::Host && in_ns(e, "DAV:", {"href"})) host_href = true;
        if (field == InviteField::Organizer && (in_ns(e, "DAV:", {"common-name", "cn"}) || in_ns(e, kCalendarServerNs, {"common-name", "cn"})))
          common_name = true;
      }
      ++d;
    } else if (e.kind == Kind::empty) {
      if (field == InviteField::Access && in_ns(e, kCalendarServerNs, {"no-access"})) out.no_access = true;
      if (field == InviteField::Components && local_name_matches(share_local(e), {"comp"})) {
        for (const auto& [name, value] : e.attributes) {
          if (name != "name") continue;
          // The component name is compared in upper case, so "vevent" counts as well as "VEVENT".
          const std::string kind = ascii::upper(client::utf8_lossy(value));
          if (kind == "VEVENT") vevent = true;
          if (kind == "VTODO") vtodo = true;
          break;
        }
      }
    } else if (e.kind == Kind::text || e.kind == Kind::cdata) {
      const std::string text = share_piece(e);
      if (field == InviteField::Uid) out.uid += text;
      else if (field == InviteField::Href && d == 1) out.href += text;
      else if (host_href) out.host_url += text;
      else if (common_name) out.organizer_cn += text;
      else if (field == InviteField::Summary) out.summary += text;
    } else if (e.kind == Kind::end) {
      --d;
      // The start tag of the notification was consumed by the caller, so its end tag takes the
      // count from 0 to -1, which marks the end.
      if (d < 0) break;
      // Back at 1 a nested element has closed, but its parent is still open, so field stays set
      // until the count reaches 0.
      if (d == 1) host_href = common_name = false;
      if (d == 0) {
        field = InviteField::None;
        host_href = common_name = false;
      }
    }
  }
  // An invitation that names both kinds is taken as an event calendar; None means that neither was
  // named.
  out.component = vevent ? ComponentKind::Event : vtodo ? ComponentKind::Task : ComponentKind::None;
  return out;
}

// Works like parse_invite_notification, on a reader just past the start tag of the reply, but with
// flags in place of a field. If both an accepted and a declined element occur, the later one
// decides.
std::optional<ReplyData> parse_invite_reply(client::XmlPullReader& reader, std::string& failure) {
  ReplyData out;
  int c = 0;
  bool reply_href = false, host = false, host_href = false, summary = false;
  for (;;) {
    XmlEvent e = reader.next();
    if (e.kind == Kind::error) {
      failure = "invite-reply parse: " + e.text;
      return std::nullopt;
    }
    if (e.kind == Kind::eof) break;
    if (e.kind == Kind::start) {
      if (c == 0) {
        if (in_ns(e, kCalendarServerNs, {"hosturl", "host-url"})) host = true;
        else if (in_ns(e, kCalendarServerNs, {"summary"})) summary = true;
        else if (in_ns(e, kCalendarServerNs, {"invite-accepted"})) out.accepted = true;
        else if (in_ns(e, kCalendarServerNs, {"invite-declined"})) out.accepted = false;
        else if (in_ns(e, "DAV:", {"href"})) reply_href = true;
      } else if (c == 1 && host && in_ns(e, "DAV:", {"href"})) {
        host_href = true;
      }
      ++c;
    } else if (e.kind == Kind::empty) {
      if (in_ns(e, kCalendarServerNs, {"invite-accepted"})) out.accepted = true;
      if (in_ns(e, kCalendarServerNs, {"invite-declined"})) out.accepted = false;
    } else if (e.kind == Kind::text || e.kind == Kind::cdata) {
      const std::string text = share_piece(e);
      // The reply's own href and the one inside the host URL have the same name and are told apart
      // by level: direct text at 1 is the reply's, while host_href is set only below an open host
      // element.
      if (reply_href && c == 1) out.reply_href += text;
      else if (host_href) out.host_url += text;
      else if (summary) out.summary += text;
    } else if (e.kind == Kind::end) {
      --c;
      if (c < 0) break;
      if (c == 0) reply_href = host = summary = false;
      if (c == 1) host_href = false;
    }
  }
  return out;
}

}  // namespace

std::string_view name(InviteeStatus status) {
  switch (status) {
    case InviteeStatus::Owner: return "Owner";
    case InviteeStatus::Accepted: return "Accepted";
    case InviteeStatus::Declined: return "Declined";
    case InviteeStatus::NoResponse: return "NoResponse";
    case InviteeStatus::Tentative: return "Tentative";
  }
  // Reached only by a value outside the enumerators; every named status returns above.
  return "NoResponse";
}

// Matches a candidate as written, in hyphenated form and in camel case. "common-name" also matches
// "commonName", and a candidate "commonName" would match "common-name". Apart from these forms
// case counts, so "INVITE" does not match "invite".
bool local_name_matches(std::string_view local_name, const std::vector<std::string_view>& candidates) {
  // A name that the lossy conversion would alter is not valid UTF-8 and matches nothing.
  if (client::utf8_lossy(local_name) != local_name) return false;
  for (auto candidate : candidates) {
    if (local_name == candidate) return true;
    std::string hyphenated;
    for (std::size_t i = 0; i < candidate.size(); ++i) {
      const char c = candidate[i];
      if (ascii::to_lower(c) != c) {
        if (i > 0) hyphenated.push_back('-');
        hyphenated.push_back(ascii::to_lower(c));
      } else {
        hyphenated.push_back(c);
      }
    }
    if (local_name == hyphenated) return true;
    std::string camel;
    for (std::size_t i = 0; i < candidate.size(); ++i) {
      if (candidate[i] == '-') {
        // The letter after a hyphen is raised and skipped in the source. Before a character that
        // has no upper case, such as a digit, only the hyphen is dropped: "a-1" gives "a1".
        if (i + 1 < candidate.size() && ascii::to_upper(candidate[i + 1]) != candidate[i + 1]) {
          camel.push_back(ascii::to_upper(candidate[i + 1]));
          ++i;
        }
        continue;
      }
      camel.push_back(candidate[i]);
    }
    if (local_name == camel) return true;
  }
  return false;
}

bool is_share_ns(std::string_view namespace_uri) { return namespace_uri == "DAV:" || namespace_uri == kCalendarServerNs; }

// Two names lead to Tentative, "invite-invalid" and "invite-tentative". For any other element the
// result is empty, which lets invite_pass keep the status it already has.
std::optional<InviteeStatus> match_invitee_status(std::string_view local_name) {
  if (local_name_matches(local_name, {"invite-noresponse"})) return InviteeStatus::NoResponse;
  if (local_name_matches(local_name, {"invite-accepted"})) return InviteeStatus::Accepted;
  if (local_name_matches(local_name, {"invite-declined"})) return InviteeStatus::Declined;
  if (local_name_matches(local_name, {"invite-invalid"})) return InviteeStatus::Tentative;
  if (local_name_matches(local_name, {"invite-tentative"})) return InviteeStatus::Tentative;
  return std::nullopt;
}

InviteKind matches_invite_kind(std::string_view local_name) {
  if (local_name_matches(local_name, {"invite-notification"})) return InviteKind::Notification;
  if (local_name_matches(local_name, {"invite-reply"})) return InviteKind::Reply;
  return InviteKind::Neither;
}

std::optional<std::vector<CalendarShareInvitee>> read_invitees(std::string_view body, std::string& failure) {
  std::string read_failure;
  auto listed = invite_pass(body, read_failure);
  if (!listed) {
    failure = "invite response XML: " + read_failure;
    return std::nullopt;
  }
  if (auto owner = owner_pass(body)) {
    // Addresses are compared without regard to ASCII case, so an owner listed in other capitals is
    // not added twice. An owner already in the list stays where it is.
    const bool present = std::any_of(listed->begin(), listed->end(),
                                     [&](const CalendarShareInvitee& r) { return ascii::ieq(r.email, *owner); });
    if (!present)
      listed->insert(listed->begin(), CalendarShareInvitee{*owner, std::nullopt, InviteeStatus::Owner, true, true});
  }
  return listed;
}

std::optional<NotificationBody> read_notification(std::string_view body, std::string& failure) {
  client::XmlPullReader reader(body, true);
  int depth = 0;
  for (;;) {
    XmlEvent e = reader.next();
    switch (e.kind) {
      case Kind::error:
        failure = "XML read error: " + e.text;
        return std::nullopt;
      case Kind::eof: return UnknownShape{};
      case Kind::start: {
        // Looks only at the root element (depth 0) and its direct children (depth 1); the same
        // names further down are not taken for a notification.
        if (depth <= 1 && e.namespace_uri == kCalendarServerNs) {
          const InviteKind kind = matches_invite_kind(share_local(e));
          if (kind == InviteKind::Notification) {
            // The parser goes on from the current place in the same reader and uses up events, so
            // its result is returned at once and this loop does not resume.
            auto invite = parse_invite_notification(reader, failure);
            if (!invite) return std::nullopt;
            return NotificationBody{std::move(*invite)};
          }
          if (kind == InviteKind::Reply) {
            auto reply = parse_invite_reply(reader, failure);
            if (!reply) return std::nullopt;
            return NotificationBody{std::move(*reply)};
          }
        }
        ++depth;
        break;
      }
      case Kind::end:
        if (--depth < 0) return UnknownShape{};
        break;
      case Kind::empty:
        if (depth > 0) return UnknownShape{};
        break;
      default: break;
    }
  }
}

// Gives one href for each response element, in document order; a response without a usable href
// adds nothing.
std::optional<std::vector<std::string>> read_multistatus_hrefs(std::string_view body, std::string& failure) {
  std::vector<std::string> out;
  client::XmlPullReader reader(body, false);
  bool in_response = false, collecting = false;
  std::string collected;
  auto local = [](const client::XmlEvent& e) {
    const auto colon = e.name.find(':');
    return colon == std::string::npos ? std::string_view(e.name) : std::string_view(e.name).substr(colon + 1);
  };
  for (;;) {
    auto e = reader.next();
    if (e.kind == client::XmlEvent::Kind::eof) return out;
    if (e.kind == client::XmlEvent::Kind::error) {
      failure = "multistatus XML: " + e.text;
      return std::nullopt;
    }
    const bool dav = e.namespace_uri == "DAV:";
    if (e.kind == client::XmlEvent::Kind::start && dav && local_name_matches(local(e), {"response"})) {
      in_response = true;
      collected.clear();
    } else if (e.kind == client::XmlEvent::Kind::start && dav && in_response && local_name_matches(local(e), {"href"})) {
      // Collects only while nothing has been gathered, so the first href with text wins and a
      // later one in the same response is ignored. An href of mere whitespace leaves the way open
      // for the next.
      collecting = collected.empty();
    } else if (e.kind == client::XmlEvent::Kind::end && dav && local_name_matches(local(e), {"href"})) {
      collecting = false;
    } else if (e.kind == client::XmlEvent::Kind::end && dav && local_name_matches(local(e), {"response"})) {
      // The href is stored when the response closes, and collected is cleared when the next one
      // opens, so no text carries over between responses.
      if (!collected.empty()) out.push_back(collected);
      in_response = false;
    } else if ((e.kind == client::XmlEvent::Kind::text || e.kind == client::XmlEvent::Kind::cdata) && collecting) {
      auto text = client::utf8_lossy(e.text);
      const auto first = text.find_first_not_of(" \t\r\n");
      if (first != std::string::npos) collected += text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    }
  }
}

}  // namespace brimlet::caldav::invitations
