#include "caldav/client/propstat.h"

#include "caldav/client/xml_reader.h"

namespace brimlet::caldav::client {
namespace {

// The numeric code of a status line such as "HTTP/1.1 403 Forbidden"; 0 when it has none.
int propstat_code(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos || space + 4 > line.size()) return 0;
  int code = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

}  // namespace

std::optional<std::string> proppatch_refusal(std::string_view document) {
  if (document.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::nullopt;
  auto [clean, removed] = sanitize_xml_text(document);
  (void)removed;
  XmlPullReader reader(clean, true);
  int depth_in_propstat = 0;
  bool in_status = false, confirmed = false;
  std::optional<std::string> refused;
  for (;;) {
    auto event = reader.next();
    if (event.kind == XmlEvent::Kind::error) return "unreadable multistatus: " + event.text;
    if (event.kind == XmlEvent::Kind::eof) break;
    const auto name = local_name(event.name);
    if (event.kind == XmlEvent::Kind::start) {
      if (name == "propstat") ++depth_in_propstat;
      if (name == "status" && depth_in_propstat > 0) in_status = true;
    } else if (event.kind == XmlEvent::Kind::end) {
      if (name == "propstat" && depth_in_propstat > 0) --depth_in_propstat;
      if (name == "status") in_status = false;
    } else if (event.kind == XmlEvent::Kind::text && in_status) {
      const int code = propstat_code(event.text);
      if (code >= 200 && code <= 299) {
        confirmed = true;
      } else if (!refused) {
        refused = event.text;
      }
    }
  }
  if (refused) return refused;
  if (!confirmed) return std::string("no 2xx propstat in the answer");
  return std::nullopt;
}

}  // namespace brimlet::caldav::client
