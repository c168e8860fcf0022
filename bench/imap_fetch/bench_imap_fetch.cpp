// Header fetch throughput against a Dovecot of our own: our client (fetch, parse, BODYSTRUCTURE enrichment)
// beside Python's imaplib issuing the same UID FETCH over implicit TLS, in one run. The two clients take turns,
// round by round, each on its own connection, so that both meet the same server caches and the same load on the
// machine; the first round of each is a warm-up and not counted. The server is started the way the test fixture
// starts it, on ports of its own (BRIMLET_BENCH_IMAP_PORT, default the peer port base + 200 and the next one).
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "mail/imap_client/caps.h"
#include "mail/imap_client/frame.h"
#include "mail/imap_client/header_fetch.h"
#include "mail/imap_client/login.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/line_peer.h"
#include "support/own_dovecot.h"

namespace {

using namespace brimlet;
using namespace brimlet::mail::imap_client;

constexpr int kMessages = 10'000;
constexpr int kWarmUpRounds = 1;
constexpr int kRounds = 7;

using bench::best_rate;
using bench::median_rate;
using bench::Round;
using bench::run_command;
using bench::shell_quote;

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

asio::awaitable<std::expected<ImapSession, std::string>> open_ours(std::string host, std::uint16_t port) {
  // Named before the co_await: GCC 12 destroys braced temporaries of a co_await expression twice.
  ImapAuth auth = PasswordAuth{"alicepw"};
  auto session = co_await connect_with_auth(host, port, Security::tls, "alice", std::move(auth));
  if (!session) co_return std::unexpected(session.error());
  auto selected = co_await select_folder(*session, "INBOX");
  if (!selected) co_return std::unexpected(selected.error());
  co_return std::move(*session);
}

asio::awaitable<std::expected<Round, std::string>> our_round(ImapSession& session) {
  auto start = std::chrono::steady_clock::now();
  double cpu_start = process_cpu_seconds();
  auto records = co_await fetch_headers_without_preview(session, "1:*", nullptr);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = process_cpu_seconds() - cpu_start;
  if (!records) co_return std::unexpected(records.error());
  co_return Round{records->size(), seconds, cpu};
}

asio::awaitable<void> close_ours(ImapSession session) { (void)co_await logout(std::move(session)); }

// The imaplib client: "fetch" runs one round.
using Peer = bench::LinePeer;

// Both clients take turns; returns false (with a message on standard error) when either fails.
bool measure(rt::Runtime& runtime, Peer& peer, std::uint16_t port, std::vector<Round>& ours,
             std::vector<Round>& theirs) {
  auto session = rt::block_on(runtime.executor(), open_ours("127.0.0.1", port));
  if (!session) {
    std::fprintf(stderr, "our login failed: %s\n", session.error().c_str());
    return false;
  }
  bool ok = true;
  for (int i = 0; i < kWarmUpRounds + kRounds && ok; ++i) {
    auto mine = rt::block_on(runtime.executor(), our_round(*session));
    auto other = peer.ask("fetch");
    if (!mine || !other) {
      std::fprintf(stderr, "%s\n", !mine ? ("our fetch failed: " + mine.error()).c_str() : "imaplib peer failed");
      ok = false;
      break;
    }
    if (mine->messages != static_cast<std::size_t>(kMessages) || other->messages != static_cast<std::size_t>(kMessages)) {
      std::fprintf(stderr, "expected %d messages from both clients, got %zu and %zu\n", kMessages, mine->messages,
                   other->messages);
      ok = false;
      break;
    }
    std::printf("round %d%s: ours %zu msgs in %.3f s (cpu %.3f s), imaplib %zu msgs in %.3f s\n", i + 1,
                i < kWarmUpRounds ? " (warm-up)" : "", mine->messages, mine->seconds, mine->cpu_seconds,
                other->messages, other->seconds);
    if (i >= kWarmUpRounds) {
      ours.push_back(*mine);
      theirs.push_back(*other);
    }
  }
  rt::block_on(runtime.executor(), close_ours(std::move(*session)));
  return ok;
}

}  // namespace

int main() {
  bench::OwnDovecot server("BRIMLET_BENCH_IMAP_PORT", BRIMLET_BENCH_DEFAULT_PORT);
  if (!server.started) return 1;
  if (!server.seed("alice", "INBOX", kMessages)) return 1;
  ::setenv("SSL_CERT_FILE", server.ca.c_str(), 1);

  Peer peer;
  if (!peer.start({"/usr/bin/python3", BRIMLET_IMAPLIB_PEER, "127.0.0.1", std::to_string(server.tls_port), server.ca,
                   "alice", "alicepw", header_fetch_query(true)})) {
    std::fprintf(stderr, "imaplib peer could not log in\n");
    return 1;
  }
  std::vector<Round> our_rounds, peer_rounds;
  {
    rt::Runtime runtime(2);
    if (!measure(runtime, peer, static_cast<std::uint16_t>(server.tls_port), our_rounds, peer_rounds)) return 1;
  }
  double our_rate = best_rate(our_rounds);
  double peer_rate = best_rate(peer_rounds);
  std::printf("median header_fetch_msgs_per_s ours=%.0f peer=%.0f\n", median_rate(our_rounds),
              median_rate(peer_rounds));
  std::printf("RESULT header_fetch_msgs_per_s ours=%.0f peer=%.0f ratio=%.3f unit=msgs/s\n", our_rate, peer_rate,
              peer_rate > 0 ? our_rate / peer_rate : 0.0);
  return 0;
}
