#pragma once
// One Google contact pass of an account under its "contacts" lock: push (deletions, creations, edits), photos,
// the pull by sync token with the stale step, the contact groups as labels and categories, and the server copy
// for rows whose own push never converged. A refused token is expired and the whole pass runs once more. The
// label operations of the contact commands share the client builder.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "contacts/google_sync.h"
#include "db/pool.h"
#include "db/sqlite.h"
#include "gmail/contacts/client.h"
#include "gmail/contacts/map.h"
#include "gmail/error.h"
#include "rt/cancellation.h"

namespace brimlet::contacts::google_sync {

using gmail::GmailError;
using gmail::contacts::client::GooglePeopleClient;
using gmail::contacts::map::MappedContact;
template <typename T>
using GResult = std::expected<T, GmailError>;

inline constexpr std::string_view kSyntheticPrefix = "google-contacts:";
inline constexpr std::string_view kSyntheticName = "Google 연락처";
std::string synthetic_url(std::string_view account_id);

// The store's "now" at full clock precision: the compare-and-set token changes on every write.
std::string people_now();
// "now" less the given seconds, in the same form (the cutoffs).
std::string people_now_minus(std::int64_t seconds);

// The account's People client without a cancellation token.
asio::awaitable<GResult<GooglePeopleClient>> client(db::pool::PoolHandle pool, std::string account_id);
GResult<void> check_cancel(const rt::CancellationToken& token);

// Runs `body(conn)` (a DbResult) on one pooled connection; a failure is a local error.
template <typename Body>
auto people_on_connection(db::pool::PoolHandle pool, Body body)
    -> asio::awaitable<GResult<typename decltype(body(std::declval<db::Connection&>()))::value_type>> {
  using Value = typename decltype(body(std::declval<db::Connection&>()))::value_type;
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(GmailError::local(conn.error().text()));
  auto done = body(conn->get());
  if (!done) co_return std::unexpected(GmailError::local(done.error().text()));
  if constexpr (std::is_void_v<Value>) co_return GResult<void>{};
  else co_return std::move(*done);
}

// Storing pulled persons. On an open connection: whether the row was written (a dirty row holding another etag
// is kept), then its data rows and search row replaced.
db::DbResult<bool> upsert_on(db::Connection& conn, const std::string& book_id, const std::string& account_id,
                             const MappedContact& contact);
// The same without the search row: the row's id when it was written. A page writes its search rows after all its
// rows, since each statement that opens a savepoint makes the search index flush what it holds in memory.
db::DbResult<std::optional<std::string>> upsert_row_on(db::Connection& conn, const std::string& book_id,
                                                       const std::string& account_id, const MappedContact& contact);
db::DbResult<void> hard_delete_on(db::Connection& conn, const std::string& contact_id);
asio::awaitable<GResult<void>> upsert_contact(db::pool::PoolHandle pool, std::string book_id, std::string account_id,
                                              MappedContact contact);

// Phases.
// Whether any push step below may find a row of the account (never false when one would).
asio::awaitable<GResult<bool>> anything_to_push(db::pool::PoolHandle pool, std::string account_id);
// The contacts a push may send, each with its generation and what it would do; with `holds_waiting` also the creates
// held for their outcome whose hold is not over (no pass tries them).
struct PendingPush {
  std::string contact_id, op;
  std::optional<std::string> generation;
};
asio::awaitable<GResult<std::vector<PendingPush>>> pending_pushes(db::pool::PoolHandle pool, std::string account_id,
                                                                  bool holds_waiting);
// Those of `before` still waiting, unedited, in `after`: the pushes the pass tried and did not get confirmed (an
// edit saved meanwhile is the next push's, not a failure of this one).
std::vector<PushFailure> unconfirmed_pushes(const std::vector<PendingPush>& before,
                                            const std::vector<PendingPush>& after);
struct PushOutcome {
  std::int64_t pushed = 0;
  std::vector<PushFailure> failed;
};
asio::awaitable<GResult<void>> push_dirty(db::pool::PoolHandle pool, const GooglePeopleClient& client,
                                          std::string account_id, std::string book_id);
asio::awaitable<GResult<void>> push_photo_dirty(db::pool::PoolHandle pool, const GooglePeopleClient& client,
                                                std::string account_id);
struct PullOutcome {
  std::string book_id;
  std::int64_t stored = 0;
};
asio::awaitable<GResult<PullOutcome>> pull_connections(db::pool::PoolHandle pool, const GooglePeopleClient& client,
                                                       std::string account_id, std::optional<std::string> book_id,
                                                       std::optional<std::string> sync_token);
asio::awaitable<GResult<void>> reconcile_contact_groups(db::pool::PoolHandle pool, std::string account_id,
                                                        std::string book_id, const GooglePeopleClient& client);
// Person resource name -> the display names of its user groups.
using MembershipMap = std::map<std::string, std::vector<std::string>>;
asio::awaitable<GResult<std::int64_t>> apply_category_snapshot(db::pool::PoolHandle pool, std::string book_id,
                                                               MembershipMap membership);

// Server copy write-back.
asio::awaitable<GResult<void>> force_server_wins(db::pool::PoolHandle pool, std::string account_id,
                                                 std::string contact_id, nlohmann::json server_person,
                                                 std::optional<std::string> token);
// A person gone from the server: its row goes too, unless it was edited since `token`. Whether it went.
asio::awaitable<GResult<bool>> delete_if_unchanged(db::pool::PoolHandle pool, std::string contact_id,
                                                  std::optional<std::string> token);
// The search names of the answers an update run writes back, renamed together: a commit of the search index per
// answer cost it a segment each, several times the row's own write. The rows themselves are written at once; their
// search rows follow at the latest a second later (a stop in between leaves the earlier name searchable until the
// contact is indexed again), and always take the name the row holds then, so a later edit is never undone.
class PendingSearchNames {
 public:
  void add(std::string contact_id);
  // Enough waiting, or the oldest waiting too long.
  bool due() const;
  // Failures are logged: a search name is not worth failing the run whose rows are already written.
  asio::awaitable<void> flush(db::pool::PoolHandle pool);

 private:
  std::vector<std::string> ids_;
  std::chrono::steady_clock::time_point oldest_{};
};
// The answer's fields on the row (while it is still at `token`), and its name on the search row: in the same
// commit, or through `later` when given.
asio::awaitable<GResult<void>> reflect_response(db::pool::PoolHandle pool, std::string contact_id,
                                                nlohmann::json answer, std::optional<std::string> token,
                                                PendingSearchNames* later = nullptr);
asio::awaitable<GResult<void>> reconcile_echo_overdue(db::pool::PoolHandle pool, std::string account_id,
                                                      const GooglePeopleClient& client);

// The pass: (address books, contacts stored).
// `pushes`, when given, receives what the push phase confirmed and what it did not.
asio::awaitable<GResult<std::pair<std::int64_t, std::int64_t>>> sync_all_inner(db::pool::PoolHandle pool,
                                                                              std::string account_id,
                                                                              rt::CancellationToken token,
                                                                              PushOutcome* pushes = nullptr);
asio::awaitable<std::expected<std::pair<std::int64_t, std::int64_t>, std::string>> run_google_pass(
    db::pool::PoolHandle pool, std::string account_id, rt::CancellationToken token, PushOutcome* pushes = nullptr);

// Label operations on Google.
asio::awaitable<GResult<CreatedLabel>> create_label_on_google(db::pool::PoolHandle pool, std::string account_id,
                                                              std::string name);
asio::awaitable<GResult<std::string>> rename_label_on_google(db::pool::PoolHandle pool, std::string account_id,
                                                             std::string label_id, std::string name);
asio::awaitable<GResult<void>> delete_label_on_google(db::pool::PoolHandle pool, std::string account_id,
                                                      std::string label_id, bool delete_contacts);

// Fills the seams of the contact commands and the sync round with the pass and the label operations.
void install_google_contact_sync();

}  // namespace brimlet::contacts::google_sync
