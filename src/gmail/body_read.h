#pragma once
// Reads an answer's body up to a limit: a body declared or found longer fails as soon as that is known.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <string>

#include "platform/http/transport.h"

namespace brimlet::gmail {

asio::awaitable<std::expected<std::string, platform::http::TransportError>> read_body(
    platform::http::Response& response, std::size_t limit);

}  // namespace brimlet::gmail
