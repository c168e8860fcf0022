#pragma once
// The custom URI schemes the web view loads through the program: each scheme's asynchronous handler is registered
// once at start, in order; a request is answered by its scheme's handler exactly once. Headless (no web view),
// the IPC load frame and `brimlet load` ask the same handlers, so tests see what the web view would get.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimlet::platform::uri_schemes {

struct SchemeRequest {
  std::string uri;
  std::string body;
};

struct SchemeAnswer {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
};

using SchemeHandler = std::function<asio::awaitable<SchemeAnswer>(SchemeRequest request)>;

// Registers `handler` for `scheme` (lower case); a second registration of a scheme is refused (false).
bool register_scheme(std::string scheme, SchemeHandler handler);
std::vector<std::string> registered_schemes();  // in registration order

// The scheme's answer; none when the URI names no registered scheme.
asio::awaitable<std::optional<SchemeAnswer>> serve(SchemeRequest request);

// {"status","headers" ([name, value] pairs),"body_bytes","body_sha256"} in this order.
nlohmann::ordered_json describe(const SchemeAnswer& answer);

}  // namespace brimlet::platform::uri_schemes
