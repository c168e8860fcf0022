#include "gmail/sync_reads.h"

#include <utility>

namespace brimlet::gmail {

asio::awaitable<std::expected<GmailLabelList, GmailError>> list_labels(const GmailClient& client) {
  url::Query none;
  auto labels = co_await client.get_json_q<GmailLabelList>(client.path("/labels"), std::move(none));
  co_return labels;
}

asio::awaitable<std::expected<GmailHistoryList, GmailError>> list_history(const GmailClient& client,
                                                                          std::string start_history_id,
                                                                          std::optional<std::string> page_token) {
  url::Query query{{"startHistoryId", std::move(start_history_id)},
                   {"historyTypes", "messageAdded"},
                   {"historyTypes", "messageDeleted"},
                   {"historyTypes", "labelAdded"},
                   {"historyTypes", "labelRemoved"},
                   {"maxResults", std::to_string(kHistoryPageSize)}};
  if (page_token) query.emplace_back("pageToken", std::move(*page_token));
  auto page = co_await client.get_json_q<GmailHistoryList>(client.path("/history"), std::move(query));
  co_return page;
}

}  // namespace brimlet::gmail
