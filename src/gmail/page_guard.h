#pragma once
// Every read that follows a Google server's page tokens ends: a token the same read was given before (a server that
// sends the reader back to a page it read), or more pages than the largest read of any kind, ends it with a
// refused answer. Without it a server answering each page with a new or the same token holds the reader for ever.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>

#include "gmail/error.h"

namespace brimlet::gmail {

// Pages of one read: a thousand pages of the smallest page asked for (100 items) is more than any Google list of
// an account holds (contacts, calendars, a 90-day mail window, a week of history).
inline constexpr std::size_t kMaxPagesPerRead = 1000;

class PageGuard {
 public:
  // `read` names the listing in the refusal ("people.connections.list").
  explicit PageGuard(std::string read, std::size_t max_pages = kMaxPagesPerRead);

  // Before the page of `token` is asked for: refused when the read was given this token before, or when it would be
  // more than the read's pages.
  std::expected<void, GmailError> follow(std::string_view token);

  // The read starts over (a full listing after an expired sync token): the tokens of the first listing are
  // forgotten, its pages still count.
  void restart();

 private:
  std::string read_;
  std::size_t max_pages_;
  std::size_t pages_ = 1;
  // Hashes, not the tokens: a server may send long ones, and a read keeps a hash per page.
  std::unordered_set<std::size_t> seen_;
};

}  // namespace brimlet::gmail
