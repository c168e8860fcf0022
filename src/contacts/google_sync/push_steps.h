#pragma once
// The steps of the push phase, shared by its files: deletions, the recovery of creates whose answer was lost, the
// comparison of the rows it linked, creations and edits, and what they have in common (the rate-limit retry of
// every People call, the cancellation test, the rows a selection gives).
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "contacts/google_sync/pass.h"
#include "gmail/rate_retry.h"

namespace brimlet::contacts::google_sync {

inline constexpr const char* kPushTarget = "brimlet_desktop_lib::contacts::google_sync";
// The client data key under which every create carries the local contact id.
inline constexpr std::string_view kTagKey = "brimlet.localId";
// How long an uncertain create is held before the recovery looks for its tag (five minutes; tests shorten it with
// BRIMLET_PEOPLE_CREATE_HOLD_SECONDS so that they need not wait), and the same in the log texts' minutes.
std::int64_t create_hold_seconds();
inline std::int64_t create_hold_minutes() { return create_hold_seconds() / 60; }

inline bool stops_pass(const GmailError& e) {
  return e.kind() == GmailError::Kind::auth || e.kind() == GmailError::Kind::cancelled;
}

inline GResult<void> check_client_cancel(const GooglePeopleClient& client) {
  return client.cancel_token() ? check_cancel(*client.cancel_token()) : GResult<void>{};
}

template <typename Call>
auto push_retry(const GooglePeopleClient& client, const char* operation, Call call) -> decltype(call()) {
  gmail::retry::RateRetry how{"GContacts", operation, client.cancel_token()};
  return gmail::retry::retry_rate_limited_with(std::move(how), std::move(call));
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct PushRow {
  std::string id;
  std::optional<std::string> url;
};
// The (id, url) rows of a selection bound to the account id.
asio::awaitable<GResult<std::vector<PushRow>>> select_push_rows(db::pool::PoolHandle pool, std::string sql,
                                                                std::string account_id);

// Deletions of tombstones, batched from eleven on.
asio::awaitable<GResult<void>> push_delete_phase(db::pool::PoolHandle pool, const GooglePeopleClient& client,
                                                 const std::string& account_id);

// A row the recovery linked to the server person carrying its tag; the generation is its `updated_at` read
// right after (none when that read failed).
struct RemappedRow {
  std::string id, resource_name;
  std::optional<std::string> generation;
};
asio::awaitable<GResult<std::vector<RemappedRow>>> resolve_ambiguous_creates(db::pool::PoolHandle pool,
                                                                             const GooglePeopleClient& client,
                                                                             const std::string& account_id);
// Linked rows whose server copy already holds their content take its etag instead of an update.
asio::awaitable<GResult<void>> settle_remapped_unchanged(db::pool::PoolHandle pool, const GooglePeopleClient& client,
                                                         const std::vector<RemappedRow>& rows);

// The uncertain-create mark, written before a create leaves, on all ids in one transaction.
asio::awaitable<GResult<void>> mark_before_create(db::pool::PoolHandle pool, const std::vector<std::string>& ids);
// Creations: batches, then single creates; the pending updates of the same selection.
asio::awaitable<GResult<std::vector<PushRow>>> push_create_phase(db::pool::PoolHandle pool,
                                                                 const GooglePeopleClient& client,
                                                                 const std::string& account_id);
asio::awaitable<GResult<void>> push_create_one(db::pool::PoolHandle pool, const GooglePeopleClient& client,
                                               const std::string& account_id, const std::string& id, bool labels);

// One edit: read the server copy, write with its etag as precondition, write the answer back (its search name
// through `names`).
asio::awaitable<GResult<void>> push_upsert_one(db::pool::PoolHandle pool, const GooglePeopleClient& client,
                                               const std::string& account_id, const std::string& id,
                                               const std::optional<std::string>& url, PendingSearchNames& names);

}  // namespace brimlet::contacts::google_sync
