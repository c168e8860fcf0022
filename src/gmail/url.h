#pragma once
// Addresses of the Gmail API: the base every call starts from (its override for tests), path segments taken from
// arguments, and the query pairs of a GET.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimlet::gmail::url {

inline constexpr std::string_view kDefaultApiBase = "https://gmail.googleapis.com/gmail/v1/users/me";

using Query = std::vector<std::pair<std::string, std::string>>;

// A base is https, or http to a loopback host (127.0.0.1, [::1], localhost); the error says why not.
std::expected<std::string, std::string> checked_base(std::string_view text);
// BRIMLET_GMAIL_API_URL when set, else the default; read once, at the first call.
const std::expected<std::string, std::string>& api_base();

// Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~") as %XX: an id never changes the path.
std::string encode_segment(std::string_view text);
// The pairs in order, form-encoded, after "?" (nothing when there are none).
std::string with_query(std::string url, const Query& query);

}  // namespace brimlet::gmail::url
