#pragma once
// The Gmail backend of one account's search: one Gmail query for at most 200 ids, the ids not yet stored read and
// saved, one progress report and the account's completion.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "mail/server_search/reporter.h"
#include "mail/server_search/request.h"
#include "mail/server_search/scope.h"
#include "rt/cancellation.h"

namespace brimlet::mail::server_search::gmail_run {

inline constexpr std::uint32_t kMaxHits = 200;

// Labels and category word of an explicit folder choice (its folders' paths are Gmail label ids): the all-mail
// folder searches everything, a single category folder searches the inbox's category.
struct GmailScope {
  std::vector<std::string> labels;
  std::optional<std::string> category;
  bool operator==(const GmailScope&) const = default;
};
GmailScope gmail_scope(const std::vector<scope::FolderRef>& folders);

asio::awaitable<void> run_gmail_search(const SearchReporter& reporter, const SearchDeps& deps,
                                       const SearchRequest& request, rt::CancellationToken cancel);

}  // namespace brimlet::mail::server_search::gmail_run
