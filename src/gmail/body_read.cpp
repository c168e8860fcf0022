#include "gmail/body_read.h"

#include <fmt/core.h>


namespace brimlet::gmail {
namespace {

std::optional<std::uint64_t> declared_length(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

asio::awaitable<std::expected<std::string, platform::http::TransportError>> read_body(
    platform::http::Response& response, std::size_t limit) {
  using platform::http::TransportError;
  auto too_large = [&](std::string detail) {
    return std::unexpected(TransportError{platform::http::TransportErrorKind::other,
                                          "answer too large: " + std::move(detail)});
  };
  if (auto declared = platform::http::find_header(response.headers(), "Content-Length")) {
    if (auto length = declared_length(*declared); length && *length > limit)
      co_return too_large(fmt::format("{} bytes declared, at most {} taken", *length, limit));
  }
  std::string all;
  for (;;) {
    auto chunk = co_await response.read_chunk();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (chunk->empty()) co_return all;
    if (chunk->size() > limit - all.size()) co_return too_large(fmt::format("more than {} bytes", limit));
    all.append(*chunk);
  }
}

}  // namespace brimlet::gmail
