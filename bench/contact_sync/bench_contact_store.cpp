// bench_contact_store: the contact store's writes that touch many search rows, in an encrypted store of 100,000
// contacts (ten books of 10,000, each contact with an e-mail row and its keyed search row).
//   - A CardDAV book that vanished from the server, removed by the program's reconciliation (the books the server
//     still lists are kept), beside the same removal as two bare statements in one transaction on a store built the
//     same way. The program's removal must stay under a second.
//   - The write-back of 1,000 Google update answers (row fields and the search row's name) by the program as its
//     update run does it, beside the same row updates without the search-name step, a row commit a person: answers
//     that echo the name the local edit already indexed, and answers that rename every person. In both the program
//     may take at most twice as long.
// The two sides take turns on stores built alike; medians are reported. No RESULT unless the stores check out.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "contacts/google_sync/pass.h"
#include "contacts/storage.h"
#include "contacts/sync/pass.h"
#include "db/sqlite.h"
#include "rt/runtime.h"
#include "support/own_store.h"

namespace brimlet::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBooks = 10;
constexpr int kPerBook = 10'000;
constexpr int kUpdates = 1'000;
constexpr int kRounds = 3;
constexpr const char* kStamp = "2024-05-01T09:00:00.000000+00:00";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

template <typename Body>
auto with_conn(db::pool::PoolHandle pool, Body body) {
  auto task = [pool, body]() -> asio::awaitable<decltype(body(std::declval<db::Connection&>()))> {
    auto conn = co_await pool->acquire();
    if (!conn) throw std::runtime_error(conn.error().text());
    co_return body(conn->get());
  };
  return run_to_end(task());
}

long long scalar(db::pool::PoolHandle pool, const std::string& sql) {
  return with_conn(pool, [sql](db::Connection& c) {
    auto v = db::query_int(c, sql);
    return v ? v->value_or(0) : -1LL;
  });
}

std::string book_url(int book) { return "/dav/book" + std::to_string(book) + "/"; }
std::string contact_id(int book, int n) { return "c" + std::to_string(book) + "-" + std::to_string(n); }

// The store as syncs leave it: rows, e-mail rows and keyed search rows, a transaction a book.
db::pool::PoolHandle filled_store(const std::filesystem::path& dir, char key) {
  auto pool = fresh_store(dir, key);
  with_conn(pool, [](db::Connection& c) {
    auto check = [](auto done, const char* what) {
      if (!done) throw std::runtime_error(std::string(what) + ": " + done.error().text());
    };
    check(c.exec("INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES ('acc', "
                 "'a@x.test', 'A', 'imap', 't', 't')"),
          "account");
    for (int b = 0; b < kBooks; ++b) {
      check(c.exec("BEGIN IMMEDIATE"), "begin");
      check(db::execute(c,
                        "INSERT INTO address_books (id, account_id, name, url, is_sync, is_shared, is_default, "
                        "created_at, updated_at) VALUES (?, 'acc', ?, ?, 1, 0, 0, 't', 't')",
                        "b" + std::to_string(b), "Book " + std::to_string(b), book_url(b)),
            "book");
      auto row = c.prepare(
          "INSERT INTO raw_contacts (id, address_book_id, account_id, uid, etag, url, display_name, sort_key, "
          "has_phone, has_email, dirty, deleted, created_at, updated_at) VALUES (?, ?, 'acc', ?, 'e1', ?, ?, ?, 0, 1, "
          "0, 0, ?, ?)");
      auto email = c.prepare("INSERT INTO raw_contacts_data (raw_contact_id, mime_type, data1) VALUES (?, 'email', ?)");
      if (!row || !email) throw std::runtime_error("prepare failed");
      std::vector<contacts::storage::FtsEntry> search;
      search.reserve(kPerBook);
      for (int n = 0; n < kPerBook; ++n) {
        const std::string id = contact_id(b, n);
        const std::string name = "Person " + std::to_string(b) + " " + std::to_string(n);
        const std::string address = id + "@example.org";
        row->bind_all(id, "b" + std::to_string(b), "people/" + id, "people/" + id, name, name, kStamp, kStamp);
        check(row->run(), "contact");
        (void)row->reset();
        email->bind_all(id, address);
        check(email->run(), "email");
        (void)email->reset();
        search.push_back({id, {name, address, "", "", name + " " + address}});
      }
      check(contacts::storage::replace_fts_rows(c, search), "search rows");
      check(c.exec("COMMIT"), "commit");
    }
    return 0;
  });
  return pool;
}

bool store_is(db::pool::PoolHandle pool, long long books, long long contacts_left) {
  return scalar(pool, "SELECT COUNT(*) FROM address_books") == books &&
         scalar(pool, "SELECT COUNT(*) FROM raw_contacts") == contacts_left &&
         scalar(pool, "SELECT COUNT(*) FROM contacts_fts") == contacts_left &&
         scalar(pool, "SELECT COUNT(*) FROM contacts_fts_keys") == contacts_left &&
         scalar(pool, "SELECT COUNT(*) FROM raw_contacts_data") == contacts_left;
}

double our_removal(db::pool::PoolHandle pool) {
  std::vector<std::string> listed;
  for (int b = 1; b < kBooks; ++b) listed.push_back(book_url(b));
  rt::CancellationToken token;
  const auto start = Clock::now();
  auto done = run_to_end(contacts::sync::reconcile_absent_address_books(pool, "acc", std::move(listed), token));
  const double took = seconds_since(start);
  if (!done) throw std::runtime_error("reconciliation failed: " + done.error());
  return took;
}

double peer_removal(db::pool::PoolHandle pool) {
  const auto start = Clock::now();
  with_conn(pool, [](db::Connection& c) {
    (void)c.exec("BEGIN IMMEDIATE");
    (void)c.exec("DELETE FROM contacts_fts WHERE rowid IN (SELECT k.fts_rowid FROM raw_contacts r JOIN "
                 "contacts_fts_keys k ON k.raw_contact_id = r.id WHERE r.address_book_id = 'b0')");
    (void)c.exec("DELETE FROM address_books WHERE id = 'b0'");
    (void)c.exec("COMMIT");
    return 0;
  });
  return seconds_since(start);
}

// The name an answer carries: the stored one (an echo) or a new one.
std::string answered_name(int n, bool rename) {
  return rename ? "Renamed " + contact_id(5, n) : "Person 5 " + std::to_string(n);
}

nlohmann::json updated_person(const std::string& id, const std::string& name) {
  return {{"resourceName", "people/" + id},
          {"etag", "e2"},
          {"names", {{{"displayName", name}}}},
          {"emailAddresses", {{{"value", id + "@example.org"}}}}};
}

// Echoes answer the first 1,000 contacts of book 5, renames the next 1,000: each changed once under its token.
int first_of(bool rename) { return rename ? kUpdates : 0; }

double our_reflection(db::pool::PoolHandle pool, bool rename) {
  const auto start = Clock::now();
  // As the update run of a pass writes its answers back: the search names go together when due and at the end.
  auto task = [pool, rename]() -> asio::awaitable<int> {
    contacts::google_sync::PendingSearchNames names;
    for (int n = first_of(rename); n < first_of(rename) + kUpdates; ++n) {
      const std::string id = contact_id(5, n);
      nlohmann::json answer = updated_person(id, answered_name(n, rename));
      std::optional<std::string> token(kStamp);
      auto done =
          co_await contacts::google_sync::reflect_response(pool, id, std::move(answer), std::move(token), &names);
      if (!done) throw std::runtime_error("reflection failed: " + done.error().message());
      if (names.due()) co_await names.flush(pool);
    }
    co_await names.flush(pool);
    co_return 0;
  };
  run_to_end(task());
  return seconds_since(start);
}

double peer_reflection(db::pool::PoolHandle pool, bool rename) {
  const auto start = Clock::now();
  auto task = [pool, rename]() -> asio::awaitable<int> {
    for (int n = first_of(rename); n < first_of(rename) + kUpdates; ++n) {
      const std::string id = contact_id(5, n);
      const std::string name = answered_name(n, rename);
      auto conn = co_await pool->acquire();
      if (!conn) throw std::runtime_error(conn.error().text());
      (void)db::execute(conn->get(),
                        db::Cached{"UPDATE raw_contacts SET display_name = ?, sort_key = ?, picture_url = ?, "
                                   "has_phone = ?, has_email = ?, etag = ?, updated_at = ? WHERE id = ? AND "
                                   "updated_at IS ?"},
                        name, name, std::optional<std::string>(), false, true, std::string("e2"),
                        std::string("2024-05-02T00:00:00+00:00"), id, std::string(kStamp));
    }
    co_return 0;
  };
  run_to_end(task());
  return seconds_since(start);
}

int run() {
  rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  const auto dir = std::filesystem::temp_directory_path() / ("bench-contact-store-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const long long total = static_cast<long long>(kBooks) * kPerBook;

  std::vector<double> ours_remove, peer_remove, ours_reflect, peer_reflect, ours_rename, peer_rename;
  for (int round = 0; round < kRounds; ++round) {
    auto ours = filled_store(dir / ("ours" + std::to_string(round)), 'a');
    auto peer = filled_store(dir / ("peer" + std::to_string(round)), 'b');
    if (!store_is(ours, kBooks, total) || !store_is(peer, kBooks, total)) {
      std::printf("CHECK filled_store FAILED\n");
      return 1;
    }
    // Who goes first alternates, so that neither side always meets the warmer machine.
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn + round) % 2 == 0) ours_remove.push_back(our_removal(ours));
      else peer_remove.push_back(peer_removal(peer));
    }
    if (!store_is(ours, kBooks - 1, total - kPerBook) || !store_is(peer, kBooks - 1, total - kPerBook)) {
      std::printf("CHECK removal FAILED (ours: %lld books, %lld contacts, %lld search rows)\n",
                  scalar(ours, "SELECT COUNT(*) FROM address_books"), scalar(ours, "SELECT COUNT(*) FROM raw_contacts"),
                  scalar(ours, "SELECT COUNT(*) FROM contacts_fts"));
      return 1;
    }
    for (bool rename : {false, true}) {
      for (int turn = 0; turn < 2; ++turn) {
        if ((turn + round) % 2 == 0) (rename ? ours_rename : ours_reflect).push_back(our_reflection(ours, rename));
        else (rename ? peer_rename : peer_reflect).push_back(peer_reflection(peer, rename));
      }
    }
    const std::string answered = "SELECT COUNT(*) FROM raw_contacts WHERE etag = 'e2'";
    const std::string renamed = "SELECT COUNT(*) FROM raw_contacts WHERE display_name LIKE 'Renamed %'";
    const std::string searched = "SELECT COUNT(*) FROM contacts_fts WHERE contacts_fts MATCH 'name:Renamed'";
    if (scalar(ours, answered) != 2 * kUpdates || scalar(peer, answered) != 2 * kUpdates ||
        scalar(ours, renamed) != kUpdates || scalar(ours, searched) != kUpdates) {
      std::printf("CHECK reflection FAILED (answered %lld, renamed rows %lld, search names %lld)\n",
                  scalar(ours, answered), scalar(ours, renamed), scalar(ours, searched));
      return 1;
    }
    // A removal consumes its store: each round builds its own.
    ours.reset();
    peer.reset();
  }
  const double remove_s = median(ours_remove);
  const double reflect_ratio = median(peer_reflect) / median(ours_reflect);
  std::printf("CHECK removal ok (one book of %d from %lld contacts, search rows and keys gone with it)\n", kPerBook,
              total);
  std::printf("CHECK reflection ok (%d echoed and %d new names a round, rows and search rows)\n", kUpdates, kUpdates);
  std::printf("removal (median of %d): ours %.3f s; peer %.3f s; bound 1 s: %s\n", kRounds, remove_s,
              median(peer_remove), remove_s < 1.0 ? "met" : "MISSED");
  std::printf("reflection of %d echoing answers (median of %d): ours %.3f s; without the search name %.3f s; bound "
              "ratio 0.5: %s\n",
              kUpdates, kRounds, median(ours_reflect), median(peer_reflect), reflect_ratio >= 0.5 ? "met" : "MISSED");
  const double rename_ratio = median(peer_rename) / median(ours_rename);
  std::printf("reflection of %d renaming answers (median of %d): ours %.3f s; without the search name %.3f s; bound "
              "ratio 0.5: %s\n",
              kUpdates, kRounds, median(ours_rename), median(peer_rename), rename_ratio >= 0.5 ? "met" : "MISSED");
  std::printf("RESULT vanished_book_removal_contacts_per_s ours=%.0f peer=%.0f ratio=%.3f unit=contacts/s\n",
              kPerBook / remove_s, kPerBook / median(peer_remove), median(peer_remove) / remove_s);
  std::printf("RESULT people_update_reflection_per_s ours=%.0f peer=%.0f ratio=%.3f unit=answers/s\n",
              kUpdates / median(ours_reflect), kUpdates / median(peer_reflect), reflect_ratio);
  std::printf("RESULT people_update_rename_per_s ours=%.0f peer=%.0f ratio=%.3f unit=answers/s\n",
              kUpdates / median(ours_rename), kUpdates / median(peer_rename), rename_ratio);
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace brimlet::bench

int main() { return brimlet::bench::run(); }
