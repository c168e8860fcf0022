#pragma once
// One item of each kind (an event, a to-do, a card) as another client first writes it, and the page's commands on it
// over the program's socket: what the undo and restore cases share on every server they run against.
#include <nlohmann/json.hpp>

#include <string>

#include "support/app_sandbox.h"

namespace brimlet::testing::undone {

enum class ItemKind { event, todo, card };
// The user's write another client undoes: an edit whose original text is put back over it, or a delete whose text is
// stored again at the same address.
enum class Undo { edit_put_back, delete_restored };

inline std::string kind_name(ItemKind kind) {
  return kind == ItemKind::event ? "Event" : kind == ItemKind::todo ? "ToDo" : "Card";
}
inline const char* table_of(ItemKind kind) {
  return kind == ItemKind::event ? "events" : kind == ItemKind::todo ? "todos" : "raw_contacts";
}
inline const char* uid_of(ItemKind kind) {
  return kind == ItemKind::event ? "standup" : kind == ItemKind::todo ? "report" : "sora";
}
// The item's text as another client wrote it, titled "Standup"; on 5 January 2027.
inline std::string original_text(ItemKind kind) {
  if (kind == ItemKind::event)
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VEVENT\r\nUID:standup\r\n"
           "DTSTAMP:20270101T000000Z\r\nDTSTART:20270105T090000Z\r\nDTEND:20270105T093000Z\r\nSUMMARY:Standup\r\n"
           "END:VEVENT\r\nEND:VCALENDAR\r\n";
  if (kind == ItemKind::todo)
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VTODO\r\nUID:report\r\n"
           "DTSTAMP:20270101T000000Z\r\nDUE:20270105T090000Z\r\nSUMMARY:Standup\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:sora\r\nFN:Standup\r\nN:;Standup;;;\r\nEND:VCARD\r\n";
}

// The pass of the item's kind, as the page asks for it.
inline Called pass_of(const Sandbox& sandbox, const std::string& account, ItemKind kind) {
  return call(sandbox, kind == ItemKind::card ? "sync_contacts_cmd" : "sync_calendars", {{"accountId", account}});
}

// The page's edit of the item's title (the rest as the item is shown: the event's times those of original_text).
inline Called edit_title(const Sandbox& sandbox, const std::string& account, ItemKind kind, const std::string& id,
                         const std::string& title) {
  if (kind == ItemKind::event)
    return call(sandbox, "update_event",
                {{"accountId", account},
                 {"request", {{"event_id", id}, {"summary", title}, {"dtstart", "2027-01-05T09:00:00Z"},
                              {"dtend", "2027-01-05T09:30:00Z"}, {"all_day", false}, {"alarms", nlohmann::json::array()},
                              {"attendees", nlohmann::json::array()}}}});
  if (kind == ItemKind::todo)
    return call(sandbox, "update_todo_cmd",
                {{"accountId", account},
                 {"request", {{"todo_id", id}, {"summary", title}, {"due", "2027-01-05T09:00:00Z"}, {"priority", 0}}}});
  return call(sandbox, "update_contact_cmd",
              {{"accountId", account}, {"contactId", id}, {"request", {{"display_name", title}}}});
}

inline Called remove_item(const Sandbox& sandbox, const std::string& account, ItemKind kind, const std::string& id) {
  if (kind == ItemKind::event) return call(sandbox, "delete_event_cmd", {{"accountId", account}, {"eventId", id}});
  if (kind == ItemKind::todo) return call(sandbox, "delete_todo_cmd", {{"accountId", account}, {"todoId", id}});
  return call(sandbox, "delete_contact_cmd", {{"accountId", account}, {"contactId", id}});
}

// The item of row `id` as the page's listing shows it (January 2027 for events); an empty object when it is not listed.
inline nlohmann::json listed_item(const Sandbox& sandbox, const std::string& account, ItemKind kind,
                                  const std::string& id) {
  nlohmann::json rows;
  if (kind == ItemKind::event)
    rows = call(sandbox, "list_events",
                {{"request", {{"account_id", account}, {"start", "2027-01-01T00:00:00Z"}, {"end", "2027-02-01T00:00:00Z"}}}})
               .value;
  else if (kind == ItemKind::todo)
    rows = call(sandbox, "list_todos_cmd", {{"accountId", account}}).value;
  else
    rows = call(sandbox, "list_contacts_cmd", {{"accountId", account}}).value;
  if (rows.is_array())
    for (const auto& r : rows)
      if (r.value("id", "") == id) return r;
  return nlohmann::json::object();
}

// "title etag state" of a listed item (`etag` its row's, its push state), "" when it is not listed.
inline std::string shown_as(ItemKind kind, const nlohmann::json& shown, const std::string& etag) {
  if (shown.empty()) return "";
  const nlohmann::json status = shown.value("push_status", nlohmann::json::object());
  return shown.value(kind == ItemKind::card ? "display_name" : "summary", "") + " " + etag + " " +
         (status.is_object() ? status.value("state", "?") : "?");
}

}  // namespace brimlet::testing::undone
