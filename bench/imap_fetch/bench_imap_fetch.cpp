// Header fetch throughput against a Dovecot of our own: our client (fetch, parse, BODYSTRUCTURE enrichment)
// beside Python's imaplib issuing the same UID FETCH over implicit TLS. The server is started the way the test
// fixture starts it, on ports of its own (BRIMLET_BENCH_IMAP_PORT, default 11290 and the next one).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mail/imap_client/header_fetch.h"
#include "mail/imap_client/frame.h"
#include "mail/imap_client/caps.h"
#include "mail/imap_client/login.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace {

using namespace brimlet;
using namespace brimlet::mail::imap_client;

constexpr int kMessages = 10'000;
constexpr int kRounds = 5;

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

int run_command(const std::string& command) {
  int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 1;
}

struct Round {
  std::size_t messages = 0;
  double seconds = 0;
};

asio::awaitable<std::expected<std::vector<Round>, std::string>> ours(std::string host, std::uint16_t port) {
  // Named before the co_await: GCC 12 destroys braced temporaries of a co_await expression twice.
  ImapAuth auth = PasswordAuth{"alicepw"};
  auto session = co_await connect_with_auth(host, port, Security::tls, "alice", std::move(auth));
  if (!session) co_return std::unexpected(session.error());
  auto selected = co_await select_folder(*session, "INBOX");
  if (!selected) co_return std::unexpected(selected.error());
  std::vector<Round> rounds;
  for (int i = 0; i < kRounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto records = co_await fetch_headers_without_preview(*session, "1:*", nullptr);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!records) co_return std::unexpected(records.error());
    rounds.push_back({records->size(), seconds});
  }
  (void)co_await logout(std::move(*session));
  co_return rounds;
}

double best_rate(const std::vector<Round>& rounds) {
  double best = 0;
  for (const auto& r : rounds) best = std::max(best, r.seconds > 0 ? r.messages / r.seconds : 0.0);
  return best;
}

}  // namespace

int main() {
  const char* port_env = std::getenv("BRIMLET_BENCH_IMAP_PORT");
  int plain_port = port_env ? std::atoi(port_env) : 11290;
  int tls_port = plain_port + 1;
  char work_template[] = "/tmp/bimf-XXXXXX";
  if (!::mkdtemp(work_template)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string work = work_template;
  const std::string source = BRIMLET_SOURCE_DIR;
  const std::string stop = source + "/tests/peers/stop-peers.sh " + shell_quote(work) + " imap >/dev/null";

  std::string start = "IMAP_PORT=" + std::to_string(plain_port) + " IMAPS_PORT=" + std::to_string(tls_port) + " " +
                      source + "/tests/peers/start-imap.sh " + shell_quote(work) + " >/dev/null";
  if (run_command(start) != 0) {
    std::fprintf(stderr, "could not start Dovecot in %s\n", work.c_str());
    return 1;
  }
  int rc = 1;
  do {
    std::string seed = "/usr/bin/python3 " + source + "/tests/peers/seed-maildir.py " + shell_quote(work + "/imap/mail") +
                       " alice INBOX " + std::to_string(kMessages);
    if (run_command(seed) != 0) break;
    const std::string ca = work + "/tls/cert.pem";
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);

    rt::Runtime runtime(2);
    auto our_rounds = rt::block_on(runtime.executor(), ours("127.0.0.1", static_cast<std::uint16_t>(tls_port)));
    if (!our_rounds) {
      std::fprintf(stderr, "our fetch failed: %s\n", our_rounds.error().c_str());
      break;
    }

    std::string peer = "/usr/bin/python3 " BRIMLET_IMAPLIB_PEER " 127.0.0.1 " + std::to_string(tls_port) + " " +
                       shell_quote(ca) + " alice alicepw " + shell_quote(header_fetch_query(true)) + " " +
                       std::to_string(kRounds);
    std::vector<Round> peer_rounds;
    if (FILE* pipe = ::popen(peer.c_str(), "r")) {
      Round r;
      while (std::fscanf(pipe, "%zu %lf", &r.messages, &r.seconds) == 2) peer_rounds.push_back(r);
      ::pclose(pipe);
    }
    if (peer_rounds.size() != static_cast<std::size_t>(kRounds)) {
      std::fprintf(stderr, "imaplib peer failed\n");
      break;
    }
    for (std::size_t i = 0; i < peer_rounds.size(); ++i) {
      std::printf("round %zu: ours %zu msgs in %.3f s, imaplib %zu msgs in %.3f s\n", i + 1,
                  (*our_rounds)[i].messages, (*our_rounds)[i].seconds, peer_rounds[i].messages,
                  peer_rounds[i].seconds);
    }
    if ((*our_rounds)[0].messages != static_cast<std::size_t>(kMessages) ||
        peer_rounds[0].messages != static_cast<std::size_t>(kMessages)) {
      std::fprintf(stderr, "expected %d messages from both clients\n", kMessages);
      break;
    }
    double our_rate = best_rate(*our_rounds);
    double peer_rate = best_rate(peer_rounds);
    std::printf("RESULT header_fetch_msgs_per_s ours=%.0f peer=%.0f ratio=%.3f unit=msgs/s\n", our_rate, peer_rate,
                peer_rate > 0 ? our_rate / peer_rate : 0.0);
    rc = 0;
  } while (false);
  run_command(stop);
  run_command("rm -rf " + shell_quote(work));
  return rc;
}
