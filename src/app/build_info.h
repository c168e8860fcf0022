#pragma once
// The build constants: fixed when the program is configured and built.
#include <string_view>

namespace brimlet::app {

std::string_view app_version() noexcept;      // e.g. "0.1.0"
std::string_view git_hash() noexcept;         // 9 lowercase hexadecimal digits
std::string_view build_timestamp() noexcept;  // RFC 3339 UTC with a trailing "Z"

}  // namespace brimlet::app
