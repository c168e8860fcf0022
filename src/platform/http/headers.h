#pragma once
// Request and answer header lists, and the checks a caller's extra headers pass before anything is sent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimlet::platform::http {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// The first value of the header `name`, compared without regard to ASCII case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);
bool iequals(std::string_view a, std::string_view b) noexcept;

// A field name: one or more token characters.
bool is_valid_header_name(std::string_view name) noexcept;
// A field value: no control character other than horizontal tab.
bool is_valid_header_value(std::string_view value) noexcept;

// Whether a received value holds only visible ASCII, spaces and tabs: what a reader keeps of an answer's header.
bool is_visible_ascii(std::string_view value) noexcept;
// The first value of the header `name` when it is visible ASCII; none when absent or when it holds anything else.
std::optional<std::string> visible_header(const Headers& headers, std::string_view name);

// The body length an answer announces; none when absent or not a plain decimal number that fits 64 bits.
std::optional<std::uint64_t> declared_length(const Headers& headers);

}  // namespace brimlet::platform::http
