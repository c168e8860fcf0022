/*
 * Asks a server for a collection's first sync token in a detached step and stores it if the local
 * rows still match the listing that came with it. A caller first claims the collection in a
 * process-wide table, then run_claimed drives the step and writes its outcome back, which decides
 * who may claim next. Inside the step, take_first_token waits for the account's turn and for
 * quiet, asks, and either backs off and loops or hands the listing to store_if_as_listed under the
 * pass lock. The claim table and the table of account turns have separate mutexes, neither held
 * across a suspension.
 */
#include "caldav/first_tokens.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "caldav/member_delta.h"
#include "config/environment.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "rt/task.h"
#include "sync/locks.h"
#include "sync/user_activity.h"

namespace brimlet::caldav::first_tokens {
namespace {

constexpr std::string_view kLog = "brimlet_desktop_lib::caldav::first_tokens";

// after_pull: the last step's listing did not match the store, or the server refused it; only a pull may start the
// next.
enum class State { running, none_kept, after_pull };
using Key = std::pair<int, std::string>;

// Guards every access to steps(); claim, running and release each take it for one short look or
// change.
std::mutex steps_mutex;
// The table is never destroyed, so a detached step that ends while statics are torn down can still
// release its claim. A missing key means that nothing stands against a start.
std::map<Key, State>& steps() {
  static auto* table = new std::map<Key, State>;
  return *table;
}
Key key_of(const sync_tokens::Collection& c) { return {static_cast<int>(c.store), c.id}; }

// One first-token request at a time per account: the server builds one collection's history, not all at once.
std::shared_ptr<rt::Mutex> account_turn(const std::string& account_id) {
  // Covers only the lookup. The turn itself is awaited by the caller through the shared pointer,
  // after this lock is gone; entries stay for the life of the process, so equal account ids get
  // the same mutex.
  static std::mutex turns_mutex;
  static auto* turns = new std::map<std::string, std::shared_ptr<rt::Mutex>, std::less<>>;
  std::lock_guard lock(turns_mutex);
  auto& turn = (*turns)[account_id];
  if (!turn) turn = std::make_shared<rt::Mutex>();
  return turn;
}

std::optional<rt::Clock::time_point> last_change_of(const AccountHold& account) {
  return account.last_change ? account.last_change() : sync::user_activity::last_change();
}

// Waits `span`, looking at the account's token meanwhile; false when it was stopped.
asio::awaitable<bool> wait_unless_stopped(const rt::CancellationToken& cancel, std::chrono::milliseconds span) {
  constexpr std::chrono::milliseconds kLook{100};
  auto& clock = rt::system_clock();
  const auto until = clock.now() + span;
  while (!cancel.is_cancelled()) {
    const auto now = clock.now();
    if (now >= until) co_return true;
    // The cast cuts fractions off, so 0.4 ms left would become a sleep of 0 and the loop would
    // spin; the added millisecond prevents that.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + std::chrono::milliseconds(1);
    const auto look = std::min(kLook, left);
    co_await clock.sleep_for(look);
  }
  co_return false;
}

// Stored and failed both erase the entry, so either kind of start may claim again. The other
// outcomes leave a state behind that claim reads.
void release(const sync_tokens::Collection& collection, Outcome outcome) {
  std::lock_guard lock(steps_mutex);
  if (outcome == Outcome::none_kept)
    steps()[key_of(collection)] = State::none_kept;
  else if (outcome == Outcome::unmatched || outcome == Outcome::refused)
    steps()[key_of(collection)] = State::after_pull;
  else
    steps().erase(key_of(collection));
}

asio::awaitable<void> run_and_release(sync_tokens::Collection collection, asio::awaitable<Outcome> step) {
  auto outcome = Outcome::failed;
  try {
    outcome = co_await std::move(step);
  } catch (...) {
    // Without this release an exception would leave the entry at running, and claim would turn the
    // collection away until the program ends.
    release(collection, Outcome::failed);
    throw;
  }
  release(collection, outcome);
  switch (outcome) {
    case Outcome::stored: logging::info(kLog, "[DAV] {} 첫 토큰 저장", collection.id); break;
    case Outcome::unmatched:
      logging::info(kLog, "[DAV] {} 첫 토큰 보류 — 저장된 멤버가 목록과 다름 (다음 pull 뒤 다시)", collection.id);
      break;
    case Outcome::none_kept: logging::info(kLog, "[DAV] {} 서버가 sync token 을 주지 않음 — 다시 묻지 않음", collection.id); break;
    case Outcome::refused:
    case Outcome::failed: break;
  }
}

// The members a row of `collection` stands for, as a pull compares them with a listing.
db::DbResult<std::vector<member_delta::StoredRow>> stored_members(db::Connection& conn,
                                                                   const sync_tokens::Collection& collection) {
  // Fixed statement texts only: nothing from outside reaches them.
  const std::vector<std::string> statements =
      collection.store == sync_tokens::Store::Calendars
          ? std::vector<std::string>{"SELECT url, etag, dirty OR deleted FROM events WHERE calendar_id = ? AND url IS NOT NULL",
                                     "SELECT url, etag, dirty OR deleted FROM todos WHERE calendar_id = ? AND url IS NOT NULL"}
          : std::vector<std::string>{
                "SELECT url, etag, dirty OR deleted FROM raw_contacts WHERE address_book_id = ? AND url IS NOT NULL"};
  std::vector<member_delta::StoredRow> rows;
  for (const auto& sql : statements) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, collection.id);
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      rows.push_back({stmt->column_text(0), stmt->column_optional_text(1), stmt->column_int(2) != 0});
    }
  }
  return rows;
}

}  // namespace

bool claim(const sync_tokens::Collection& collection, Start start) {
  std::lock_guard lock(steps_mutex);
  // Test and set happen in one step under the lock, so of two callers racing for a new collection
  // only one gets true.
  auto [it, fresh] = steps().try_emplace(key_of(collection), State::running);
  if (fresh) return true;
  // With after_pull stored, a start by a pull passes and an unchanged one does not; running and
  // none_kept turn both away.
  if (it->second != State::after_pull || start != Start::after_pull) return false;
  it->second = State::running;
  return true;
}

std::size_t running() {
  std::lock_guard lock(steps_mutex);
  std::size_t n = 0;
  // Finished collections may stay in the table as none_kept or after_pull, so its size is not the
  // number of running steps.
  for (const auto& [key, state] : steps()) n += state == State::running ? 1 : 0;
  return n;
}

AccountHold account_hold(std::string account_id, std::string_view pass_lock_name, rt::CancellationToken cancel) {
  // Both lock lookups read account_id and must come before the move into the returned value.
  auto pass_lock = sync::locks::domain_sync_lock(account_id, pass_lock_name);
  auto passes = sync::locks::dav_pass_locks(account_id);
  return AccountHold{std::move(account_id), std::move(pass_lock), std::move(cancel), std::move(passes), {}};
}

std::chrono::milliseconds idle_before_asking() {
  static const std::chrono::milliseconds idle{
      config::integer_from_environment("BRIMLET_DAV_FIRST_TOKEN_IDLE_MS", 0).value_or(120'000)};
  return idle;
}

// With an idle of 120 s, failures 1 to 5 give 30, 60, 120, 240 and 240 s. The loop stops at the
// cap, so a large count cannot overflow the wait.
std::chrono::milliseconds backoff_after(int failures, std::chrono::milliseconds idle) {
  const auto cap = 2 * idle;
  auto wait = idle / 4;
  for (int i = 1; i < failures && wait < cap; ++i) wait *= 2;
  return std::min(wait, cap);
}

asio::awaitable<bool> account_idle(const AccountHold& account, std::chrono::milliseconds quiet) {
  // Polled rather than queued for: a step waiting in a lock's queue would itself hold up the passes it waits for.
  constexpr std::chrono::milliseconds kLook{100};
  auto& clock = rt::system_clock();
  // Quiet is counted from this call, not from earlier idleness, so even an untouched account waits
  // the full span. A `quiet` of 0 passes at the first look, busy or not.
  auto quiet_since = clock.now();
  // A pass shorter than a look is seen by the releases it left behind.
  const auto releases_now = [&account] {
    std::vector<std::uint64_t> out;
    for (const auto& lock : account.passes) out.push_back(lock->releases());
    return out;
  };
  auto releases_seen = releases_now();
  for (;;) {
    if (account.cancel.is_cancelled()) co_return false;
    auto releases = releases_now();
    const bool busy = releases != releases_seen ||
                      std::any_of(account.passes.begin(), account.passes.end(),
                                  [](const auto& lock) { return lock->is_locked() || lock->waiters() > 0; });
    releases_seen = std::move(releases);
    const auto now = clock.now();
    if (busy) quiet_since = now;
    // Only a change later than the current mark moves it, so an old change cannot shorten the
    // wait.
    if (const auto change = last_change_of(account); change && *change > quiet_since) quiet_since = *change;
    if (now - quiet_since >= quiet) co_return true;
    co_await clock.sleep_for(kLook);
  }
}

asio::awaitable<Outcome> take_first_token(db::pool::PoolHandle pool, AskFirstToken ask,
                                          sync_tokens::Collection collection, AccountHold account,
                                          std::string log_target) {
  using Kind = client::FirstToken::Kind;
  const auto idle = idle_before_asking();
  const auto turn = account_turn(account.account_id);
  for (int failures = 0;;) {
    client::FirstToken asked;
    {
      // The turn is held through the idle wait and the request, and ends with this block. A
      // collection that is storing or backing off therefore does not keep the account's other
      // collections from asking.
      auto my_turn = co_await turn->lock();
      const bool idle_now = co_await account_idle(account, idle);
      if (!idle_now) co_return Outcome::failed;
      logging::info(log_target, "[DAV] {} 첫 토큰 — 계정 유휴, sync-collection 요청", collection.id);
      auto answer = co_await ask();
      asked = std::move(answer);
    }
    switch (asked.kind) {
      case Kind::token: {
        auto guard = co_await account.pass_lock->lock();
        // The account may have been stopped while this step queued for the pass lock, so the token
        // is looked at again before anything is written. The guard lives until the store has
        // finished.
        if (account.cancel.is_cancelled()) co_return Outcome::failed;
        auto outcome = co_await store_if_as_listed(pool, collection, std::move(asked.listing));
        co_return outcome;
      }
      case Kind::none_kept:
        logging::info(log_target, "[DAV] {} 첫 토큰 — 서버가 토큰을 두지 않음 (HTTP {}): {}", collection.id, asked.status,
                      asked.text);
        co_return Outcome::none_kept;
      case Kind::refused:
        logging::info(log_target, "[DAV] {} 첫 토큰 — 거절 (HTTP {}), 다음 pull 뒤 다시: {}", collection.id, asked.status,
                      asked.text);
        co_return Outcome::refused;
      // Leaves only the switch; the failure is counted below and the loop goes on.
      case Kind::temporary: break;
    }
    ++failures;
    if (failures >= kTemporaryFailuresAllowed) {
      // Waiting for a pull would wait for a change to the collection, which may never come: the series starts
      // over once the account has been idle again.
      logging::warn(log_target, "[DAV] {} 첫 토큰 — 일시 실패 {} 회, 유휴 뒤 처음부터 다시: {}", collection.id, failures,
                    asked.text);
      failures = 0;
      continue;
    }
    // This wait comes on top of the idle span the next round demands: with 120 s of idle, the
    // first retry is sent no sooner than 150 s after the failure.
    const auto wait = backoff_after(failures, idle);
    logging::info(log_target, "[DAV] {} 첫 토큰 — 일시 실패 (HTTP {}), {} ms 뒤 다시: {}", collection.id, asked.status,
                  wait.count(), asked.text);
    const bool waited = co_await wait_unless_stopped(account.cancel, wait);
    if (!waited) co_return Outcome::failed;
  }
}

// Call this only after claim returned true: the end of the step rewrites the collection's entry,
// whoever set it.
void run_claimed(sync_tokens::Collection collection, asio::awaitable<Outcome> step, std::string what) {
  rt::spawn_detached(run_and_release(std::move(collection), std::move(step)), std::move(what));
}

asio::awaitable<Outcome> store_if_as_listed(db::pool::PoolHandle pool, sync_tokens::Collection collection,
                                            client::MemberListing listing) {
  if (!listing.sync_token) co_return Outcome::none_kept;
  auto tx = co_await db::pool::begin_background_immediate(pool);
  if (!tx) {
    logging::warn(kLog, "[DAV] {} 첫 토큰 저장 실패: {}", collection.id, tx.error().text());
    co_return Outcome::failed;
  }
  auto& conn = tx->tx.conn();
  const char* version_sql = collection.store == sync_tokens::Store::Calendars
                                ? "SELECT ctag FROM calendars WHERE id = ? AND ctag IS NOT NULL"
                                : "SELECT ctag FROM address_books WHERE id = ? AND ctag IS NOT NULL";
  auto version = conn.prepare(version_sql);
  if (!version) co_return Outcome::failed;
  version->bind(1, collection.id);
  auto found = version->step();
  // A row gone, or one no pull finished: there is nothing the token could stand for.
  if (!found || !*found) co_return Outcome::unmatched;
  const std::string ctag = version->column_text(0);
  // The ctag has been copied into its own string, so the statement can be let go here instead of
  // staying open over the reads and the update below.
  version = {};
  auto rows = stored_members(conn, collection);
  if (!rows) {
    logging::warn(kLog, "[DAV] {} 첫 토큰 — 저장 행 읽기 실패: {}", collection.id, rows.error().text());
    co_return Outcome::failed;
  }
  if (!member_delta::stored_as_listed(*rows, listing)) co_return Outcome::unmatched;
  const char* token_sql = collection.store == sync_tokens::Store::Calendars
                              ? "UPDATE calendars SET dav_sync_token = ?, dav_sync_token_ctag = ? WHERE id = ? AND ctag = ?"
                              : "UPDATE address_books SET dav_sync_token = ?, dav_sync_token_ctag = ? WHERE id = ? AND ctag = ?";
  // The ctag is bound twice: once as the version the token belongs to, and once in the WHERE
  // clause, so that a row at another version is left alone.
  auto done = db::execute(conn, token_sql, *listing.sync_token, ctag, collection.id, ctag);
  if (!done) co_return Outcome::failed;
  // Stored is reported only after the commit. A failed commit counts as failed, which frees the
  // claim for a later start.
  if (auto committed = tx->tx.commit(); !committed) co_return Outcome::failed;
  co_return Outcome::stored;
}

}  // namespace brimlet::caldav::first_tokens
