// bench_compose_send: building (see build_compare.h), then sending. A message carrying a 20 MiB attachment goes
// from the send_mail command path (start_send, the row written, the background send over STARTTLS with AUTH, the
// row recorded as sent, "mail:send_result") to an aiosmtpd of our own, beside Python's smtplib submitting the same
// bytes on the same kind of connection. Our sender runs in a child process driven line by line, a fresh one each
// round, so its peak RSS growth during the send is its own. Ours and the reference take turns over rounds; medians
// are reported.
// Usage: bench_compose_send [rounds=7] [typical messages per round=200] [send rounds=5]
//        (BRIMLET_BENCH_SMTP_PORT moves the server from the peer port base + 221 and + 222)
#include <asio/awaitable.hpp>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "account/credential.h"
#include "commands/compose/send_cmds.h"
#include "compose/build_compare.h"
#include "data_root/data_root.h"
#include "db/migrations.h"
#include "db/pool.h"
#include "db/sqlite.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/line_peer.h"
#include "support/peer_watch.h"

namespace {

namespace fs = std::filesystem;
using namespace brimlet;
using bench::run_command;
using bench::shell_quote;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kAttachmentBytes = 20u * 1024 * 1024;
constexpr double kRssLimitFactor = 2.5;

// ---- the sender child ----

// "VmRSS" or "VmHWM" of this process, in bytes.
long long status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1)) * 1024;
  return -1;
}

// Starts a new peak: the kernel sets this process's high-water mark back to its present RSS.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void exec_sql(rt::Runtime& runtime, const db::pool::PoolHandle& pool, const std::string& sql) {
  auto conn = rt::block_on(runtime.executor(), pool->acquire());
  if (!conn) throw std::runtime_error(conn.error().text());
  if (auto done = conn->get().exec(sql); !done) throw std::runtime_error(done.error().text() + " in " + sql);
}

std::string sync_status(rt::Runtime& runtime, const db::pool::PoolHandle& pool, const std::string& id) {
  auto conn = rt::block_on(runtime.executor(), pool->acquire());
  if (!conn) return conn.error().text();
  auto rows = db::query_texts(conn->get(), "SELECT sync_status FROM messages WHERE id = ?", id);
  return rows && rows->size() == 1 ? rows->front() : "<no row>";
}

// The results of finished sends, by row id.
class SendResults {
 public:
  void put(const nlohmann::json& payload) {
    std::lock_guard lock(mutex_);
    results_[payload.value("message_id", "")] = payload;
    changed_.notify_all();
  }
  std::optional<nlohmann::json> wait(const std::string& id, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return results_.contains(id); })) return std::nullopt;
    return results_.at(id);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, nlohmann::json> results_;
};

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

mail::compose::ComposeRequest large_request(const fs::path& attachment) {
  mail::compose::ComposeRequest r;
  r.to_addr = {{"bob@localhost", "김철수"}};
  r.subject = "분기 실적 보고서 — 첨부 (Q3 final)";
  for (int i = 0; i < 40; ++i) r.body_text += "안녕하세요, 첨부한 보고서를 검토해 주시기 바랍니다. Line " + std::to_string(i) + "\n";
  r.body_html = "<p>안녕하세요, 첨부한 보고서를 검토해 주시기 바랍니다.</p>";
  r.attachments = std::vector<mail::compose::AttachmentEntry>{
      {"3분기 실적 보고서.pdf", attachment.string(), "application/pdf"}};
  return r;
}

// Sets up a fresh store with one account submitting as alice over STARTTLS, prints "ready", then sends the large
// message once per request line, answering "<1 when sent, else 0> <seconds> <peak RSS growth in bytes>".
int sender_main(int port, const fs::path& work) {
  // The program's log lines go to standard error (or standard output once installed): answers and failures get
  // descriptors of their own, the log lines a file in the work folder.
  FILE* answers = ::fdopen(::dup(STDOUT_FILENO), "w");
  FILE* failures = ::fdopen(::dup(STDERR_FILENO), "w");
  if (int log = ::open((work / "sender.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600); log >= 0) {
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    ::close(log);
  }
  const fs::path data = work / "data";
  const fs::path attachment = data / "attachments" / "bench" / "보고서.pdf";
  fs::remove_all(work / "db");
  if (!fs::exists(attachment)) {
    fs::create_directories(attachment.parent_path());
    std::ofstream(attachment, std::ios::binary) << random_bytes(kAttachmentBytes, 2);
  }
  data_root::set(data);

  rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  rt::Runtime& runtime = rt::process_runtime();
  auto pool = db::pool::create_pool(work / "db", db::encryption::DbKey(std::string(64, 'c')));
  if (!pool) {
    std::fprintf(failures, "store: %s\n", pool.error().text().c_str());
    return 1;
  }
  if (auto migrated = rt::block_on(runtime.executor(), db::migrations::run_migrations(*pool)); !migrated) {
    std::fprintf(failures, "migrations: %s\n", migrated.error().text().c_str());
    return 1;
  }
  exec_sql(runtime, *pool,
           "INSERT INTO accounts (id, email, display_name, created_at, updated_at) VALUES ('acc', 'alice@localhost', "
           "'앨리스', 'now', 'now');"
           "INSERT INTO server_configs (id, account_id, server_type, host, port, security, username, created_at, "
           "updated_at) VALUES ('ss', 'acc', 'smtp', '127.0.0.1', " + std::to_string(port) +
               ", 'starttls', 'alice', 'now', 'now')");
  if (auto stored = rt::block_on(runtime.executor(), account::credential::store_password_db(*pool, "acc", "smtp",
                                                                                             "alicepw"));
      !stored) {
    std::fprintf(failures, "credential: %s\n", stored.error().display().c_str());
    return 1;
  }

  auto app = platform::AppHandle::create();
  SendResults results;
  app.listen("mail:send_result", [&](const nlohmann::json& payload) { results.put(payload); });
  std::fprintf(answers, "ready\n");
  std::fflush(answers);

  std::string line;
  while (std::getline(std::cin, line)) {
    reset_peak_rss();
    const long long rss_before = status_bytes("VmRSS");
    const auto t0 = Clock::now();
    auto started = rt::block_on(runtime.executor(), commands::compose::start_send(app, *pool, "acc",
                                                                                   large_request(attachment),
                                                                                   std::nullopt, nullptr));
    std::optional<nlohmann::json> result;
    if (started) result = results.wait(*started, std::chrono::seconds(300));
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const long long growth = status_bytes("VmHWM") - rss_before;
    bool sent = started && result && (*result)["error"].is_null();
    if (!started) std::fprintf(failures, "send_mail refused: %s\n", started.error().to_json_text().c_str());
    else if (!result) std::fprintf(failures, "no mail:send_result for %s\n", started->c_str());
    else if (!sent) std::fprintf(failures, "send failed: %s\n", result->dump().c_str());
    if (sent && sync_status(runtime, *pool, *started) != "sent") {
      const std::string status = sync_status(runtime, *pool, *started);
      std::fprintf(failures, "row %s is %s, not sent\n", started->c_str(), status.c_str());
      sent = false;
    }
    std::fprintf(answers, "%d %.6f %lld\n", sent ? 1 : 0, seconds, growth);
    std::fflush(answers);
  }
  return 0;
}

// ---- the driver ----

class OwnSmtp {
 public:
  explicit OwnSmtp(int plain_port) : port(plain_port) {
    char work_template[] = "/tmp/bench-smtp-XXXXXX";
    if (!::mkdtemp(work_template)) return;
    ::signal(SIGPIPE, SIG_IGN);
    work = work_template;
    // The server and its folder go when this program ends, however it ends.
    watch_.emplace(std::string(BRIMLET_SOURCE_DIR) + "/tests/peers/stop-peers.sh " + shell_quote(work) +
                   " smtp >/dev/null 2>&1; rm -rf " + shell_quote(work));
    // No Maildir delivery: the server only stores what it receives, the same for both senders.
    const std::string start = "SMTP_PORT=" + std::to_string(port) + " SMTPS_PORT=" + std::to_string(port + 1) +
                              " SMTP_DELIVER_MAILDIR=none SMTP_MAX_SIZE=" + std::to_string(64 * 1024 * 1024) + " " +
                              std::string(BRIMLET_SOURCE_DIR) + "/tests/peers/start-smtp.sh " + shell_quote(work) +
                              " > " + shell_quote(work + "/start.log") + " 2>&1";
    started = run_command(start) == 0;
    if (!started) run_command("cat " + shell_quote(work + "/start.log") + " >&2");
    ca = work + "/tls/cert.pem";
  }
  ~OwnSmtp() { watch_.reset(); }
  OwnSmtp(const OwnSmtp&) = delete;
  OwnSmtp& operator=(const OwnSmtp&) = delete;

  // The messages received so far, oldest first.
  std::vector<fs::path> received() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(fs::path(work) / "smtp" / "messages"))
      if (e.path().extension() == ".eml") out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  void forget_received() const {
    for (const auto& e : fs::directory_iterator(fs::path(work) / "smtp" / "messages")) fs::remove(e.path());
  }

  int port;
  std::string work;
  std::string ca;
  bool started = false;

 private:
  std::optional<bench::PeerWatch> watch_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int driver_main(int send_rounds) {
  const char* port_env = std::getenv("BRIMLET_BENCH_SMTP_PORT");
  OwnSmtp server(port_env ? std::atoi(port_env) : BRIMLET_BENCH_DEFAULT_PORT);
  if (!server.started) {
    std::fflush(stderr);
    std::printf("could not start aiosmtpd on ports %d and %d (one taken? see its log above): no RESULT\n",
                server.port, server.port + 1);
    return 1;
  }
  ::setenv("SSL_CERT_FILE", server.ca.c_str(), 1);
  const fs::path reference = fs::path(server.work) / "reference.eml";

  bench::LinePeer peer;
  if (!peer.start({"/usr/bin/python3", BRIMLET_SMTPLIB_PEER, "127.0.0.1", std::to_string(server.port), server.ca,
                   "alice", "alicepw"})) {
    std::fprintf(stderr, "smtplib peer did not start\n");
    return 1;
  }

  std::vector<double> ours_seconds, peer_seconds;
  double message_mb = 0;
  long long worst_growth = 0;
  for (int round = 0; round < send_rounds; ++round) {
    // A fresh sender each round, so that its peak RSS growth is not hidden by memory a previous send left mapped.
    std::optional<bench::Round> sent;
    {
      bench::LinePeer ours;
      if (!ours.start({"/proc/self/exe", "--sender", std::to_string(server.port), server.work})) {
        std::fprintf(stderr, "our sender did not start\n");
        return 1;
      }
      sent = ours.ask("send");
    }
    const auto got = server.received();
    if (!sent || sent->messages != 1 || got.size() != 1) {
      std::fprintf(stderr, "round %d: our send failed (%zu messages received)\n", round, got.size());
      return 1;
    }
    ours_seconds.push_back(sent->seconds);
    worst_growth = std::max(worst_growth, static_cast<long long>(sent->extra));
    // The reference submits exactly the bytes ours delivered (the server stores them unstuffed).
    if (round == 0) {
      fs::copy_file(got.front(), reference);
      message_mb = static_cast<double>(fs::file_size(reference)) / (1024.0 * 1024.0);
    }
    server.forget_received();
    auto theirs = peer.ask(reference.string() + " alice@localhost bob@localhost");
    if (!theirs || theirs->messages != 1 || server.received().size() != 1) {
      std::fprintf(stderr, "round %d: smtplib send failed\n", round);
      return 1;
    }
    peer_seconds.push_back(theirs->seconds);
    std::printf("send round %d: ours %.3f s (peak RSS growth %.1f MiB), smtplib %.3f s\n", round, sent->seconds,
                sent->extra / (1024.0 * 1024.0), theirs->seconds);
    server.forget_received();
  }

  const double ours_rate = message_mb / median(ours_seconds);
  const double peer_rate = message_mb / median(peer_seconds);
  const double growth_mb = static_cast<double>(worst_growth) / (1024.0 * 1024.0);
  const double limit_mb = kRssLimitFactor * static_cast<double>(kAttachmentBytes) / (1024.0 * 1024.0);
  std::printf("send rounds=%d message_mb=%.1f (20 MiB attachment); ours median %.3f s, smtplib median %.3f s\n",
              send_rounds, message_mb, median(ours_seconds), median(peer_seconds));
  std::printf("RESULT smtp_send_mb_per_s ours=%.1f peer=%.1f ratio=%.2f unit=MB/s\n", ours_rate, peer_rate,
              ours_rate / peer_rate);
  // The peer figure here is the allowance (2.5 times the attachment), not a measurement.
  std::printf("RESULT send_peak_rss_growth_mb ours=%.1f peer=%.1f ratio=%.2f unit=MB\n", growth_mb, limit_mb,
              growth_mb / limit_mb);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--sender") return sender_main(std::atoi(argv[2]), argv[3]);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  const int typical_count = argc > 2 ? std::atoi(argv[2]) : 200;
  const int send_rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  brimlet::bench::run_build_comparison(rounds, typical_count);
  std::fflush(stdout);
  return driver_main(send_rounds);
}
