/*
 * Builds the XML bodies of REPORT requests as strings, with no state and no I/O. The two calendar
 * bodies share one envelope and differ in the innermost comp-filter, which either tests the UID or
 * stands empty; the card body uses CardDAV's own elements. Each body asks for the getetag beside
 * the data, so one answer can give both an object and its version.
 */
#include "caldav/client/uid_query.h"

#include "caldav/client/urls.h"

namespace brimlet::caldav::client {

std::string uid_query_body(std::string_view uid, std::string_view component) {
  // CalDAV's text-match is a substring test and this collation ignores case, so a search for "a1"
  // can also bring "A12"; telling them apart is left to whoever reads the answer.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<c:calendar-query xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\">\n"
         "  <d:prop><d:getetag/><c:calendar-data/></d:prop>\n"
         "  <c:filter>\n"
         "    <c:comp-filter name=\"VCALENDAR\">\n"
         "      <c:comp-filter name=\"" + std::string(component) + "\">\n"
         "        <c:prop-filter name=\"UID\">\n"
         "          <c:text-match collation=\"i;unicode-casemap\">" +
         escape_xml_text(uid) +
         "</c:text-match>\n"
         "        </c:prop-filter>\n"
         "      </c:comp-filter>\n"
         "    </c:comp-filter>\n"
         "  </c:filter>\n"
         "</c:calendar-query>";
}

std::string component_query_body(std::string_view component) {
  // The inner comp-filter has no child, so it tests only that an object holds such a component.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<c:calendar-query xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\">\n"
         "  <d:prop><d:getetag/><c:calendar-data/></d:prop>\n"
         "  <c:filter>\n"
         "    <c:comp-filter name=\"VCALENDAR\">\n"
         "      <c:comp-filter name=\"" + std::string(component) + "\"/>\n"
         "    </c:comp-filter>\n"
         "  </c:filter>\n"
         "</c:calendar-query>";
}

std::string card_uid_query_body(std::string_view uid) {
  // match-type "equals" compares the whole UID, though still without regard to case.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<card:addressbook-query xmlns:d=\"DAV:\" xmlns:card=\"urn:ietf:params:xml:ns:carddav\">\n"
         "  <d:prop><d:getetag/><card:address-data content-type=\"text/vcard\" version=\"4.0\"/></d:prop>\n"
         "  <card:filter>\n"
         "    <card:prop-filter name=\"UID\">\n"
         "      <card:text-match collation=\"i;unicode-casemap\" match-type=\"equals\">" +
         escape_xml_text(uid) +
         "</card:text-match>\n"
         "    </card:prop-filter>\n"
         "  </card:filter>\n"
         "</card:addressbook-query>";
}

}  // namespace brimlet::caldav::client
