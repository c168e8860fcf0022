/*
 * Gathers a response's chunks into one string, testing the limit first against the declared length
 * and then against the bytes that really arrive, since a length may be absent.
 */
#include "gmail/body_read.h"

#include <fmt/core.h>

#include "platform/http/headers.h"

namespace brimlet::gmail {

asio::awaitable<std::expected<std::string, platform::http::TransportError>> read_body(
    platform::http::Response& response, std::size_t limit) {
  using platform::http::TransportError;
  auto too_large = [&](std::string detail) {
    return std::unexpected(TransportError{platform::http::TransportErrorKind::other,
                                          "answer too large: " + std::move(detail)});
  };
  if (auto length = platform::http::declared_length(response.headers()); length && *length > limit)
    co_return too_large(fmt::format("{} bytes declared, at most {} taken", *length, limit));
  std::string all;
  for (;;) {
    auto chunk = co_await response.read_chunk();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (chunk->empty()) co_return all;
    // Since all never grows past limit, the subtraction cannot wrap, and no sum can overflow; a
    // body of exactly limit bytes is still taken.
    if (chunk->size() > limit - all.size()) co_return too_large(fmt::format("more than {} bytes", limit));
    all.append(*chunk);
  }
}

}  // namespace brimlet::gmail
