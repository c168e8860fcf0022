// Opening mail. First opens: 500 messages (2 KB to 2 MB, some with attachments and inline images) in a Dovecot of
// our own, each opened once through get_message (download, parse, save, inline files), beside Python's imaplib
// doing only the bare exchange (one SELECT, then UID FETCH BODY.PEEK[] per message) on the same server. imaplib
// runs once before ours as a warm-up, so both meet warm server caches; after the figure's pass it runs once more
// with the NOOP and SELECT that each of our opens makes before its fetch. Cached opens: get_message of stored messages
// in a 100,000-message store beside one primary-key read of the message row and the body row.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/own_dovecot.h"
#include "support/own_store.h"
#include "commands/mail/reading.h"
#include "db/migrations.h"
#include "db/pool.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/imap_client/caps.h"
#include "mail/imap_client/frame.h"
#include "mail/imap_client/header_fetch.h"
#include "mail/imap_client/login.h"
#include "mail/imap_pool/connector.h"
#include "mail/imap_pool/imap_pool.h"
#include "mail/reading/body_fetch_slot.h"
#include "mail/search/pending_bodies.h"
#include "mail/search/rebuild.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "sync/imap_provider/header_save.h"

namespace {

using namespace brimlet;
namespace ic = brimlet::mail::imap_client;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 500;
constexpr int kStoreMessages = 100'000;
constexpr int kCachedOpens = 5'000;

using bench::run_command;
using bench::shell_quote;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Bytes this process has sent to the storage layer so far (log, checkpoints, inline files): what the opens cost
// the disk, beside what they leave stored.
double storage_bytes_written() {
  std::ifstream io("/proc/self/io");
  std::string key;
  double value = 0;
  while (io >> key >> value)
    if (key == "write_bytes:") return value;
  return 0;
}

// User and system time of this process so far: what of a pass's wall time was work here rather than waiting.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// A fresh store as the program leaves it after start-up: its start-up task sets the search index's merging.
db::pool::PoolHandle fresh_db(const std::filesystem::path& dir) {
  auto pool = bench::fresh_store(dir, 'c');
  asio::io_context ctx;
  auto settled = asio::co_spawn(ctx, mail::search::run_startup_fts_backfill(pool), asio::use_future);
  ctx.run();
  settled.get();
  return pool;
}

void exec(rt::Runtime& runtime, const db::pool::PoolHandle& pool, const std::string& sql) {
  auto conn = rt::block_on(runtime.executor(), pool->acquire());
  if (!conn) throw std::runtime_error(conn.error().text());
  if (auto done = conn->get().exec(sql); !done) throw std::runtime_error(done.error().text() + " in " + sql);
}

// The store's view of the seeded INBOX: folder row, then every header saved as the sync saves it.
asio::awaitable<std::expected<std::vector<std::string>, std::string>> sync_inbox(db::pool::PoolHandle pool,
                                                                                  std::uint16_t port) {
  ic::ImapAuth auth = ic::PasswordAuth{"alicepw"};
  auto session = co_await ic::connect_with_auth("127.0.0.1", port, ic::Security::tls, "alice", std::move(auth));
  if (!session) co_return std::unexpected(session.error());
  auto selected = co_await ic::select_folder(*session, "INBOX");
  if (!selected) co_return std::unexpected(selected.error());
  auto headers = co_await ic::fetch_headers_without_preview(*session, "1:*", nullptr);
  if (!headers) co_return std::unexpected(headers.error());
  (void)co_await ic::logout(std::move(*session));
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(conn.error().text());
    auto done = db::execute(conn->get(),
                            "INSERT INTO folders (id, account_id, name, full_path, folder_type, uid_validity, "
                            "created_at, updated_at) VALUES ('inbox', 'acc', 'INBOX', 'INBOX', 'inbox', ?, 'c', 'u')",
                            static_cast<std::int64_t>(selected->uid_validity.value_or(0)));
    if (!done) co_return std::unexpected(done.error().text());
  }
  sync::imap_provider::headers::HeaderSaveOptions options;
  auto saved = co_await sync::imap_provider::headers::save_fetched_headers(pool, "acc", "inbox", std::move(*headers),
                                                                           options);
  (void)saved;
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto ids = db::query_texts(conn->get(),
                             "SELECT m.id FROM messages m JOIN message_bridge mb ON mb.message_id = m.id ORDER BY "
                             "mb.uid");
  if (!ids) co_return std::unexpected(ids.error().text());
  co_return std::move(*ids);
}

asio::awaitable<std::expected<int, std::string>> open_all(db::pool::PoolHandle pool, std::vector<std::string> ids,
                                                          std::filesystem::path root) {
  commands::mail::DataRootLookup lookup = [root]() -> std::expected<std::filesystem::path, error::IpcError> {
    return root;
  };
  int opened = 0;
  for (const auto& id : ids) {
    auto detail = co_await commands::mail::get_message_with_context(pool, std::nullopt, id, lookup);
    if (!detail) co_return std::unexpected(id + ": " + detail.error().display());
    if (!detail->body || !detail->body->is_loaded) co_return std::unexpected(id + ": no body after the open");
    ++opened;
  }
  co_return opened;
}

// Latencies in microseconds of opening each id through get_message, and of the bare two-row read.
asio::awaitable<std::expected<std::vector<double>, std::string>> cached_opens(db::pool::PoolHandle pool,
                                                                              std::vector<std::string> ids,
                                                                              std::filesystem::path root) {
  commands::mail::DataRootLookup lookup = [root]() -> std::expected<std::filesystem::path, error::IpcError> {
    return root;
  };
  std::vector<double> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    auto start = Clock::now();
    auto detail = co_await commands::mail::get_message_with_context(pool, std::nullopt, id, lookup);
    out.push_back(seconds_since(start) * 1e6);
    if (!detail || !detail->body) co_return std::unexpected(id + ": not answered from the store");
  }
  co_return out;
}

asio::awaitable<std::expected<std::vector<double>, std::string>> bare_reads(db::pool::PoolHandle pool,
                                                                            std::vector<std::string> ids) {
  std::vector<double> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    auto start = Clock::now();
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(conn.error().text());
    auto m = conn->get().prepare("SELECT * FROM messages WHERE id = ?");
    if (!m) co_return std::unexpected(m.error().text());
    m->bind_all(id);
    auto row = m->step();
    auto b = conn->get().prepare("SELECT * FROM message_bodies WHERE message_id = ?");
    if (!b) co_return std::unexpected(b.error().text());
    b->bind_all(id);
    auto body = b->step();
    out.push_back(seconds_since(start) * 1e6);
    if (!row || !*row || !body || !*body) co_return std::unexpected(id + ": row missing");
  }
  co_return out;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

double total(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s;
}

// Per message: the server's size beside what the opens stored (body columns, the index's copy of the text, the
// index's own pages once merged) and what the process wrote to disk meanwhile.
void report_volume(rt::Runtime& runtime, const db::pool::PoolHandle& pool, int opened, double written) {
  auto conn = rt::block_on(runtime.executor(), pool->acquire());
  if (!conn || opened == 0) return;
  auto kb = [&](const char* sql) {
    auto v = db::query_int(conn->get(), sql);
    return v && *v ? static_cast<double>(**v) / opened / 1024 : -1.0;
  };
  std::printf("first open volume per msg: server size %.0f KB, stored html %.0f KB text %.0f KB, index text copy "
              "%.0f KB, index pages %.0f KB, disk writes %.0f KB\n",
              kb("SELECT SUM(size) FROM messages"), kb("SELECT SUM(octet_length(html)) FROM message_bodies"),
              kb("SELECT SUM(octet_length(text)) FROM message_bodies"),
              kb("SELECT SUM(octet_length(body_text)) FROM messages_fts_content"),
              kb("SELECT SUM(length(block)) FROM messages_fts_data"), written / opened / 1024);
}

bool first_opens(rt::Runtime& runtime, const std::string& work, int tls_port) {
  const std::string ca = work + "/tls/cert.pem";
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  bench::LinePeer peer;
  if (!peer.start({"/usr/bin/python3", BRIMLET_MAIL_OPEN_PEER, "127.0.0.1", std::to_string(tls_port), ca, "alice",
                   "alicepw"})) {
    std::fprintf(stderr, "imaplib peer could not log in\n");
    return false;
  }
  auto warm = peer.ask("run");
  if (!warm || warm->messages != static_cast<std::size_t>(kMessages)) {
    std::fprintf(stderr, "imaplib warm-up failed\n");
    return false;
  }
  std::printf("imaplib warm-up: %zu msgs in %.3f s\n", warm->messages, warm->seconds);

  auto pool = fresh_db(work + "/open-db");
  exec(runtime, pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES ('acc', "
                      "'alice@example.test', 'A', 'imap', 'c', 'u')");
  const auto port = static_cast<std::uint16_t>(tls_port);
  bench::connect_pool_to(port, "alice", "alicepw");
  auto ids = rt::block_on(runtime.executor(), sync_inbox(pool, port));
  if (!ids || ids->size() != static_cast<std::size_t>(kMessages)) {
    std::fprintf(stderr, "store sync failed: %s\n", ids ? "wrong count" : ids.error().c_str());
    return false;
  }
  auto start = Clock::now();
  const double cpu_before = cpu_seconds();
  const double written_before = storage_bytes_written();
  auto opened = rt::block_on(runtime.executor(), open_all(pool, *ids, work + "/open-root"));
  const double ours_s = seconds_since(start);
  const double ours_cpu = cpu_seconds() - cpu_before;
  if (!opened) {
    std::fprintf(stderr, "first open failed: %s\n", opened.error().c_str());
    return false;
  }
  // An open answers once the message is parsed and stores it beside the next one: how long after the last open
  // every body is stored, so the figure above does not hide a backlog (nor does it run into imaplib's pass).
  const auto opens_done = Clock::now();
  while (mail::reading::pending_body_writes() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::printf("store: every opened body written %.3f s after the last open\n", seconds_since(opens_done));
  // Bodies enter the search index in the background after each answer: how long after the last open the index
  // holds them all, so the figure above does not hide a backlog.
  while (mail::search::pending_body_runs() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto left = rt::block_on(runtime.executor(), mail::search::index_pending_bodies(pool));
  std::printf("search index: every opened body indexed %.3f s after the last open (%lld left for the last step)\n",
              seconds_since(opens_done), left ? static_cast<long long>(*left) : -1LL);
  report_volume(runtime, pool, *opened, storage_bytes_written() - written_before);
  auto theirs = peer.ask("run");
  if (!theirs || theirs->messages != static_cast<std::size_t>(kMessages)) {
    std::fprintf(stderr, "imaplib pass failed\n");
    return false;
  }
  // A first open of ours checks its pooled session with NOOP and selects the folder again before the fetch: the
  // same exchange made by imaplib shows what the server alone asks for it.
  auto checked = peer.ask("run-checked");
  if (!checked || checked->messages != static_cast<std::size_t>(kMessages)) {
    std::fprintf(stderr, "imaplib pass with NOOP and SELECT failed\n");
    return false;
  }
  // The sessions parked in the IMAP pool belong to this function's runtime: they are logged out while it runs,
  // not destroyed at exit after it (which posted to a strand already gone and crashed or hung the exit).
  mail::imap_pool::close_account("acc");
  pool->close();
  const double ours = *opened / ours_s, peer_rate = theirs->messages / theirs->seconds;
  std::printf("first open: ours %d msgs in %.3f s (%.3f s of CPU in this process), imaplib %zu msgs in %.3f s\n",
              *opened, ours_s, ours_cpu, theirs->messages, theirs->seconds);
  const double checked_rate = checked->messages / checked->seconds;
  std::printf("imaplib with NOOP and SELECT before each fetch: %zu msgs in %.3f s (%.1f msgs/s, %.3f of its bare "
              "exchange; ours %.3f of it)\n",
              checked->messages, checked->seconds, checked_rate, peer_rate > 0 ? checked_rate / peer_rate : 0.0,
              checked_rate > 0 ? ours / checked_rate : 0.0);
  std::printf("RESULT first_open_msgs_per_s ours=%.1f peer=%.1f ratio=%.3f unit=msgs/s\n", ours, peer_rate,
              peer_rate > 0 ? ours / peer_rate : 0.0);
  return true;
}

bool cached_open_bench(rt::Runtime& runtime, const std::string& work) {
  auto pool = fresh_db(work + "/cached-db");
  // A stored, fully repaired mailbox: bodies loaded with previews, no attachments, no inline links.
  exec(runtime, pool,
       "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES ('acc', "
       "'alice@example.test', 'A', 'imap', 'c', 'u');"
       "INSERT INTO folders (id, account_id, name, full_path, folder_type, uid_validity, created_at, updated_at) "
       "VALUES ('inbox', 'acc', 'INBOX', 'INBOX', 'inbox', 1, 'c', 'u');"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kStoreMessages) +
       ") INSERT INTO messages (id, account_id, message_id, thread_id, subject, from_addr, preview, date, "
       "sync_status, body_fetched, created_at, updated_at) SELECT printf('%08x-0000-4000-8000-%012x', i * 2654435761 "
       "% 4294967296, i), 'acc', '<m' || i || '@x>', 't' || (i / 3), 'Subject ' || i, "
       "'[{\"email\":\"s@x\",\"name\":\"S\"}]', 'preview ' || i, '2024-01-01T00:00:00+00:00', 'synced', 1, 'c', 'u' "
       "FROM n;"
       "INSERT INTO message_bridge (message_id, folder_id, uid) SELECT id, 'inbox', rowid FROM messages;"
       "INSERT INTO message_bodies (id, message_id, html, text, is_loaded, cid_resolved, created_at) SELECT 'b-' || "
       "id, id, '<p>' || subject || '</p>', subject, 1, 1, 'c' FROM messages;"
       "ANALYZE;");
  std::vector<std::string> ids;
  {
    auto conn = rt::block_on(runtime.executor(), pool->acquire());
    auto all = db::query_texts(conn->get(), "SELECT id FROM messages");
    if (!all) return false;
    std::mt19937 rng(7);
    std::sample(all->begin(), all->end(), std::back_inserter(ids), kCachedOpens, rng);
    std::shuffle(ids.begin(), ids.end(), rng);
  }
  const auto root = std::filesystem::path(work) / "cached-root";
  // One pass of each first as a warm-up of the page cache and the statement caches.
  (void)rt::block_on(runtime.executor(), cached_opens(pool, ids, root));
  (void)rt::block_on(runtime.executor(), bare_reads(pool, ids));
  auto ours = rt::block_on(runtime.executor(), cached_opens(pool, ids, root));
  auto bare = rt::block_on(runtime.executor(), bare_reads(pool, ids));
  pool->close();
  if (!ours || !bare) {
    std::fprintf(stderr, "cached open failed: %s\n", !ours ? ours.error().c_str() : bare.error().c_str());
    return false;
  }
  const double our_rate = ours->size() / (total(*ours) / 1e6), bare_rate = bare->size() / (total(*bare) / 1e6);
  std::printf("cached open: ours p50 %.0f us p99 %.0f us, bare read p50 %.0f us p99 %.0f us\n",
              percentile(*ours, 0.5), percentile(*ours, 0.99), percentile(*bare, 0.5), percentile(*bare, 0.99));
  std::printf("RESULT cached_open_per_s ours=%.0f peer=%.0f ratio=%.3f unit=opens/s p99_ms=%.3f\n", our_rate,
              bare_rate, bare_rate > 0 ? our_rate / bare_rate : 0.0, percentile(*ours, 0.99) / 1000);
  return true;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);
  bench::OwnDovecot dovecot("BRIMLET_BENCH_IMAP_PORT", BRIMLET_BENCH_DEFAULT_PORT);
  if (!dovecot.started) return 1;
  const std::string work = dovecot.work;
  const int tls_port = dovecot.tls_port;
  int rc = 1;
  {
    rt::Runtime runtime(2);
    rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    std::string seed = std::string("/usr/bin/python3 ") + BRIMLET_MAIL_OPEN_SEED + " " +
                       shell_quote(work + "/imap/mail") + " alice " + std::to_string(kMessages) + " >/dev/null";
    try {
      if (run_command(seed) == 0 && first_opens(runtime, work, tls_port) && cached_open_bench(runtime, work)) rc = 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench failed: %s\n", e.what());
    }
  }
  // Its workers must stop before exit tears down the libraries their tasks still use (a crash in OpenSSL's cleanup).
  rt::process_runtime().shutdown();
  return rc;
}
