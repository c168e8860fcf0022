#pragma once
// The calendar-query REPORT body that searches every collection below the home set for the UID of an event (or of
// another component: a to-do's VTODO): where an invitation known only from a mail is, and where a resource went that
// its old address no longer holds.
#include <string>
#include <string_view>

namespace brimlet::caldav::client {

std::string uid_query_body(std::string_view uid, std::string_view component = "VEVENT");
// The calendar-query REPORT body that lists every `component` of one calendar with its data: what a calendar that
// refuses the UID search still answers.
std::string component_query_body(std::string_view component);
// The addressbook-query REPORT body that asks one address book for the card of a UID, in vCard 4.0 as a pull asks
// (a server that converts versions would hand another form, which no text of ours matches).
std::string card_uid_query_body(std::string_view uid);

}  // namespace brimlet::caldav::client
