// The folder pass against a Dovecot of our own, beside Python's imaplib sending the same commands over implicit
// TLS, in one run. Ours runs the folders as a sync round runs those after the first (what a scheduled round and
// a user's progressive sync take): the account's worker pool, each folder under its lock and a permit, through
// the synchronisation the program installs at start, the pass on its session's strand.
//   first pass: an Archive never synced (UID SEARCH ALL, headers fetched, saved and committed per 500); imaplib
//   sends the same SEARCH and FETCH chunks, and the rows ours stored are then written by bare prepared INSERTs
//   into a fresh encrypted database, that time added to imaplib's;
//   warm pass: unchanged folders, each SELECTed and its removal window searched, no FETCH, as one round (up to
//   four folders at a time on sessions of their own, as a round runs them); imaplib sends the same SELECTs and
//   SEARCHes one after another;
//   backlog: new mail above a synced folder's cursor (UID SEARCH, chunks of 500), against the first reference;
//   the growth of the resident set over the pass is reported too.
// The two take turns, round by round, each round of ours on a fresh database; the first round is a warm-up and not
// counted; medians. Messages are dated a week back, so no recent-body prefetch joins the header pass.
// Arguments: [first-pass messages] [warm-pass messages] [backlog messages] [rounds]; defaults 10,000, 100,000,
// 100,000 and 3. Ports: BRIMLET_BENCH_IMAP_PORT (default the peer port base + 209 and the next one).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "db/pool.h"
#include "db/sqlite.h"
#include "mail/imap_client/caps.h"
#include "mail/imap_client/frame.h"
#include "mail/imap_client/header_fetch.h"
#include "mail/imap_client/login.h"
#include "mail/imap_pool/connector.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/line_peer.h"
#include "support/own_dovecot.h"
#include "support/store_rows.h"
#include "mail/storage/folders.h"
#include "sync/imap_provider/install.h"
#include "sync/imap_provider/provider.h"
#include "sync/imap_provider/reconcile.h"
#include "sync/worker_pool.h"
#include "unit/db/db_test_support.h"

namespace {

using namespace brimlet;
using bench::Round;
using bench::Table;
using bench::bare_inserts;
using bench::read_table;

constexpr int kWarmFolders = 20;
constexpr int kWarmUpRounds = 1;
const std::string kAccount = "bench";
const std::string kSeedOptions = "--age-days 7";

asio::awaitable<std::expected<mail::imap_client::ImapSession, std::string>> login(std::uint16_t port) {
  mail::imap_client::ImapAuth auth = mail::imap_client::PasswordAuth{"alicepw"};
  co_return co_await mail::imap_client::connect_with_auth("127.0.0.1", port, mail::imap_client::Security::tls,
                                                          "alice", std::move(auth));
}

template <typename T>
T run(asio::awaitable<T> task) {
  return rt::block_on(rt::process_runtime().executor(), std::move(task));
}

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Kilobytes of a "Vm...:" line of /proc/self/status.
long status_kb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return 0;
}

// Starts a new peak of the resident set; the current size in kilobytes.
long reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kb("VmRSS");
}

// One synchronising store: a fresh encrypted database with the account and its catalogue.
struct Store {
  test::TempDir dir;
  db::pool::PoolHandle pool = test::migrated_pool(dir.path());

  Store() {
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES ('" +
                         kAccount + "', 'alice@example.test', 'A', 'imap', 'now', 'now')");
    sync::imap_provider::ImapSyncProvider provider(pool, rt::CancellationToken{});
    auto folders = run(provider.sync_folders(kAccount));
    if (!folders) throw std::runtime_error("catalogue: " + folders.error().text());
  }
  std::string folder_id(const std::string& path) const {
    return test::scalar(pool, "SELECT id FROM folders WHERE account_id = '" + kAccount + "' AND full_path = '" + path +
                                  "'");
  }
  // The folders by id, read before the clock starts.
  std::vector<mail::storage::Folder> folders(const std::vector<std::string>& ids) const {
    std::vector<mail::storage::Folder> out;
    for (const auto& id : ids) {
      auto folder = run(mail::storage::get_folder(pool, id));
      if (!folder || !*folder) throw std::runtime_error("no folder " + id);
      out.push_back(std::move(**folder));
    }
    return out;
  }
  // One round's passes over `folders`; the messages they saved.
  std::size_t sync_round(std::vector<mail::storage::Folder> folders) const {
    auto workers = sync::worker_pool::SyncWorkerPool::for_account(pool, kAccount);
    auto results = run(workers.sync_folders_parallel(kAccount, std::move(folders), rt::CancellationToken{}));
    if (!results) throw std::runtime_error("round: " + results.error().text());
    std::size_t saved = 0;
    for (const auto& r : *results) {
      if (r.error) throw std::runtime_error("pass over " + r.folder_name + ": " + *r.error);
      saved += r.synced_count;
    }
    return saved;
  }
  std::size_t sync_id(const std::string& id) const { return sync_round(folders({id})); }
  std::size_t stored(const std::string& path) const {
    return std::stoul(test::scalar(pool, "SELECT COUNT(*) FROM message_bridge WHERE folder_id = '" + folder_id(path) +
                                             "' AND uid IS NOT NULL"));
  }
};

struct Comparison {
  std::vector<Round> ours, theirs;
  std::vector<Round> narrow;  // the reference writing only the messages and their memberships
  long peak_rss_growth_kb = 0;
};

void print_round(const char* what, int i, const Round& mine, const Round& other, const char* unit) {
  std::printf("%s round %d%s: ours %zu %s in %.3f s (cpu %.3f s), reference %zu %s in %.3f s\n", what, i + 1,
              i < kWarmUpRounds ? " (warm-up)" : "", mine.messages, unit, mine.seconds, mine.cpu_seconds,
              other.messages, unit, other.seconds);
  std::fflush(stdout);
}

// A header pass (first pass or backlog) of `path`, `expected` messages above `cursor`, each round on a fresh store
// against imaplib's chunks plus the bare INSERTs of the rows ours stored.
// `uid_validity`: the folder's, stored with the cursor so that the pass sees the same generation.
Comparison header_pass(const char* what, bench::LinePeer& peer, const std::string& path, std::int64_t cursor,
                       std::uint32_t uid_validity, std::size_t expected, int rounds) {
  Comparison out;
  for (int i = 0; i < kWarmUpRounds + rounds; ++i) {
    Store store;
    if (cursor > 0) {
      // Synced up to `cursor`: the pass owes only what lies above it. The rows below are not in this store; the
      // removal window starts at the lowest stored UID, so they are not fetched back either.
      test::exec(store.pool, "UPDATE folders SET sync_last_uid = " + std::to_string(cursor) +
                                 ", sync_oldest_uid = 1, uid_validity = " +
                                 std::to_string(uid_validity) + " WHERE id = '" + store.folder_id(path) + "'");
    }
    const long rss_before = reset_peak_rss();
    auto folder = store.folders({store.folder_id(path)});
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_seconds();
    const std::size_t saved = store.sync_round(std::move(folder));
    Round mine{saved, since(start), process_cpu_seconds() - cpu_start};
    const long growth = status_kb("VmHWM") - rss_before;
    if (store.stored(path) < expected || saved < expected) {
      throw std::runtime_error(std::string(what) + ": ours stored " + std::to_string(store.stored(path)) + ", saved " +
                               std::to_string(saved));
    }
    // Every row the pass wrote: the messages, the memberships, the references, the search content and index.
    std::vector<Table> tables{read_table(store.pool, "messages"), read_table(store.pool, "message_bridge"),
                              read_table(store.pool, "message_references"),
                              read_table(store.pool, "messages_fts_content"),
                              read_table(store.pool, "messages_fts",
                                         "rowid, subject, from_addr, to_addr, cc_addr, bcc_addr, body_text")};
    auto other = peer.ask("chunks " + path + " " + std::to_string(cursor));
    if (!other || other->messages != expected) throw std::runtime_error(std::string(what) + ": imaplib failed");
    const double imaplib_seconds = other->seconds;
    const double message_rows = bare_inserts({&tables[0], &tables[1]}, 500);
    other->seconds += bare_inserts({&tables[0], &tables[1], &tables[2], &tables[3], &tables[4]}, 500);
    print_round(what, i, mine, *other, "msgs");
    std::printf("%s round %d: reference = imaplib %.3f s + inserts %.3f s (messages and memberships alone %.3f s) of "
                "%zu messages, %zu memberships, %zu references, %zu search rows\n",
                what, i + 1, imaplib_seconds, other->seconds - imaplib_seconds, message_rows, tables[0].rows.size(),
                tables[1].rows.size(), tables[2].rows.size(), tables[3].rows.size());
    std::printf("%s round %d: resident set grew by %ld MB at peak\n", what, i + 1, growth / 1024);
    std::fflush(stdout);
    if (i >= kWarmUpRounds) {
      out.narrow.push_back(Round{other->messages, imaplib_seconds + message_rows, 0});
      out.ours.push_back(mine);
      out.theirs.push_back(*other);
      out.peak_rss_growth_kb = std::max(out.peak_rss_growth_kb, growth);
    }
  }
  return out;
}

std::string warm_folder(int i) {
  char name[8];
  std::snprintf(name, sizeof name, "W%02d", i);
  return name;
}

// The unchanged folders: one store synced once, then passes over all of them against imaplib's SELECTs and
// SEARCHes of the same windows.
Comparison warm_pass(bench::LinePeer& peer, std::size_t per_folder, int rounds) {
  Comparison out;
  Store store;
  std::string request = "warm";
  std::size_t held = 0;
  std::vector<std::string> ids;
  for (int f = 0; f < kWarmFolders; ++f) {
    const auto path = warm_folder(f);
    // The first pass of a folder takes its newest mail; older mail is the backfill's, not the folder pass's.
    const auto id = store.folder_id(path);
    store.sync_id(id);
    held += store.stored(path);
    ids.push_back(id);
    const auto lowest = std::stoll(test::scalar(store.pool, "SELECT MIN(uid) FROM message_bridge WHERE folder_id = '" + id + "'"));
    const auto oldest = std::stoll(test::scalar(store.pool, "SELECT COALESCE(sync_oldest_uid, 0) FROM folders WHERE id = '" + id + "'"));
    const auto lower = sync::imap_provider::reconcile::inbox_window_lower_bound(
        lowest, oldest, static_cast<std::int64_t>(per_folder) + 1);
    request += " " + path + ":" + std::to_string(lower);
  }
  std::printf("warm: %zu of %zu messages stored after the first passes\n", held, per_folder * kWarmFolders);
  for (int i = 0; i < kWarmUpRounds + rounds; ++i) {
    const auto rows_before = test::scalar(store.pool, "SELECT COUNT(*) || '/' || COALESCE(SUM(body_fetched), 0) FROM messages");
    auto folders = store.folders(ids);
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_seconds();
    const std::size_t saved = store.sync_round(std::move(folders));
    Round mine{static_cast<std::size_t>(kWarmFolders), since(start), process_cpu_seconds() - cpu_start};
    const auto rows_after = test::scalar(store.pool, "SELECT COUNT(*) || '/' || COALESCE(SUM(body_fetched), 0) FROM messages");
    if (saved != 0 || rows_before != rows_after) {
      throw std::runtime_error("warm: an unchanged pass saved " + std::to_string(saved) + " (" + rows_before + " -> " +
                               rows_after + ")");
    }
    auto other = peer.ask(request);
    if (!other || other->messages != static_cast<std::size_t>(kWarmFolders)) throw std::runtime_error("warm: imaplib failed");
    print_round("warm", i, mine, *other, "folders");
    if (i >= kWarmUpRounds) {
      out.ours.push_back(mine);
      out.theirs.push_back(*other);
    }
  }
  return out;
}

void report(const char* what, const Comparison& c, const char* unit) {
  const double ours = bench::median_rate(c.ours), theirs = bench::median_rate(c.theirs);
  if (!c.narrow.empty()) {
    const double narrow = bench::median_rate(c.narrow);
    std::printf("median %s against a reference writing only messages and memberships: peer=%.0f ratio=%.3f\n", what,
                narrow, narrow > 0 ? ours / narrow : 0.0);
  }
  std::printf("RESULT %s ours=%.0f peer=%.0f ratio=%.3f unit=%s\n", what, ours, theirs, theirs > 0 ? ours / theirs : 0.0,
              unit);
}

std::uint32_t backlog_validity(std::uint16_t port) {
  auto session = run(login(port));
  if (!session) throw std::runtime_error("login: " + session.error());
  auto status = run(mail::imap_client::select_folder(*session, "Backlog"));
  if (!status || !status->uid_validity) throw std::runtime_error("Backlog has no UIDVALIDITY");
  return *status->uid_validity;
}

// Dovecot hands the \Recent flag of freshly delivered mail to the first session that selects the folder, and every
// later SELECT in that session costs it several times what it costs any other (about 2.5 ms against 0.5 ms per 5,000
// messages). A session of its own selects every folder once and leaves before either side measures, so neither side
// owns the flag and both see the same server state.
void take_recent(std::uint16_t port, const std::vector<std::string>& folders) {
  auto session = run(login(port));
  if (!session) throw std::runtime_error("login: " + session.error());
  for (const auto& folder : folders) {
    auto selected = run(mail::imap_client::select_folder(*session, folder));
    if (!selected) throw std::runtime_error("select " + folder + ": " + selected.error());
  }
  auto left = run(mail::imap_client::logout(std::move(*session)));
  if (!left) throw std::runtime_error(left.error());
}

int arg(int argc, char** argv, int index, int fallback) { return argc > index ? std::atoi(argv[index]) : fallback; }

}  // namespace

int main(int argc, char** argv) {
  const int first = arg(argc, argv, 1, 10'000), warm = arg(argc, argv, 2, 100'000),
            backlog = arg(argc, argv, 3, 100'000), rounds = arg(argc, argv, 4, 3);
  const int per_folder = warm / kWarmFolders;
  bench::OwnDovecot server("BRIMLET_BENCH_IMAP_PORT", BRIMLET_BENCH_DEFAULT_PORT);
  if (!server.started) return 1;
  const auto seed_start = std::chrono::steady_clock::now();
  bool seeded = server.seed("alice", "Archive", first, kSeedOptions) &&
                server.seed("alice", "Backlog", backlog + 1, kSeedOptions);
  for (int f = 0; f < kWarmFolders && seeded; ++f) seeded = server.seed("alice", warm_folder(f), per_folder, kSeedOptions);
  if (!seeded) return 1;
  std::printf("seeded %d + %d + %d messages in %.1f s\n", first, backlog + 1, per_folder * kWarmFolders,
              since(seed_start));
  ::setenv("SSL_CERT_FILE", server.ca.c_str(), 1);
  const auto port = static_cast<std::uint16_t>(server.tls_port);

  rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  // The program's synchronisation, with sessions logged in to this Dovecot instead of from stored accounts.
  sync::imap_provider::install_imap_sync();
  mail::imap_pool::install_connector(
      [port](db::pool::PoolHandle, std::string)
          -> asio::awaitable<std::expected<mail::imap_client::ImapSession, sync::provider::SyncError>> {
        auto session = co_await login(port);
        if (!session) co_return std::unexpected(sync::provider::SyncError::connection(session.error()));
        co_return std::move(*session);
      });
  std::vector<std::string> folders{"Archive", "Backlog"};
  for (int f = 0; f < kWarmFolders; ++f) folders.push_back(warm_folder(f));
  try {
    take_recent(port, folders);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  bench::LinePeer peer;
  if (!peer.start({"/usr/bin/python3", BRIMLET_IMAPLIB_PEER, "127.0.0.1", std::to_string(port), server.ca, "alice",
                   "alicepw", mail::imap_client::list_fetch_query(true)})) {
    std::fprintf(stderr, "imaplib peer could not log in\n");
    return 1;
  }
  try {
    std::printf("sizes: first pass %d, warm pass %d in %d folders, backlog %d; %d rounds after a warm-up\n", first,
                per_folder * kWarmFolders, kWarmFolders, backlog, rounds);
    auto first_pass = header_pass("first", peer, "Archive", 0, 0, first, rounds);
    auto warm_passes = warm_pass(peer, per_folder, rounds);
    auto backlog_pass = header_pass("backlog", peer, "Backlog", 1, backlog_validity(port), backlog, rounds);
    report("first_sync_msgs_per_s", first_pass, "msgs/s");
    report("warm_pass_folders_per_s", warm_passes, "folders/s");
    report("backlog_msgs_per_s", backlog_pass, "msgs/s");
    std::printf("backlog peak resident set growth %ld MB\n", backlog_pass.peak_rss_growth_kb / 1024);
    // The server's folders take long to remove: the figures are out before that.
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
