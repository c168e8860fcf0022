#pragma once
// Readers of the multistatus answers of collection PROPFINDs and REPORTs: per response href the collection's
// properties (name, colour, components, resource types, CTag, owner, privileges), and per resource its href,
// ETag and data text. Element names are compared by local name, whatever prefix the server chose.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimlet::caldav::client {

struct CalendarProperties {
  std::string calendar_type = "mixed";
  std::vector<std::string> resourcetype;
  std::optional<std::string> displayname;
  std::optional<std::string> color;
  std::optional<std::string> ctag;
  std::optional<std::string> owner;
  std::optional<std::vector<std::string>> privileges;
};

std::string comp_to_type(bool vevent, bool vtodo, bool any);

// Never fails: a malformed document gives the responses read before the fault.
std::vector<std::pair<std::string, CalendarProperties>> parse_all_responses(std::string_view document);
// Empty hrefs dropped; a later response of the same href wins.
std::map<std::string, CalendarProperties> parse_multistatus_properties(std::string_view document);

std::string resolve_collection_name(const std::optional<std::string>& displayname, std::string_view href);
std::string extract_name_from_href(std::string_view href);
std::optional<std::string> parse_owner_email(std::string_view owner_href);
// Unset without a privilege list; writable with "write-content" or an aggregate that holds it ("write", "all").
std::optional<bool> read_only_from_privileges(const std::optional<std::vector<std::string>>& privileges);

struct DavResource {
  std::string href;
  std::optional<std::string> etag;
  std::optional<std::string> data;
  friend bool operator==(const DavResource&, const DavResource&) = default;
};

// The resources of a REPORT answer whose data element has the local name `data_element`; a malformed document
// is an error and nothing read from it is kept.
std::expected<std::vector<DavResource>, std::string> parse_report_resources(std::string_view document,
                                                                           std::string_view data_element);

}  // namespace brimlet::caldav::client
