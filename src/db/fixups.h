#pragma once
// The one-shot repairs of stored mail and contacts that run at start (recorded in _data_fixups): threads of
// messages saved under older rules, attachment marks of messages without real attachments, and recipient
// suggestion counters bounded by the mail that supports them.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <map>
#include <vector>

#include "db/pool.h"

namespace brimlet::db::fixups {

// ---- re-threading ----
using PerAccount = std::function<asio::awaitable<std::expected<std::int64_t, std::string>>(pool::PoolHandle, std::string)>;

// A disjoint-set forest over threading nodes: a Message-ID or a message row id (never equal to each other).
class UnionFind {
 public:
  struct Node {
    bool is_row = false;
    std::string text;
    auto operator<=>(const Node&) const = default;
  };
  Node find(const Node& node);
  void unite(const Node& a, const Node& b);

 private:
  std::map<Node, Node> parent_;
};

asio::awaitable<std::expected<std::int64_t, std::string>> rethread_account(pool::PoolHandle pool, std::string account_id);
// Moves each listed message id to its target thread id, in batches, in one transaction; the count of rows moved.
asio::awaitable<std::expected<std::int64_t, std::string>> write_thread_moves(
    pool::PoolHandle pool, const std::map<std::string, std::vector<std::string>>& moves);
asio::awaitable<void> run_fixup(pool::PoolHandle pool, std::string name, std::string account_query, PerAccount work);
// Both re-threading repairs. The subject-rule repair belongs to the mail store, which installs it; until then it
// is not run (and not recorded, so it runs once it exists).
asio::awaitable<void> rethread_run_once(pool::PoolHandle pool);
void install_subject_rule_rethreader(PerAccount work);

// ---- attachment marks ----
inline constexpr std::string_view kRealAttachmentPredicate =
    "EXISTS (SELECT 1 FROM attachments t WHERE t.message_id = messages.id AND t.is_inline = 0 AND "
    "COALESCE(t.mime_type, '') NOT IN ('text/calendar', 'application/ics'))";
asio::awaitable<std::expected<std::int64_t, std::string>> clear_false_positives(pool::PoolHandle pool);
asio::awaitable<void> has_attachments_run_once(pool::PoolHandle pool);

// ---- recipient suggestions ----
asio::awaitable<std::expected<std::int64_t, std::string>> bound_suggestion_counters(pool::PoolHandle pool);
asio::awaitable<void> suggest_run_once(pool::PoolHandle pool);

}  // namespace brimlet::db::fixups
