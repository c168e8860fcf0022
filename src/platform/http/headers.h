#pragma once
// Request and answer header lists, and the checks a caller's extra headers pass before anything is sent.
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

}  // namespace brimlet::platform::http
