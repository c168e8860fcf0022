#pragma once
// The "img-proxy" scheme's answers: the session token proves a URL was built by the web UI through the bridge,
// `u` names the remote image, and the answer is the image under restrictive headers or an empty answer whose
// status says what went wrong (400 no target, 403 refused, 404 not an image, 502 upstream).
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "image_proxy/service.h"

namespace brimlet::image_proxy::protocol {

struct Answer {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
};

// 32 lower-case hex digits (a random version-4 UUID), fixed for the process, never stored or logged.
const std::string& session_token();

Answer empty(std::uint16_t status);
// The decision for one request URI; `resolve` stands in for the service in tests.
using Resolver = std::function<asio::awaitable<mem::Entry>(std::string target)>;
asio::awaitable<Answer> build_response(std::string request_uri);
asio::awaitable<Answer> build_response_with(std::string request_uri, const Resolver& resolve);
// The answer an entry maps to.
Answer answer_for(const mem::Entry& entry);

}  // namespace brimlet::image_proxy::protocol
