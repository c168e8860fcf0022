/*
 * Runs one Google contact pass for an account: run_google_pass checks provider and switches, takes
 * the account's contact lock and calls sync_all_inner, which goes through the steps in a fixed
 * order. Local changes are pushed before the pull, and the pull supplies the book id that the
 * group step needs. Errors keep their GmailError kind up to run_google_pass, because an auth error
 * there leads to one rerun of the whole pass, while other kinds end it as text. The result pair is
 * books synced and contacts stored; push results travel separately through the optional
 * PushOutcome.
 */
#include "account/sync_profile.h"
#include "auth/oauth2/valid_token.h"
#include "contacts/google_sync/pass.h"
#include "contacts/storage.h"
#include "gmail/auth_retry.h"
#include "gmail/retry.h"
#include "logging/log.h"
#include "sync/locks.h"

namespace brimlet::contacts::google_sync {
namespace {

constexpr const char* kPassTarget = "brimlet_desktop_lib::contacts::google_sync";
using Counts = std::pair<std::int64_t, std::int64_t>;

// What the pass needs of the address book row that stands for the account's Google contacts; ctag
// holds the sync token the last completed pull saved.
struct SyntheticBook {
  std::string id;
  std::optional<std::string> ctag;
  bool sync_off = false;  // the user switched the book's synchronisation off
};

// An account without such a row yields an empty optional, not an error. The lambda refers to
// account_id by reference, so the caller's string must live until the await is over.
asio::awaitable<GResult<std::optional<SyntheticBook>>> read_synthetic_book(db::pool::PoolHandle pool,
                                                                          const std::string& account_id) {
  auto read = [&](db::Connection& c) -> db::DbResult<std::optional<SyntheticBook>> {
    auto stmt = c.prepare(db::Cached{"SELECT id, ctag, is_sync FROM address_books WHERE account_id = ? AND url = ?"});
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(account_id, synthetic_url(account_id));
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<SyntheticBook>{};
    // Only a stored 0 switches the book off; NULL counts as on.
    const auto is_sync = stmt->column_optional_int(2);
    return std::optional<SyntheticBook>{
        SyntheticBook{stmt->column_text(0), stmt->column_optional_text(1), is_sync && *is_sync == 0}};
  };
  auto done = co_await people_on_connection(std::move(pool), read);
  co_return done;
}

// The kinds that no step may swallow: auth has to reach run_google_pass to cause the rerun, and
// cancelled has to stop the work.
bool ends_pass(const GmailError& e) {
  return e.kind() == GmailError::Kind::auth || e.kind() == GmailError::Kind::cancelled;
}

}  // namespace

asio::awaitable<GResult<Counts>> sync_all_inner(db::pool::PoolHandle pool, std::string account_id,
                                                rt::CancellationToken token, PushOutcome* pushes) {
  auto made = co_await client(pool, account_id);
  if (!made) co_return std::unexpected(std::move(made.error()));
  // Every later step gets this client, and the photo and pull loops read the cancellation token
  // back from it.
  const GooglePeopleClient people = made->with_cancel(token);

  auto book = co_await read_synthetic_book(pool, account_id);
  if (!book) co_return std::unexpected(std::move(book.error()));
  if (*book && (*book)->sync_off) {
    logging::debug(kPassTarget, "[GContacts] account={} Google 연락처 is_sync 0 — push/pull 생략", account_id);
    // A switched-off book is a success with one book and no contacts, unlike the {0, 0} of an
    // account that is skipped altogether.
    co_return Counts{1, 0};
  }
  const std::string book_id = *book ? (*book)->id : std::string();
  auto pending = co_await anything_to_push(pool, account_id);
  if (!pending) co_return std::unexpected(std::move(pending.error()));
  if (*pending) {
    // Taken before the push as the baseline for the comparison below; afterwards it could no
    // longer tell a confirmed push from one that never waited.
    auto before = co_await pending_pushes(pool, account_id, false);
    if (!before) co_return std::unexpected(std::move(before.error()));
    auto pushed = co_await push_dirty(pool, people, account_id, book_id);
    if (!pushed) co_return std::unexpected(std::move(pushed.error()));
    // The second listing includes creates held for their outcome, so a create that went on hold
    // during this push counts as unconfirmed rather than as done.
    auto after = co_await pending_pushes(pool, account_id, true);
    if (!after) co_return std::unexpected(std::move(after.error()));
    const auto failed = unconfirmed_pushes(*before, *after);
    for (const auto& f : failed) {
      logging::warn(kPassTarget, "[GContacts] account={} {} of contact {} not confirmed; it stays to be pushed",
                    account_id, f.op, f.contact_id);
    }
    // Filled in before photos and pull, so the push result reaches the caller even if a later step
    // fails. With 5 waiting before and 2 of them still waiting after, pushed is 3 and failed holds
    // the 2.
    if (pushes != nullptr) {
      pushes->pushed = static_cast<std::int64_t>(before->size() - failed.size());
      pushes->failed = failed;
    }
    auto photos = co_await push_photo_dirty(pool, people, account_id);
    if (!photos) co_return std::unexpected(std::move(photos.error()));
  }

  // Without a book both stay empty: pull_connections then lists in full and creates the book
  // itself.
  std::optional<std::string> held_book = *book ? std::optional<std::string>((*book)->id) : std::nullopt;
  std::optional<std::string> ctag = *book ? (*book)->ctag : std::nullopt;
  auto pulled = co_await pull_connections(pool, people, account_id, std::move(held_book), std::move(ctag));
  if (!pulled) {
    const auto& e = pulled.error();
    // An unusable API is reported as a successful pass over no books, so the caller sees {0, 0}
    // instead of an error.
    if (const auto reason = gmail::domain_unavailable_reason(e)) {
      logging::warn(kPassTarget, "[GContacts] account={} People API unusable ({}: {}); contact sync skipped", account_id,
                    *reason, e.display());
      co_return Counts{0, 0};
    }
    co_return std::unexpected(e);
  }

  auto grouped = co_await reconcile_contact_groups(pool, account_id, pulled->book_id, people);
  if (!grouped) {
    const auto& e = grouped.error();
    // An answer that is not a valid group listing fails the pass (its contacts are stored by now); a refusal
    // or an unreachable server only skips the step.
    if (ends_pass(e) || e.kind() == GmailError::Kind::parse) co_return std::unexpected(e);
    if (e.kind() == GmailError::Kind::http && e.status() == 403) {
      logging::warn(kPassTarget, "[GContacts] account={} no permission to read groups; only the group step skipped ({})",
                    account_id, e.display());
    } else {
      logging::warn(kPassTarget, "[GContacts] account={} group step skipped, retried next pass ({})", account_id,
                    e.display());
    }
  }
  // Comes after the pull, and its failure fails the pass, so an auth error here also causes the
  // rerun.
  auto overdue = co_await reconcile_echo_overdue(pool, account_id, people);
  if (!overdue) co_return std::unexpected(std::move(overdue.error()));
  logging::info(kPassTarget, "[GContacts] account={} contact sync done: {} contacts", account_id, pulled->stored);
  co_return Counts{1, pulled->stored};
}

asio::awaitable<std::expected<Counts, std::string>> run_google_pass(db::pool::PoolHandle pool, std::string account_id,
                                                                   rt::CancellationToken token, PushOutcome* pushes) {
  // One read of the account answers both questions: its provider and its contact switch with the policy. An
  // account that cannot be read is not taken for a Gmail account.
  const auto profile = co_await account::manager::get_sync_profile(pool, account_id);
  if (!profile || profile->provider != "gmail") {
    logging::warn(kPassTarget, "[gcontacts/sync] account={} is not a Gmail account; contact sync skipped", account_id);
    co_return Counts{0, 0};
  }
  if (!profile->enabled(account::manager::SyncDomain::Contacts) ||
      !profile->allowed(account::manager::SyncDomain::Contacts)) {
    logging::debug(kPassTarget, "[gcontacts/sync] account={} contact switch off (user toggle or admin policy)", account_id);
    co_return Counts{0, 0};
  }
  // The guard lives until this coroutine returns, so the first run, the token expiry and the rerun
  // all happen under one hold of the lock.
  auto lock = sync::locks::domain_sync_lock(account_id, sync::locks::kContacts);
  auto guard = co_await lock->lock();
  // Waiting for the lock can take as long as another pass, so cancellation is looked at again
  // before any work starts.
  auto stopped = check_cancel(token);
  if (!stopped) co_return std::unexpected(stopped.error().message());
  // The token the first run goes out with: one another task renewed meanwhile is taken as it is, not renewed again.
  auto sent = co_await auth::oauth2::stored_access_token(pool, account_id, gmail::auth_retry::kService);
  auto first = co_await sync_all_inner(pool, account_id, token, pushes);
  if (first) co_return *first;
  if (first.error().kind() == GmailError::Kind::cancelled) co_return std::unexpected(first.error().message());
  // Only an auth error goes on to the rerun; every other kind ends here.
  if (first.error().kind() != GmailError::Kind::auth) co_return std::unexpected(first.error().failure_text());
  // Comparing with the token read before the first run keeps a token renewed in the meantime from
  // being expired again.
  auto expired = co_await auth::oauth2::force_expire_unless_renewed_since(pool, account_id,
                                                                          gmail::auth_retry::kService, std::move(sent));
  if (!expired) {
    logging::warn(kPassTarget, "[GContacts] account={} token expiry failed ({}); the rerun uses the stale token",
                  account_id, expired.error().message);
  }
  // The first run may have filled this in before its auth error; the caller is to read the rerun's
  // outcome only.
  if (pushes != nullptr) *pushes = PushOutcome{};
  // There is no third run: a second auth error is returned like any other failure.
  auto second = co_await sync_all_inner(pool, account_id, token, pushes);
  if (second) co_return *second;
  if (second.error().kind() == GmailError::Kind::cancelled) co_return std::unexpected(second.error().message());
  co_return std::unexpected(second.error().failure_text());
}

}  // namespace brimlet::contacts::google_sync
