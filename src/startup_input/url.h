#pragma once
// The little URL reading the outside inputs need: an absolute URL's scheme, host, path and query, percent
// decoding and form-encoded query pairs. Inputs are short texts from the command line and the OS.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimlet::startup_input {

struct ParsedUrl {
  std::string text;                 // the URL as given (trimmed): its serialised form, used for equality
  std::string scheme;               // lower case
  std::optional<std::string> host;  // present when the URL has an authority ("//"); lower case
  std::string path;                 // percent escapes kept
  std::string query;                // without "?"; empty when there is none
};

// An absolute URL: a scheme of a letter followed by letters, digits, "+", "-" or "." and then ":". Nothing else is
// checked; a text without such a scheme is not a URL.
std::optional<ParsedUrl> parse_absolute_url(std::string_view text);

// Percent escapes decoded; a malformed escape stays as it is. With `plus_is_space`, "+" becomes a space (form
// encoding). Invalid UTF-8 in the result is replaced by U+FFFD.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// A decimal count as headers and query values carry it: optional blanks around, one optional "+", digits that
// fit in 64 bits; anything else is none.
std::optional<std::uint64_t> parse_count(std::string_view text);

// Form-encoded pairs of a query, in order.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

}  // namespace brimlet::startup_input
