// The queue's drain against a Dovecot of our own, beside Python's imaplib sending the same commands over implicit
// TLS, in one run. A 10,000-message INBOX, the same messages in the store with their UIDs:
//   flag pushes: ours drains 10,000 read marks (UID STOREs of 500 UIDs, the read-back, the settles); imaplib sends
//   the same UID STOREs of 500 UIDs, undoing ours, so that each side always changes every message;
//   moves: ours drains ten 1,000-item move rows INBOX -> Archive (UID MOVEs of 80, learning the new UIDs, writing
//   them); imaplib moves everything back with UID MOVEs of 80.
// and the same two through the commands a window calls (set_messages_read, move_messages, 1,000 messages a call)
// followed by the drain, against the same raw commands.
// The two take turns, round by round; the first round is a warm-up and not counted. Ports: BRIMLET_BENCH_IMAP_PORT
// (default the peer port base + 206 and the next one).
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "commands/mail/context.h"
#include "commands/mail/flags.h"
#include "commands/mail/move.h"
#include "mail/imap_client/caps.h"
#include "mail/imap_client/frame.h"
#include "mail/imap_client/login.h"
#include "mail/imap_pool/connector.h"
#include "mail/op_queue/drain.h"
#include "mail/op_queue/imap_executor.h"
#include "mail/op_queue/imap_lookup.h"
#include "mail/op_queue/store.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/line_peer.h"
#include "support/own_dovecot.h"
#include "unit/db/db_test_support.h"

namespace {

using namespace brimlet;
using namespace brimlet::mail;
using bench::Round;

constexpr int kMessages = 10'000;
constexpr std::size_t kItemsPerMove = 1'000;
constexpr std::size_t kMessagesPerCall = 1'000;
constexpr int kWarmUpRounds = 1;
constexpr int kRounds = 5;
const std::string kAccount = "bench";

asio::awaitable<std::expected<imap_client::ImapSession, std::string>> login(std::uint16_t port) {
  imap_client::ImapAuth auth = imap_client::PasswordAuth{"alicepw"};
  co_return co_await imap_client::connect_with_auth("127.0.0.1", port, imap_client::Security::tls, "alice",
                                                    std::move(auth));
}

// The store side of one bench: the database, a session of its own for looking at the server, and the drain.
struct Store {
  Store(rt::Runtime& runtime, std::uint16_t port) : runtime(runtime), port(port) {}

  rt::Runtime& runtime;
  std::uint16_t port;
  test::TempDir dir;
  db::pool::PoolHandle pool = test::migrated_pool(dir.path());
  std::optional<imap_client::ImapSession> looker;

  template <typename T>
  T run(asio::awaitable<T> task) {
    return rt::block_on(runtime.executor(), std::move(task));
  }
  void exec(const std::string& sql) { test::exec(pool, sql); }

  bool open() {
    auto session = run(login(port));
    if (!session) {
      std::fprintf(stderr, "login failed: %s\n", session.error().c_str());
      return false;
    }
    looker.emplace(std::move(*session));
    exec("INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES ('" + kAccount +
         "', 'alice@example.test', 'A', 'imap', '2024-01-01', '2024-01-01')");
    for (const auto& [id, path] : {std::pair{"inbox", "INBOX"}, std::pair{"archive", "Archive"}}) {
      auto status = run(imap_client::select_folder(*looker, path));
      if (!status || !status->uid_validity) return false;
      exec("INSERT INTO folders (id, account_id, name, full_path, uid_validity, created_at, updated_at) VALUES ('" +
           std::string(id) + "', '" + kAccount + "', '" + path + "', '" + path + "', " +
           std::to_string(*status->uid_validity) + ", '2024-01-01', '2024-01-01')");
    }
    return true;
  }

  // UID -> cleaned Message-ID of the folder's messages as the server has them now.
  std::map<std::uint32_t, std::string> server_ids(const std::string& path) {
    auto selected = run(imap_client::select_folder(*looker, path));
    if (!selected || selected->exists == 0) return {};
    auto ids = run(op_queue::lookup::message_ids_of(*looker, "1:*"));
    return ids ? *ids : std::map<std::uint32_t, std::string>{};
  }

  // SQL row values ('<id>', <uid>) of the messages.
  static std::string values_of(const std::map<std::uint32_t, std::string>& ids) {
    std::string values;
    for (const auto& [uid, id] : ids) {
      if (!values.empty()) values += ", ";
      values += "('" + id + "', " + std::to_string(uid) + ")";
    }
    return values;
  }

  // The messages, stored once with their Message-IDs, members of INBOX with their UIDs.
  bool fill() {
    auto ids = server_ids("INBOX");
    if (ids.size() != static_cast<std::size_t>(kMessages)) return false;
    // One statement list on one connection: the temporary table lives on it alone.
    exec("CREATE TEMP TABLE seeded (id TEXT, uid INTEGER); INSERT INTO seeded VALUES " + values_of(ids) +
         "; INSERT INTO messages (id, account_id, message_id, thread_id, created_at, updated_at) SELECT id, '" +
         kAccount + "', '<' || id || '>', id, '2024-01-01', '2024-01-01' FROM seeded; INSERT INTO message_bridge "
         "(message_id, folder_id, uid) SELECT id, 'inbox', uid FROM seeded; DROP TABLE seeded");
    return true;
  }

  op_queue::DrainReport drain() {
    op_queue::ImapExecutor executor;
    return run(op_queue::drain_with(executor, pool, kAccount, rt::CancellationToken{}));
  }

  // The store as the server is now: every message a member of INBOX with its current UID, unread, no marks.
  bool mirror_inbox() {
    auto ids = server_ids("INBOX");
    if (ids.size() != static_cast<std::size_t>(kMessages)) return false;
    exec("CREATE TEMP TABLE current (id TEXT PRIMARY KEY, uid INTEGER); INSERT INTO current VALUES " + values_of(ids) +
         "; UPDATE message_bridge SET folder_id = 'inbox', is_read = 0, flags_dirty = 0, uid = (SELECT uid FROM "
         "current WHERE current.id = message_bridge.message_id); UPDATE messages SET is_read = 0; DROP TABLE current");
    inbox = std::move(ids);
    return true;
  }

  // Every message moved here from INBOX to Archive (UID-less in Archive), queued as move rows of kItemsPerMove.
  bool queue_moves() {
    if (!mirror_inbox()) return false;
    exec("UPDATE message_bridge SET folder_id = 'archive', uid = NULL");
    std::vector<op_queue::MovePayload> rows;
    for (const auto& [uid, id] : inbox) {
      if (rows.empty() || rows.back().items.size() == kItemsPerMove) rows.push_back({{}, "archive", "Archive"});
      rows.back().items.push_back({id, uid, "<" + id + ">"});
    }
    auto tx = run(db::pool::begin_immediate(pool));
    if (!tx) return false;
    for (const auto& row : rows) {
      auto queued = op_queue::enqueue_in_tx(tx->conn(), kAccount,
                                            op_queue::NewOp{"inbox", std::nullopt, op_queue::to_json_value(row),
                                                            op_queue::OpKind::Move});
      if (!queued) return false;
    }
    return static_cast<bool>(tx->commit());
  }

  // The messages of the last mirror, in calls of kMessagesPerCall.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& [uid, id] : inbox) {
      if (out.empty() || out.back().size() == kMessagesPerCall) out.emplace_back();
      out.back().push_back(id);
    }
    return out;
  }

  // The commands' own context; the drain is run by the bench, not kicked.
  commands::mail::OrganiseContext context() const {
    commands::mail::OrganiseContext ctx;
    ctx.pool = pool;
    ctx.kick = [](db::pool::PoolHandle, std::string, bool) {};
    return ctx;
  }

  // set_messages_read over every message, then the drain; false when a message was refused or not pushed.
  bool read_by_command() {
    const auto ctx = context();
    std::size_t failed = 0;
    for (auto& ids : calls()) failed += run(commands::mail::set_messages_read(ctx, std::move(ids), true)).size();
    return failed == 0 && drain().flags == static_cast<std::uint64_t>(kMessages);
  }

  // move_messages of every message to Archive, then the drain.
  bool move_by_command() {
    const auto ctx = context();
    std::size_t rows = 0;
    for (auto& ids : calls()) {
      auto moved = run(commands::mail::move_messages(ctx, std::move(ids), "archive", std::nullopt));
      if (!moved) return false;
      ++rows;
    }
    return drain().done == rows;
  }

  std::map<std::uint32_t, std::string> inbox;
};

template <typename Body>
Round timed(std::size_t messages, Body&& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return Round{messages, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0};
}

struct Comparison {
  std::vector<Round> ours, theirs;
};

// Rounds of `prepare` (untimed), `ours` (timed, true when it did the whole job) and the peer's `request`.
template <typename Prepare, typename Ours>
bool rounds(const char* what, bench::LinePeer& peer, const std::string& request, Prepare&& prepare, Ours&& ours,
            Comparison& out) {
  for (int i = 0; i < kWarmUpRounds + kRounds; ++i) {
    if (!prepare()) {
      std::fprintf(stderr, "%s round %d: could not prepare the store\n", what, i + 1);
      return false;
    }
    bool whole = false;
    auto mine = timed(kMessages, [&] { whole = ours(); });
    auto other = peer.ask(request);
    if (!whole || !other || other->messages != mine.messages) {
      std::fprintf(stderr, "%s round %d: %s\n", what, i + 1,
                   !whole ? "ours did not finish the job" : "imaplib failed or did part of it");
      return false;
    }
    std::printf("%s round %d%s: ours %zu in %.3f s, imaplib %zu in %.3f s\n", what, i + 1,
                i < kWarmUpRounds ? " (warm-up)" : "", mine.messages, mine.seconds, other->messages, other->seconds);
    if (i >= kWarmUpRounds) {
      out.ours.push_back(mine);
      out.theirs.push_back(*other);
    }
  }
  return true;
}

void report(const char* what, const Comparison& c) {
  const double ours = bench::best_rate(c.ours), theirs = bench::best_rate(c.theirs);
  std::printf("median %s ours=%.0f peer=%.0f\n", what, bench::median_rate(c.ours), bench::median_rate(c.theirs));
  std::printf("RESULT %s ours=%.0f peer=%.0f ratio=%.3f unit=msgs/s\n", what, ours, theirs,
              theirs > 0 ? ours / theirs : 0.0);
}

}  // namespace

int main() {
  bench::OwnDovecot server("BRIMLET_BENCH_IMAP_PORT", BRIMLET_BENCH_DEFAULT_PORT);
  if (!server.started || !server.seed("alice", "INBOX", kMessages)) return 1;
  ::setenv("SSL_CERT_FILE", server.ca.c_str(), 1);
  const auto port = static_cast<std::uint16_t>(server.tls_port);

  rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  imap_pool::install_connector([port](db::pool::PoolHandle, std::string)
                                   -> asio::awaitable<std::expected<imap_client::ImapSession, sync::provider::SyncError>> {
    auto session = co_await login(port);
    if (!session) co_return std::unexpected(sync::provider::SyncError::connection(session.error()));
    co_return std::move(*session);
  });

  bench::LinePeer peer;
  if (!peer.start({"/usr/bin/python3", BRIMLET_IMAPLIB_PEER, "127.0.0.1", std::to_string(port), server.ca, "alice",
                   "alicepw"})) {
    std::fprintf(stderr, "imaplib peer could not log in\n");
    return 1;
  }
  Comparison flags, moves, read_e2e, move_e2e;
  {
    Store store{rt::process_runtime(), port};
    if (!store.open() || !store.fill()) {
      std::fprintf(stderr, "could not set up the store\n");
      return 1;
    }
    const std::string unread = "store INBOX -FLAGS (\\Seen)", back = "move Archive INBOX";
    const std::size_t move_rows = (kMessages + kItemsPerMove - 1) / kItemsPerMove;
    auto mark_all_read = [&] {
      if (!store.mirror_inbox()) return false;
      store.exec("UPDATE message_bridge SET is_read = 1, flags_dirty = 1");
      return true;
    };
    auto push = [&] { return store.drain().flags == static_cast<std::uint64_t>(kMessages); };
    auto queue_moves = [&] { return store.queue_moves(); };
    auto move = [&] { return store.drain().done == move_rows; };
    auto mirror = [&] { return store.mirror_inbox(); };
    auto read_by_command = [&] { return store.read_by_command(); };
    auto move_by_command = [&] { return store.move_by_command(); };
    if (!rounds("flags", peer, unread, mark_all_read, push, flags) ||
        !rounds("flags by command", peer, unread, mirror, read_by_command, read_e2e) ||
        !rounds("moves", peer, back, queue_moves, move, moves) ||
        !rounds("moves by command", peer, back, mirror, move_by_command, move_e2e))
      return 1;
  }
  report("flag_push_msgs_per_s", flags);
  report("move_drain_msgs_per_s", moves);
  report("mark_read_e2e_msgs_per_s", read_e2e);
  report("move_e2e_msgs_per_s", move_e2e);
  return 0;
}
