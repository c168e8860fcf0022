/*
 * Joins a collection and a uid into one resource path; "/cal" and "/cal/" give the same result.
 */
#include "commands/calendar/series_href.h"

#include "platform/url/form_urlencoded.h"

namespace brimlet::commands::calendar {

std::string series_href(std::string_view collection, std::string_view uid) {
  std::string out(collection);
  if (!out.ends_with('/')) out += '/';
  return out + platform::url::path_segment(uid) + ".ics";
}

}  // namespace brimlet::commands::calendar
