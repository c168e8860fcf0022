#pragma once
// The host-less form of a collection or resource URL and its comparison key, so that stored and discovered
// collection addresses match whether the server wrote them absolute or as paths, with or without a trailing "/".
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::caldav::dav_path {

std::string to_dav_path(std::string_view text);
std::string dav_key(std::string_view text);
// Paths in order, empty ones and later ones with an already seen key left out.
std::vector<std::string> to_dav_path_list(const std::vector<std::string>& texts);

}  // namespace brimlet::caldav::dav_path
