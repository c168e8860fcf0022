#pragma once
// One-shot repairs of stored threads. The link-only repair and the shared runner live with the database's
// start-up repairs (the database layer cannot depend on the mail store); the subject-rule repair needs the
// store's threading rules, so it lives here and is installed into that runner at start.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/fixups.h"
#include "db/pool.h"

namespace brimlet::mail::rethread {

using db::fixups::rethread_account;
using db::fixups::run_fixup;
using db::fixups::UnionFind;

// Clusters of messages joined under the subject rule; the root is always the oldest member (lowest index).
class ClusterUf {
 public:
  explicit ClusterUf(std::vector<std::string> subjects);
  std::size_t find(std::size_t i);
  void unite(std::size_t a, std::size_t b);
  bool subject_in_cluster(std::size_t i, const std::string& subject);

 private:
  std::vector<std::size_t> parent_;
  std::vector<std::set<std::string>> subjects_;
};

// Rebuilds the account's threads oldest first under the subject rule; the number of messages moved.
asio::awaitable<std::expected<std::int64_t, std::string>> rethread_account_v2(db::pool::PoolHandle pool,
                                                                              std::string account_id);

// Makes the start-up repairs run the subject-rule repair after the link-only one.
void install_subject_rule();

}  // namespace brimlet::mail::rethread
