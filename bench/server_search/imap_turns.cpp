// The server search of an IMAP account as the user starts it for the whole account: 20 folders of 5,000 on a
// Dovecot of our own, the 100 oldest messages of each holding "needle" in the subject. The store is synced once by
// the program's own folder passes, which keep a folder's newest mail, so those 2,000 hits are missing from it;
// every turn runs the program's search (a session per folder, three folders at once, SELECT, UID SEARCH, the
// headers of the missing UIDs in batches of 50, each message saved in a transaction of its own) over a fresh copy
// of that store. The reference: Python's imaplib sending the same SELECTs, UID SEARCHes and UID FETCH chunks of
// 50 on three sessions logged in beforehand, plus the rows ours stored written by bare prepared INSERTs, one
// commit per message as ours commits. Turns after a warm-up, medians.
#include "imap_turns.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "account/credential.h"
#include "account/ids.h"
#include "db/pool.h"
#include "mail/imap_client/header_fetch.h"
#include "mail/imap_client/login.h"
#include "mail/imap_client/caps.h"
#include "mail/imap_client/frame.h"
#include "mail/server_search/imap_run.h"
#include "mail/server_search/scope.h"
#include "mail/storage/folders.h"
#include "platform/app_handle.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/line_peer.h"
#include "support/own_dovecot.h"
#include "support/own_store.h"
#include "support/store_rows.h"
#include "sync/imap_provider/install.h"
#include "sync/imap_provider/provider.h"
#include "sync/worker_pool.h"
#include "unit/db/db_test_support.h"

namespace brimlet::bench::server_search {
namespace {

namespace ss = mail::server_search;

constexpr int kSearchTurns = 3, kSearchWarmUps = 1;
constexpr int kHitsPerFolder = 100;
constexpr char kStoreKey = 's';
const std::string kSearchAccount = "bench";
const std::string kWord = "needle";

template <typename T>
T block(asio::awaitable<T> task) {
  return rt::block_on(rt::process_runtime().executor(), std::move(task));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string search_folder(std::size_t i) { return fmt::format("S{:02}", i); }

asio::awaitable<std::expected<mail::imap_client::ImapSession, std::string>> log_in(std::uint16_t port) {
  mail::imap_client::ImapAuth auth = mail::imap_client::PasswordAuth{"alicepw"};
  co_return co_await mail::imap_client::connect_with_auth("127.0.0.1", port, mail::imap_client::Security::tls,
                                                          "alice", std::move(auth));
}

// Dovecot hands the \Recent flag of new mail to the first session selecting the folder, and later SELECTs of that
// session cost several times more: a session of its own takes it before either side measures.
void take_recent_flags(std::uint16_t port, const std::vector<std::string>& folders) {
  auto session = block(log_in(port));
  if (!session) throw std::runtime_error("login: " + session.error());
  for (const auto& folder : folders) {
    auto selected = block(mail::imap_client::select_folder(*session, folder));
    if (!selected) throw std::runtime_error("select " + folder + ": " + selected.error());
  }
  (void)block(mail::imap_client::logout(std::move(*session)));
}

// The account as signing in stores it (its server, its sealed password), its catalogue and a folder pass over every
// folder, as the program's first sync runs them.
void sync_template(const db::pool::PoolHandle& pool, std::uint16_t port) {
  test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, auth_type, created_at, updated_at) VALUES "
                   "('" + kSearchAccount + "', 'alice@example.test', 'A', 'imap', 'password', 'now', 'now')");
  test::exec(pool, fmt::format("INSERT INTO server_configs (id, account_id, server_type, host, port, security, username, "
                               "created_at, updated_at) VALUES ('{0}-imap', '{0}', 'imap', '127.0.0.1', {1}, 'tls', "
                               "'alice', 'now', 'now')", kSearchAccount, port));
  auto sealed = account::credential::encrypt("alicepw");
  if (!sealed) throw std::runtime_error("sealing the password: " + sealed.error().display());
  auto conn = test::run(pool->acquire());
  auto credential = conn->get().prepare("INSERT INTO credentials (id, account_id, server_type, encrypted, created_at, "
                                        "updated_at) VALUES (?1 || '-imap', ?1, 'imap', ?2, 'now', 'now')");
  if (!credential) throw std::runtime_error(credential.error().text());
  credential->bind_all(kSearchAccount, *sealed);
  if (auto r = credential->run(); !r) throw std::runtime_error(r.error().text());
  sync::imap_provider::ImapSyncProvider provider(pool, rt::CancellationToken{});
  auto catalogue = block(provider.sync_folders(kSearchAccount));
  if (!catalogue) throw std::runtime_error("catalogue: " + catalogue.error().text());
  auto listed = block(mail::storage::list_folders(pool, kSearchAccount));
  if (!listed) throw std::runtime_error("folders: " + listed.error());
  std::erase_if(*listed, [](const mail::storage::Folder& f) { return f.is_local; });
  auto workers = sync::worker_pool::SyncWorkerPool::for_account(pool, kSearchAccount);
  auto results = block(workers.sync_folders_parallel(kSearchAccount, std::move(*listed), rt::CancellationToken{}));
  if (!results) throw std::runtime_error("first sync: " + results.error().text());
  for (const auto& r : *results)
    if (r.error) throw std::runtime_error("pass over " + r.folder_name + ": " + *r.error);
}

// Each folder the search takes, with the hits the store lacks: what the reference fetches.
struct Planned {
  std::string peer_line;
  std::size_t missing = 0;
  std::size_t folders = 0;
};

Planned plan_reference(const db::pool::PoolHandle& pool) {
  auto scope = block(ss::scope::resolve_scope_folders(pool, kSearchAccount, {{ss::ServerSearchScope::Account{}}}, {}));
  Planned out{"search " + kWord, 0, scope.folders.size()};
  for (const auto& folder : scope.folders) {
    std::string uids;
    if (folder.full_path.size() == 3 && folder.full_path[0] == 'S') {
      for (int uid = 1; uid <= kHitsPerFolder; ++uid) {
        const auto held = test::scalar(pool, fmt::format("SELECT COUNT(*) FROM message_bridge WHERE folder_id = '{}' "
                                                         "AND uid = {}", folder.id, uid));
        if (held != "0") continue;
        uids += (uids.empty() ? "" : ",") + std::to_string(uid);
        ++out.missing;
      }
    }
    out.peer_line += " " + folder.full_path + ":" + uids;
  }
  return out;
}

std::string max_rowid(const db::pool::PoolHandle& pool, const std::string& table) {
  return test::scalar(pool, "SELECT COALESCE(MAX(rowid), 0) FROM " + table);
}

// One turn of ours on a copy of the synced store; the rows it wrote.
struct OursTurn {
  Round round;
  std::vector<Table> rows;
};

OursTurn search_once(const std::filesystem::path& copy) {
  auto pool = db::pool::create_pool(copy, db::encryption::DbKey(std::string(64, kStoreKey)));
  if (!pool) throw std::runtime_error(pool.error().text());
  const std::vector<std::string> tables{"messages", "message_bridge", "message_references", "messages_fts_content"};
  std::vector<std::string> before;
  for (const auto& t : tables) before.push_back(max_rowid(*pool, t));
  const auto fts_before = max_rowid(*pool, "messages_fts");

  auto app = platform::AppHandle::create();
  // A folder's failure would only shrink what ours saves; the first one says why.
  auto failure = std::make_shared<std::string>();
  app.listen("search:server_error", [failure](const nlohmann::json& payload) {
    if (failure->empty()) *failure = payload.dump();
  });
  rt::CancellationToken cancel;
  const auto reporter = ss::SearchReporter::single(app, account::new_uuid_v4(), kSearchAccount, cancel);
  const ss::SearchDeps deps{app, *pool, nullptr, nullptr};
  const ss::SearchRequest request{{ss::ServerSearchScope::Account{}}, kSearchAccount, kWord, {}};
  const auto start = std::chrono::steady_clock::now();
  block(ss::imap_run::run_imap_search(reporter, deps, request, cancel));
  OursTurn out{Round{0, seconds_since(start), 0}, {}};
  if (!failure->empty()) throw std::runtime_error("ours reported " + *failure);

  for (std::size_t i = 0; i < tables.size(); ++i)
    out.rows.push_back(read_table(*pool, tables[i], "*", "rowid > " + before[i]));
  out.rows.push_back(read_table(*pool, "messages_fts", "rowid, subject, from_addr, to_addr, cc_addr, bcc_addr, body_text",
                                "rowid > " + fts_before));
  out.round.messages = out.rows.front().rows.size();
  return out;
}

}  // namespace

int imap_search_turns(std::size_t folders, std::size_t per_folder) {
  OwnDovecot server("BRIMLET_BENCH_SEARCH_IMAP_PORT", BRIMLET_BENCH_DEFAULT_PORT);
  if (!server.started) return 1;
  const auto seed_start = std::chrono::steady_clock::now();
  std::vector<std::string> paths;
  for (std::size_t f = 0; f < folders; ++f) {
    paths.push_back(search_folder(f));
    if (!server.seed("alice", paths.back(), static_cast<int>(per_folder),
                     "--age-days 7 --word-below " + std::to_string(kHitsPerFolder) + " " + kWord))
      return 1;
  }
  std::printf("seeded %zu folders of %zu messages in %.1f s\n", folders, per_folder, seconds_since(seed_start));
  ::setenv("SSL_CERT_FILE", server.ca.c_str(), 1);
  const auto port = static_cast<std::uint16_t>(server.tls_port);
  if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  sync::imap_provider::install_imap_sync();

  const auto root = std::filesystem::temp_directory_path() / fmt::format("bench-server-search-imap-{}", ::getpid());
  const auto synced = root / "synced";
  try {
    take_recent_flags(port, paths);
    Planned plan;
    {
      auto pool = fresh_store(synced, kStoreKey);
      const auto sync_start = std::chrono::steady_clock::now();
      sync_template(pool, port);
      plan = plan_reference(pool);
      std::printf("first sync stored %s messages in %.1f s; the search takes %zu folders, %zu hits missing\n",
                  test::scalar(pool, "SELECT COUNT(*) FROM messages").c_str(), seconds_since(sync_start),
                  plan.folders, plan.missing);
      test::exec(pool, "PRAGMA wal_checkpoint(TRUNCATE)");
    }
    LinePeer peer;
    if (!peer.start({"/usr/bin/python3", BRIMLET_IMAPLIB_SEARCH_PEER, "127.0.0.1", std::to_string(port), server.ca,
                     "alice", "alicepw", mail::imap_client::list_fetch_query(true), "3"})) {
      std::fprintf(stderr, "imaplib peer could not log in\n");
      std::filesystem::remove_all(root);
      return 1;
    }
    std::vector<Round> ours, theirs;
    for (int turn = 0; turn < kSearchWarmUps + kSearchTurns; ++turn) {
      const auto copy = root / fmt::format("turn-{}", turn);
      std::filesystem::copy(synced, copy, std::filesystem::copy_options::recursive);
      auto mine = search_once(copy);
      if (mine.round.messages != plan.missing)
        throw std::runtime_error(fmt::format("ours saved {} of {} missing hits", mine.round.messages, plan.missing));
      auto other = peer.ask(plan.peer_line);
      if (!other || other->messages != plan.missing) throw std::runtime_error("imaplib failed");
      const double imaplib_seconds = other->seconds;
      std::vector<const Table*> written;
      for (const auto& t : mine.rows) written.push_back(&t);
      other->seconds += bare_inserts(written, 1);
      std::printf("turn %d%s: ours %zu msgs in %.3f s, reference %zu msgs in %.3f s (imaplib %.3f s + inserts %.3f s)\n",
                  turn + 1, turn < kSearchWarmUps ? " (warm-up)" : "", mine.round.messages, mine.round.seconds,
                  other->messages, other->seconds, imaplib_seconds, other->seconds - imaplib_seconds);
      std::fflush(stdout);
      if (turn >= kSearchWarmUps) {
        ours.push_back(mine.round);
        theirs.push_back(*other);
      }
      std::filesystem::remove_all(copy);
    }
    const double o = median_rate(ours), p = median_rate(theirs);
    std::printf("RESULT imap_search_saved_msgs_per_s ours=%.0f peer=%.0f ratio=%.3f unit=msgs/s\n", o, p,
                p > 0 ? o / p : 0.0);
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "imap search bench failed: %s\n", e.what());
    std::filesystem::remove_all(root);
    return 1;
  }
  std::filesystem::remove_all(root);
  return 0;
}

}  // namespace brimlet::bench::server_search
