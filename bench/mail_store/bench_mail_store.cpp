// Saves generated synced headers into a fresh encrypted database the way the header sync does (one write
// transaction per batch through the store's batch save, a savepoint per message), and inserts the same rows with bare prepared statements into
// another fresh database (no lookups, no threading). Prints both rates and their ratio. Arguments: the number of
// messages (100,000 by default); BENCH_ONLY=store or bare runs one side alone, for profiling.
#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "config/rfc3339.h"
#include "db/migrations.h"
#include "db/pool.h"
#include "db/sqlite.h"
#include "mail/storage/common.h"
#include "mail/storage/save.h"
#include "mail/storage/threading.h"

namespace {

using namespace brimlet;
using mail::storage::SyncedMessageHeader;

// The header sync commits every 100 records.
constexpr std::size_t kBatch = 100;

// sentence() draws from the list by its size, so a word can be added without touching other code.
// A changed count does alter the generated headers, which makes rates from before and after hard
// to compare.
const char* kWords[] = {"quarterly", "budget",  "review", "meeting", "notes",   "project", "launch", "design",
                        "회의",      "일정",    "보고서", "검토",    "invoice", "travel",  "plans",  "update",
                        "release",   "feedback", "draft", "contract", "hiring", "roadmap", "weekly", "summary"};

std::string sentence(std::mt19937& rng, int words) {
  std::string out;
  for (int i = 0; i < words; ++i) {
    if (i) out += ' ';
    out += kWords[rng() % std::size(kWords)];
  }
  return out;
}

std::string address(std::mt19937& rng) {
  auto n = rng() % 5000;
  return fmt::format(R"({{"name":"Person {}","email":"person{}@example{}.org"}})", n, n, n % 40);
}

// A third of the messages sit in threads of three: a root and two replies naming it.
std::vector<SyncedMessageHeader> generate(std::size_t count) {
  // The fixed seed repeats the same draws on each run, so runs with the same count save the same
  // rows.
  std::mt19937 rng(42);
  std::vector<SyncedMessageHeader> out;
  out.reserve(count);
  std::int64_t uid = 1;
  auto base = std::chrono::sys_days{std::chrono::year{2023} / 1 / 1};
  while (out.size() < count) {
    // Out of nine messages the first three form a thread and the other six stand alone: sizes 0 to
    // 2 give 0 / 3 = 0, while sizes 3 and 6 give 1 and 2. At size 9 the quotient is 3, 3 % 3 is 0,
    // and a new thread starts.
    bool threaded = (out.size() / 3) % 3 == 0;
    // The running index keeps the id unique even if the generator repeats a hex value.
    std::string root_id = fmt::format("<{:08x}.{}@mail.example.org>", rng(), out.size());
    std::string subject = sentence(rng, 3 + static_cast<int>(rng() % 6));
    std::string refs;
    int members = threaded ? 3 : 1;
    // The size check can cut the last thread short. With 100,000 messages a thread starts at index
    // 99,999 and gets its root alone.
    for (int k = 0; k < members && out.size() < count; ++k) {
      SyncedMessageHeader h;
      h.account_id = "acc";
      h.folder_id = "inbox";
      h.uid = uid++;
      // Two draws in three mark the message as read.
      h.flags = rng() % 3 ? R"(["Seen"])" : "[]";
      h.message_id = k == 0 ? root_id : fmt::format("<{:08x}.{}.r{}@mail.example.org>", rng(), out.size(), k);
      if (k > 0) {
        h.in_reply_to = root_id;
        h.references_ = refs;
      }
      h.subject = k == 0 ? subject : "Re: " + subject;
      h.from_addr = "[" + address(rng) + "]";
      h.from_name = "Person";
      h.to_addr = "[" + address(rng) + "," + address(rng) + "]";
      if (rng() % 4 == 0) h.cc_addr = "[" + address(rng) + "]";
      // Messages lie seven minutes apart in generation order, so a reply is always later than its
      // root. Message 100 falls 700 minutes in, at 11:40 on 1 January.
      auto when = base + std::chrono::minutes(static_cast<long>(out.size()) * 7);
      h.date = config::rfc3339::format_utc(when, /*z=*/false, 0);
      h.sender_date = h.date;
      h.preview = sentence(rng, 20 + static_cast<int>(rng() % 10));
      h.size = 2000 + static_cast<std::int64_t>(rng() % 200000);
      out.push_back(std::move(h));
      // The header has just been moved from, so its id is read back from the vector. The list
      // grows oldest first: the first reply carries the root's id, the second the root's and the
      // first reply's.
      refs += (refs.empty() ? "" : " ") + *out.back().message_id;
      if (k == 0) refs = root_id;
    }
  }
  return out;
}

db::pool::PoolHandle fresh_db(const std::filesystem::path& dir) {
  // Whatever the directory held is deleted, so the caller must pass a path that holds nothing
  // worth keeping.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto pool = db::pool::create_pool(dir, db::encryption::DbKey(std::string(64, 'b')));
  if (!pool) throw std::runtime_error(pool.error().text());
  // run() drives the coroutine on this thread until no work is left, so the get() below finds its
  // result ready.
  asio::io_context ctx;
  auto migrated = asio::co_spawn(ctx, db::migrations::run_migrations(*pool), asio::use_future);
  ctx.run();
  if (auto r = migrated.get(); !r) throw std::runtime_error(r.error().text());
  // A second context is needed because the first has run out of work and is stopped; it would not
  // run new work without a restart.
  auto conn = [&] {
    asio::io_context c2;
    auto f = asio::co_spawn(c2, (*pool)->acquire(), asio::use_future);
    c2.run();
    return f.get();
  }();
  // The ids 'acc' and 'inbox' are the ones generate() puts into the headers and run_bare() writes
  // as literals, so the three places must change together.
  auto done = conn->get().exec(
      "INSERT INTO accounts (id, email, display_name, created_at, updated_at) VALUES ('acc', 'a@example.org', 'A', "
      "'2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');"
      "INSERT INTO folders (id, account_id, name, full_path, folder_type, created_at, updated_at) VALUES ('inbox', "
      "'acc', 'INBOX', 'INBOX', 'inbox', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')");
  if (!done) throw std::runtime_error(done.error().text());
  return *pool;
}

// Turns the asynchronous begin into a blocking call and a failure into an exception. Both timed
// loops call it once per batch, so its cost falls on both sides.
db::pool::Transaction begin(const db::pool::PoolHandle& pool) {
  asio::io_context ctx;
  auto f = asio::co_spawn(ctx, db::pool::begin_immediate(pool), asio::use_future);
  ctx.run();
  auto tx = f.get();
  if (!tx) throw std::runtime_error(tx.error().text());
  return std::move(*tx);
}

double run_store(const db::pool::PoolHandle& pool, const std::vector<SyncedMessageHeader>& headers) {
  auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < headers.size(); i += kBatch) {
    auto tx = begin(pool);
    auto& conn = tx.conn();
    // The last batch may be short: 250 headers are saved as 100, 100 and 50. Without the min the
    // span would run past the end.
    auto batch = std::span(headers).subspan(i, std::min(kBatch, headers.size() - i));
    // One failed message ends the run before the commit, so a rate is never printed for a partly
    // saved set.
    for (auto& saved : mail::storage::save_messages_in_conn(conn, batch, true))
      if (!saved) throw std::runtime_error(saved.error());
    if (auto c = tx.commit(); !c) throw std::runtime_error(c.error().text());
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

db::Statement prepare(db::Connection& conn, const char* sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) throw std::runtime_error(stmt.error().text());
  return std::move(*stmt);
}

// The reset after a run makes the statement ready for the next bind, which lets one prepared
// insert serve the whole batch.
void step(db::Statement& stmt) {
  if (auto r = stmt.run(); !r) throw std::runtime_error(r.error().text());
  (void)stmt.reset();
}

double run_bare(const db::pool::PoolHandle& pool, const std::vector<SyncedMessageHeader>& headers) {
  // Random v4 ids like the store's, made before the clock starts: sequential ids would fill the primary key's
  // index in order and flatter the bare side.
  std::vector<std::string> ids;
  ids.reserve(headers.size());
  for (std::size_t j = 0; j < headers.size(); ++j) ids.push_back(mail::storage::new_id());
  auto message_row_id = [&ids](std::size_t j) -> const std::string& { return ids[j]; };
  auto start = std::chrono::steady_clock::now();
  // Declared outside the batch loop so that numbering continues across transactions. The content
  // row and the index row of a message share this number, which ties them together.
  std::int64_t fts_rowid = 0;
  for (std::size_t i = 0; i < headers.size(); i += kBatch) {
    auto tx = begin(pool);
    auto& conn = tx.conn();
    // The statements are prepared on the transaction's own connection, so they are made anew for
    // each batch. The clock therefore counts five prepares per 100 messages.
    auto message = prepare(conn,
                           "INSERT INTO messages (id, account_id, message_id, in_reply_to, references_, thread_id, "
                           "subject, from_addr, from_name, to_addr, cc_addr, bcc_addr, reply_to, date, sender_date, "
                           "flags, is_read, has_attachments, preview, size, priority_probed, body_prefetch_eligible, "
                           "sync_status, created_at, updated_at) VALUES (?, 'acc', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                           "?, ?, ?, ?, 0, ?, ?, 1, 1, 'synced', ?, ?)");
    auto bridge = prepare(conn, "INSERT INTO message_bridge (message_id, folder_id, uid, flags, is_read) VALUES (?, "
                                "'inbox', ?, ?, ?)");
    // OR IGNORE skips a row that would break a uniqueness rule, where a plain INSERT would fail
    // and end the run.
    auto reference = prepare(conn, "INSERT OR IGNORE INTO message_references (message_pk, ref_message_id) VALUES (?, ?)");
    auto content = prepare(conn, "INSERT INTO messages_fts_content (rowid, message_id, subject, from_addr, to_addr, "
                                 "cc_addr, bcc_addr) VALUES (?, ?, ?, ?, ?, ?, ?)");
    auto index = prepare(conn, "INSERT INTO messages_fts (rowid, subject, from_addr, to_addr, cc_addr, bcc_addr) "
                               "VALUES (?, ?, ?, ?, ?, ?)");
    const std::string now = "2024-06-01T00:00:00+00:00";
    const std::size_t end = std::min(headers.size(), i + kBatch);
    for (std::size_t j = i; j < end; ++j) {
      const auto& h = headers[j];
      const std::string& id = message_row_id(j);
      bool read = h.flags.find("Seen") != std::string::npos;
      // Values bind by position and must follow the order of the question marks; columns with
      // literals take none. The fifth value is the thread id: each message gets its own message id
      // there, so replies are not joined to their root.
      message.bind_all(id, h.message_id, h.in_reply_to, h.references_, *h.message_id, h.subject, h.from_addr,
                       h.from_name, h.to_addr, h.cc_addr, h.bcc_addr, h.reply_to, h.date, h.sender_date, h.flags,
                       read, h.preview, h.size, now, now);
      step(message);
      bridge.bind_all(id, h.uid, h.flags, read);
      step(bridge);
      // Roots and single messages have no references and skip this. A reply adds one row for each
      // id the split returns.
      if (h.references_)
        for (const auto& ref : mail::storage::split_references(*h.references_)) {
          reference.bind_all(id, ref);
          step(reference);
        }
    }
    // The search rows after the batch's other rows, as the store writes them: the index flushes its pending
    // entries whenever a statement journal opens, so interleaving them would cost a segment per message.
    for (std::size_t j = i; j < end; ++j) {
      const auto& h = headers[j];
      ++fts_rowid;
      content.bind_all(fts_rowid, message_row_id(j), h.subject, h.from_addr, h.to_addr, h.cc_addr, h.bcc_addr);
      step(content);
      index.bind_all(fts_rowid, h.subject, h.from_addr, h.to_addr, h.cc_addr, h.bcc_addr);
      step(index);
    }
    // The statements are let go before the commit, so none is still open on the connection when
    // the transaction ends.
    message = {};
    bridge = {};
    reference = {};
    content = {};
    index = {};
    if (auto c = tx.commit(); !c) throw std::runtime_error(c.error().text());
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100'000;
  // The process id in the path keeps two runs at the same time out of each other's databases.
  auto root = std::filesystem::temp_directory_path() / ("bench-mail-store-" + std::to_string(::getpid()));
  try {
    // The headers are built once, before either clock starts, so both sides save the same data and
    // its making is not timed.
    auto headers = generate(count);
    const char* only = std::getenv("BENCH_ONLY");
    // A side that is skipped keeps the value 1, which avoids a division by zero. Its printed rate
    // is then just the message count, and the ratio says nothing.
    double store_s = 1, bare_s = 1;
    if (!only || std::string(only) == "store") {
      auto store_pool = fresh_db(root / "store");
      store_s = run_store(store_pool, headers);
      // The pool is closed after the timing has ended and before its directory is removed below.
      store_pool->close();
      std::printf("store phases: thread lookups %.2f s, thread merges %.2f s, search rows %.2f s\n",
                  static_cast<double>(mail::storage::SAVE_PHASE_THREAD_US.load()) / 1e6,
                  static_cast<double>(mail::storage::SAVE_PHASE_MERGE_US.load()) / 1e6,
                  static_cast<double>(mail::storage::SAVE_PHASE_FTS_US.load()) / 1e6);
    }
    if (!only || std::string(only) == "bare") {
      auto bare_pool = fresh_db(root / "bare");
      bare_s = run_bare(bare_pool, headers);
      bare_pool->close();
    }
    std::filesystem::remove_all(root);
    double ours = static_cast<double>(count) / store_s;
    double peer = static_cast<double>(count) / bare_s;
    std::printf("store: %zu messages in %.2f s (threads, lookups, search rows)\n", count, store_s);
    std::printf("bare:  %zu messages in %.2f s (prepared inserts only)\n", count, bare_s);
    // Both rates use the same count, so the ratio is bare seconds over store seconds: 2 s for the
    // store against 1 s for bare prints 0.500.
    std::printf("RESULT save_msgs_per_s ours=%.0f peer=%.0f ratio=%.3f unit=msgs/s\n", ours, peer, ours / peer);
  } catch (const std::exception& e) {
    // The pools and headers of the try block are already destroyed when the handler runs, so the
    // files are deleted after their owners are gone.
    std::filesystem::remove_all(root);
    std::fprintf(stderr, "bench_mail_store: %s\n", e.what());
    return 1;
  }
  return 0;
}
