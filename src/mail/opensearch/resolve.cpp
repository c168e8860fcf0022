/*
 * Sorts search hits into messages already stored, UIDs still to fetch and hits that can't be
 * placed. Pairs are first grouped by local folder through a path table, then each folder's UIDs
 * are looked up in one call, and finally the found message ids are tied back to the pairs as the
 * service wrote them. Any database error ends the whole resolution without a partial result.
 */
#include "mail/opensearch/resolve.h"

#include <algorithm>

#include "ascii/ascii.h"
#include "logging/log.h"
#include "mail/storage/sync_state.h"

namespace brimlet::mail::opensearch::resolve {
namespace {

constexpr std::string_view kResolveTarget = "brimlet_desktop_lib::mail::opensearch::resolve";

bool is_inbox(std::string_view path) { return ascii::ieq(path, "INBOX"); }

struct FolderRow {
  std::string id;
  std::string full_path;
};

// Reads the account's non-local folders in no particular order. `account_id` is a reference, so
// the caller's string must live until this has finished.
asio::awaitable<std::expected<std::vector<FolderRow>, std::string>> server_folders(db::pool::PoolHandle pool,
                                                                                   const std::string& account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare("SELECT id, full_path FROM folders WHERE account_id = ? AND is_local = 0");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind(1, account_id);
  std::vector<FolderRow> rows;
  while (true) {
    auto row = stmt->step();
    if (!row) co_return std::unexpected(row.error().text());
    if (!*row) break;
    rows.push_back({stmt->column_text(0), stmt->column_text(1)});
  }
  co_return rows;
}

}  // namespace

asio::awaitable<std::expected<ResolvedHits, std::string>> resolve_pairs(db::pool::PoolHandle pool,
                                                                        std::string account_id,
                                                                        std::vector<Pair> pairs) {
  auto rows = co_await server_folders(pool, account_id);
  if (!rows) co_return std::unexpected("폴더 목록 조회 실패: " + rows.error());
  std::map<std::string, std::pair<std::string, std::string>> by_path;  // key -> (folder id, full path)
  // The first folder whose path is INBOX in any letter case is also filed under the lowercase key
  // "inbox", the fallback for hits that spell it differently.
  for (const auto& r : *rows) {
    if (is_inbox(r.full_path)) {
      by_path.emplace("inbox", std::make_pair(r.id, r.full_path));
      break;
    }
  }
  // Exact paths go in second and overwrite, so a folder really called "inbox" takes that key from
  // the alias.
  for (const auto& r : *rows) by_path.insert_or_assign(r.full_path, std::make_pair(r.id, r.full_path));

  struct Folder {
    std::string full_path;
    std::vector<std::uint32_t> uids;  // in input order, repeats kept
  };
  // Keyed by folder id, so hits that reach one folder through different spellings share a single
  // entry.
  std::map<std::string, Folder> folders;
  // Points into `pairs`, which this coroutine owns and must not modify or move from until by_pair
  // has been filled.
  struct Remembered {
    const Pair* pair;
    std::string folder_id;
  };
  std::vector<Remembered> remembered;
  ResolvedHits out;
  for (const auto& pair : pairs) {
    auto it = by_path.find(pair.first);
    // An exact match wins. With a local folder "INBOX", a hit for "Inbox" misses the table and is
    // then found through the alias; other paths stay case-sensitive.
    if (it == by_path.end() && is_inbox(pair.first)) it = by_path.find("inbox");
    if (it == by_path.end()) {
      // Counted per pair, so a repeated unknown mailbox raises the count each time.
      ++out.unmapped;
      logging::warn(kResolveTarget, "[OPENSEARCH] mailboxId 를 로컬 폴더로 해석할 수 없음 account={} mailbox=\"{}\" uid={}",
                    account_id, pair.first, pair.second);
      continue;
    }
    auto& folder = folders[it->second.first];
    folder.full_path = it->second.second;
    folder.uids.push_back(pair.second);
    remembered.push_back({&pair, it->second.first});
  }
  std::map<std::pair<std::string, std::uint32_t>, std::string> by_folder_uid;
  for (auto& [folder_id, folder] : folders) {
    // The lookup gets a sorted copy without repeats, while folder.uids keeps them because the
    // counters below work per hit. For UIDs 7, 7, 9, 0 with only 7 stored, the lookup is 0, 7, 9;
    // already_local grows by 2, unmapped by 1, and 9 is left to fetch.
    std::vector<std::uint32_t> lookup = folder.uids;
    std::sort(lookup.begin(), lookup.end());
    lookup.erase(std::unique(lookup.begin(), lookup.end()), lookup.end());
    auto known = co_await storage::sync_state::get_uid_message_map_for_uids(pool, folder_id, std::move(lookup));
    if (!known) co_return std::unexpected("로컬 UID 조회 실패(" + folder_id + "): " + known.error());
    std::vector<std::uint32_t> missing;
    for (std::uint32_t uid : folder.uids) {
      // Tested before the lookup result, since 0 stands for a hit without a UID and must be
      // neither matched nor fetched.
      if (uid == 0) {
        ++out.unmapped;
        logging::warn(kResolveTarget, "[OPENSEARCH] UID 없는 hit account={} folder={} — 서버 응답 확인 필요", account_id,
                      folder_id);
        continue;
      }
      if (auto found = known->find(uid); found != known->end()) {
        ++out.already_local;
        out.matched_ids.push_back(found->second);
        by_folder_uid.emplace(std::make_pair(folder_id, uid), found->second);
      } else if (std::find(missing.begin(), missing.end(), uid) == missing.end()) {
        missing.push_back(uid);
      }
    }
    if (!missing.empty()) {
      std::sort(missing.begin(), missing.end());
      out.to_fetch.push_back({folder_id, folder.full_path, std::move(missing)});
    }
  }
  std::stable_sort(out.to_fetch.begin(), out.to_fetch.end(),
                   [](const FolderFetch& a, const FolderFetch& b) { return a.folder_id < b.folder_id; });
  std::sort(out.matched_ids.begin(), out.matched_ids.end());
  // One message can be found through several folders or repeated hits, so matched_ids may be
  // shorter than already_local.
  out.matched_ids.erase(std::unique(out.matched_ids.begin(), out.matched_ids.end()), out.matched_ids.end());
  // Keys keep the mailbox spelling of the hit: "INBOX" and "Inbox" with the same UID become two
  // entries with one message id. Pairs that were not found locally get no entry, so a missing key
  // means "not local yet" or "unmapped".
  for (const auto& r : remembered) {
    if (auto found = by_folder_uid.find({r.folder_id, r.pair->second}); found != by_folder_uid.end()) {
      out.by_pair.insert_or_assign(*r.pair, found->second);
    }
  }
  co_return out;
}

// `hits` is copied into pairs before the first suspension, but an asio awaitable starts only when
// awaited, so the vector must still exist at that point.
asio::awaitable<std::expected<ResolvedHits, std::string>> resolve_hits(db::pool::PoolHandle pool,
                                                                       std::string account_id,
                                                                       const std::vector<OpenSearchHit>& hits) {
  std::vector<Pair> pairs;
  pairs.reserve(hits.size());
  for (const auto& h : hits) pairs.emplace_back(h.mailbox_id, h.uid);
  auto out = co_await resolve_pairs(std::move(pool), std::move(account_id), std::move(pairs));
  co_return out;
}

}  // namespace brimlet::mail::opensearch::resolve
