#include "caldav/client/uid_query.h"

#include "caldav/client/urls.h"

namespace brimlet::caldav::client {

std::string uid_query_body(std::string_view uid) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<c:calendar-query xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\">\n"
         "  <d:prop><d:getetag/><c:calendar-data/></d:prop>\n"
         "  <c:filter>\n"
         "    <c:comp-filter name=\"VCALENDAR\">\n"
         "      <c:comp-filter name=\"VEVENT\">\n"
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

}  // namespace brimlet::caldav::client
