/*
 * Tells an address to fetch from bytes carried in a data URL by the form of the text alone;
 * nothing is decoded or fetched here.
 */
#include "caldav/ical/attachment_forms.h"

#include "ascii/ascii.h"

namespace brimlet::caldav::ical {

bool is_attachment_link(std::string_view value) {
  const auto scheme_end = value.find(':');
  if (scheme_end != std::string_view::npos) {
    const auto scheme = value.substr(0, scheme_end);
    if ((ascii::ieq(scheme, "https") || ascii::ieq(scheme, "http")) && value.substr(scheme_end + 1).starts_with("//"))
      return value.size() > scheme_end + 3;
  }
  if (!value.starts_with('/') || value.starts_with("//")) return false;
  // A path has no scheme before its first slash and no blanks: base64 bytes that happen to start with "/" do.
  for (char c : value)
    if (ascii::blank(c)) return false;
  return true;
}

std::optional<InlineAttachment> inline_attachment_of(std::string_view url) {
  if (url.size() < 5 || !ascii::ieq(url.substr(0, 5), "data:")) return std::nullopt;
  const auto comma = url.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view head = url.substr(5, comma - 5);
  constexpr std::string_view kMarker = ";base64";
  // The marker has to stand right before the first comma: "data:image/png;base64,AAAA" has the
  // head "image/png;base64", which leaves "image/png" as the type.
  if (head.size() < kMarker.size() || !ascii::ieq(head.substr(head.size() - kMarker.size()), kMarker))
    return std::nullopt;
  head.remove_suffix(kMarker.size());
  return InlineAttachment{std::string(head.empty() ? "application/octet-stream" : head),
                          std::string(url.substr(comma + 1))};
}

}  // namespace brimlet::caldav::ical
