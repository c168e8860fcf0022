#pragma once
// The "photo" scheme's answers: `u` names the remote photo; the answer is the image with its type, or an empty
// answer (400 without a target, 404 without a usable photo).
#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "photo_cache/service.h"

namespace brimlet::photo_cache::protocol {

struct Answer {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

Answer empty(std::uint16_t status);
asio::awaitable<Answer> build_response(service::PhotoDeps deps, std::string request_uri);

}  // namespace brimlet::photo_cache::protocol
