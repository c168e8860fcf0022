#pragma once
// The form encoding of a query (the serializer of url.h) and one percent-encoded path segment.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimlet::platform::url {

// "k=v&k2=v2": ASCII letters, digits and "*-._" stay, a space is "+", every other byte "%XX" (upper case).
// No pairs: the empty text.
std::string form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs);

// The text as one path segment: unreserved characters (letters, digits, "-._~") stay, every other byte is "%XX";
// a segment of only dots ("." or "..") has its dots encoded too, so it never steps out of its folder.
std::string path_segment(std::string_view text);

}  // namespace brimlet::platform::url
