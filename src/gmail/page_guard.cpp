/*
 * Counts the pages of one listing and remembers a hash of each token followed, turning a repeat or
 * an overrun into a parse error.
 */
#include "gmail/page_guard.h"

#include <fmt/core.h>

#include <functional>

namespace brimlet::gmail {

PageGuard::PageGuard(std::string read, std::size_t max_pages) : read_(std::move(read)), max_pages_(max_pages) {}

std::expected<void, GmailError> PageGuard::follow(std::string_view token) {
  if (!seen_.insert(std::hash<std::string_view>{}(token)).second) {
    return std::unexpected(GmailError::of(
        GmailError::Kind::parse, fmt::format("{}: page token repeated after {} pages", read_, pages_)));
  }
  // The first page needs no token and is already counted, so a limit of 3 admits two follows and
  // refuses the third.
  if (++pages_ > max_pages_) {
    return std::unexpected(GmailError::of(
        GmailError::Kind::parse, fmt::format("{}: more than {} pages", read_, max_pages_)));
  }
  return {};
}

void PageGuard::restart() { seen_.clear(); }

}  // namespace brimlet::gmail
