#include "program_passes.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "account_passes.h"
#include "support/dav_curl_peer.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/fake_zeph.h"
#include "support/own_dovecot.h"
#include "support/password_sign_in.h"
#include "support/peers.h"

namespace brimlet::bench {
namespace {

using namespace std::chrono_literals;
using ProgramJson = nlohmann::json;
constexpr const char* kProgramUser = "bob@example.test";
constexpr const char* kProgramPassword = "bobpw";  // the Radicale's and the Dovecot's ("bob")
constexpr const char* kProgramMachine = "bench-caldav-program";
// The program's CPU for an unchanged `sync_calendars` and `sync_contacts_cmd` is held against 0.05 s.
constexpr double kProgramCpuTarget = 0.05;
// A user's sync answers within 5 s whenever it is sent.
constexpr double kSignInSyncTarget = 5;

// The program's CPU so far two ways: its clock ticks (every thread, ended ones too, in steps of 10 ms) and the
// nanoseconds the scheduler counted for each live thread, with the threads that were live.
struct CpuReading {
  double ticks = -1;
  double scheduled = 0;
  std::set<std::string> threads;
};

CpuReading cpu_reading(long pid) {
  CpuReading r;
  r.ticks = process_cpu_seconds(pid);
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ignored)) {
    std::ifstream in(task.path() / "schedstat");
    long long on_cpu_ns = 0;
    if (!(in >> on_cpu_ns)) continue;
    r.scheduled += static_cast<double>(on_cpu_ns) / 1e9;
    r.threads.insert(task.path().filename().string());
  }
  return r;
}

// The CPU between two readings: the scheduler's count when the same threads lived throughout and it agrees with
// the ticks to within their step, else the ticks (a thread that ended took its count with it).
double cpu_between(const CpuReading& before, const CpuReading& after) {
  const double ticks = after.ticks - before.ticks, scheduled = after.scheduled - before.scheduled;
  if (before.threads == after.threads && std::abs(scheduled - ticks) <= 0.011) return scheduled;
  return ticks;
}

std::string file_text_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One user's sync as the page sends it, `sync_calendars` then `sync_contacts_cmd`, timed from the first's sending to
// the second's answer: its wall time, the program's CPU and the server's; none after a line on stderr.
struct UserSync {
  double calendars = 0, contacts = 0, program_cpu = 0, server_cpu = 0;
  double wall() const { return calendars + contacts; }
};
std::optional<UserSync> users_sync(testing::Sandbox& sandbox, const testing::Process& instance, long server_pid,
                                   const std::string& account) {
  const auto before = cpu_reading(instance.pid());
  const double server_before = process_cpu_seconds(server_pid);
  auto started = std::chrono::steady_clock::now();
  const auto calendars = testing::call(sandbox, "sync_calendars", {{"accountId", account}});
  const auto between = std::chrono::steady_clock::now();
  const auto contacts = testing::call(sandbox, "sync_contacts_cmd", {{"accountId", account}});
  const auto ended = std::chrono::steady_clock::now();
  if (calendars.code != 0 || contacts.code != 0) {
    std::fprintf(stderr, "user's sync: %s %s\n", calendars.value.dump().c_str(), contacts.value.dump().c_str());
    return std::nullopt;
  }
  UserSync out;
  out.calendars = std::chrono::duration<double>(between - started).count();
  out.contacts = std::chrono::duration<double>(ended - between).count();
  out.program_cpu = cpu_between(before, cpu_reading(instance.pid()));
  out.server_cpu = process_cpu_seconds(server_pid) - server_before;
  return out;
}

void print_sync(const char* what, double at, const UserSync& t) {
  std::printf("program: %s at %.1f s: sync_calendars %.2f s + sync_contacts_cmd %.2f s = %.2f s wall, the program's "
              "CPU %.3f s, the server's CPU %.3f s\n", what, at, t.calendars, t.contacts, t.wall(), t.program_cpu,
              t.server_cpu);
}

// How often the program's log says that a first-token request went out.
int first_token_requests_logged(const testing::Sandbox& sandbox) {
  const std::string log = file_text_of(sandbox.log_file().string());
  const std::string mark = "첫 토큰 — 계정 유휴, sync-collection 요청";
  int n = 0;
  for (auto at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) ++n;
  return n;
}

}  // namespace

int run_program_passes(const std::string& base_url, const std::string& tls_ca, int dav_port, int imap_port, int items,
                       long server_pid) {
  OwnDovecot dovecot("BRIMLET_BENCH_CALDAV_IMAP_PORT", imap_port);
  if (!dovecot.started) return 1;
  // The backend checks the password on this Dovecot (STARTTLS on its plain port) and presents the Dovecot's
  // certificate, as it does the mail peers' when they run, so that it trusts what it checks.
  ::setenv("BRIMLET_PEERS_DIR", dovecot.work.c_str(), 1);
  testing::FakeZeph fake(testing::FakeZephOptions{.imap = std::pair<std::string, int>("127.0.0.1", dovecot.plain_port)});
  ::unsetenv("BRIMLET_PEERS_DIR");
  testing::MailPeers peers;
  peers.imaps_port = dovecot.tls_port;
  peers.smtps_port = 1;  // the sign-in sends nothing
  auto options = testing::password_sign_in_sandbox(fake, peers, "bench-caldav-program", kProgramMachine);
  options.patience = 1800s;
  // The program as a user runs it: its first tokens wait for the account's two idle minutes.
  options.drop_env.push_back("BRIMLET_DAV_FIRST_TOKEN_IDLE_MS");
  const std::string roots = (std::filesystem::path(dovecot.work) / "roots.pem").string();
  std::ofstream(roots, std::ios::binary) << file_text_of(fake.ca_file()) << file_text_of(tls_ca) << file_text_of(dovecot.ca);
  options.env["SSL_CERT_FILE"] = roots;
  testing::Sandbox sandbox(options);
  auto instance = testing::start(sandbox, "instance");

  // The user's sign-in, as a new user makes it: the backend names the mail server and the DAV server.
  const ProgramJson server = {{"ServerAddress", "127.0.0.1"}, {"ServerPort", dav_port}};
  fake.set_appconfig(kProgramUser, ProgramJson::array({{{"appconfig_id", 7},
                                          {"AppServiceHosts", "127.0.0.1"},
                                          {"AppServicePort", dovecot.tls_port},
                                          {"AppCalDAVConfiguration", server},
                                          {"AppCardDAVConfiguration", server}}}));
  const auto signed_in = testing::call(sandbox, "login", {{"request", {{"email", kProgramUser}, {"password", kProgramPassword}}}});
  if (signed_in.code != 0) {
    // The program's own account of the refusal: the end of its log.
    const std::string log = file_text_of(sandbox.log_file().string());
    std::fprintf(stderr, "login: %s\n%s\n", signed_in.value.dump().c_str(),
                 log.substr(log.size() > 6000 ? log.size() - 6000 : 0).c_str());
    return 1;
  }
  const std::string account = signed_in.value.value("account_id", "");
  // The first pulls of both collections, as the user asks for them after the sign-in.
  const auto began = std::chrono::steady_clock::now();
  (void)testing::call(sandbox, "sync_calendars", {{"accountId", account}});
  (void)testing::call(sandbox, "sync_contacts_cmd", {{"accountId", account}});
  auto conn = testing::open_app_db(sandbox, 5000ms);
  const std::string all = std::to_string(items);
  const auto pulled = [&] {
    return testing::scalar(conn, "SELECT COUNT(*) FROM events WHERE deleted = 0") == all &&
           testing::scalar(conn, "SELECT COUNT(*) FROM raw_contacts WHERE deleted = 0") == all;
  };
  if (!testing::eventually(pulled, 1800s, 200ms)) {
    std::fprintf(stderr, "the sign-in's round did not settle: %s events, %s cards\n",
                 testing::scalar(conn, "SELECT COUNT(*) FROM events").c_str(),
                 testing::scalar(conn, "SELECT COUNT(*) FROM raw_contacts").c_str());
    return 1;
  }
  const auto sign_in_pulled = std::chrono::steady_clock::now();
  const auto since_pull = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - sign_in_pulled).count(); };
  std::printf("program: the sign-in's pulls stored %d events + %d cards after %.1f s (tokens taken so far: %s)\n",
              items, items, std::chrono::duration<double>(sign_in_pulled - began).count(),
              testing::scalar(conn, "SELECT (SELECT COUNT(*) FROM calendars WHERE dav_sync_token_ctag = ctag) + "
                                    "(SELECT COUNT(*) FROM address_books WHERE dav_sync_token_ctag = ctag)").c_str());
  // No round of the schedule comes in between.
  (void)testing::call(sandbox, "set_sync_interval", {{"accountId", account}, {"intervalSecs", 86400}});

  // In the first minute after the sign-in's pull: the user's sync over the unchanged account at 1 s, 10 s and 30 s,
  // each followed by 100 + 100 edits of another client (about ten seconds of PUTs on this server) and the user's
  // sync as soon as they are in.
  DavCurl curl(kProgramUser, kProgramPassword);
  curl_easy_setopt(curl.h, CURLOPT_CAINFO, tls_ca.c_str());
  const std::string calendar = base_url + "/" + kProgramUser + "/Default/", book = base_url + "/" + kProgramUser + "/cards/";
  double worst_edited = 0, worst_unchanged = 0;
  int turn = 10;
  for (const double at : {1.0, 10.0, 30.0}) {
    while (since_pull() < at) std::this_thread::sleep_for(20ms);
    const double unchanged_at = since_pull();
    const auto unchanged = users_sync(sandbox, *instance, server_pid, account);
    if (!unchanged) return 1;
    print_sync("sync over the unchanged account", unchanged_at, *unchanged);
    if (!edit_on_server(curl, calendar, book, ++turn)) return 1;
    const double sent_at = since_pull();
    const auto edited = users_sync(sandbox, *instance, server_pid, account);
    if (!edited) return 1;
    const std::string mark = "'% edit " + std::to_string(turn) + "'";
    const std::string stored = testing::scalar(conn, "SELECT (SELECT COUNT(*) FROM events WHERE summary LIKE " + mark +
                                                     ") || ' ' || (SELECT COUNT(*) FROM raw_contacts WHERE "
                                                     "display_name LIKE " + mark + ")");
    if (stored != "100 100") {
      std::fprintf(stderr, "the user's sync at %.1f s stored %s of the edits\n", sent_at, stored.c_str());
      return 1;
    }
    print_sync("sync after 100 + 100 edits", sent_at, *edited);
    worst_edited = std::max(worst_edited, edited->wall());
    worst_unchanged = std::max(worst_unchanged, unchanged->wall());
  }
  std::printf("program: the user's syncs in the first minute after the sign-in's pull, slowest: %.2f s after 100 + 100 "
              "edits, %.2f s unchanged (target %.0f s)\n", worst_edited, worst_unchanged, kSignInSyncTarget);
  std::printf("RESULT dav_sign_in_edited_sync_per_s ours=%.3f peer=%.3f ratio=%.3f unit=syncs/s\n", 1 / worst_edited,
              1 / kSignInSyncTarget, kSignInSyncTarget / worst_edited);
  std::printf("RESULT dav_sign_in_unchanged_sync_per_s ours=%.3f peer=%.3f ratio=%.3f unit=syncs/s\n",
              1 / worst_unchanged, 1 / kSignInSyncTarget, kSignInSyncTarget / worst_unchanged);

  // Left alone, the account's first tokens are asked for, one collection at a time: a user's sync sent as the first
  // request goes out waits on the server's history build.
  const auto left_alone = std::chrono::steady_clock::now();
  if (!testing::eventually([&] { return first_token_requests_logged(sandbox) >= 1; }, 600s, 50ms)) {
    std::fprintf(stderr, "no first-token request after the account was left alone\n");
    return 1;
  }
  const double asked_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - left_alone).count();
  const auto during_build = users_sync(sandbox, *instance, server_pid, account);
  if (!during_build) return 1;
  std::printf("program: the first first-token request went out %.1f s after the user's last sync\n", asked_after);
  print_sync("unchanged sync sent as a first token's request went out", since_pull(), *during_build);
  std::printf("RESULT dav_sync_during_first_token_per_s ours=%.3f peer=%.3f ratio=%.3f unit=syncs/s\n",
              1 / during_build->wall(), 1 / kSignInSyncTarget, kSignInSyncTarget / during_build->wall());
  const auto tokens = [&] {
    return testing::scalar(conn, "SELECT COUNT(*) FROM calendars WHERE is_sync = 1 AND dav_sync_token_ctag = ctag") == "1" &&
           testing::scalar(conn, "SELECT COUNT(*) FROM address_books WHERE dav_sync_token_ctag = ctag") == "1";
  };
  if (!testing::eventually(tokens, 1200s, 200ms)) {
    std::fprintf(stderr, "the first tokens were not taken\n");
    return 1;
  }
  std::printf("program: both first tokens taken %.1f s after the account was left alone\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - left_alone).count());

  std::vector<double> cpu;
  for (int turn = 0; turn < 3; ++turn) {
    const auto before = cpu_reading(instance->pid());
    const auto started = std::chrono::steady_clock::now();
    const auto calendars = testing::call(sandbox, "sync_calendars", {{"accountId", account}});
    const auto contacts = testing::call(sandbox, "sync_contacts_cmd", {{"accountId", account}});
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto after = cpu_reading(instance->pid());
    const double used = cpu_between(before, after);
    if (calendars.code != 0 || contacts.code != 0 || before.ticks < 0) {
      std::fprintf(stderr, "unchanged commands: %s %s\n", calendars.value.dump().c_str(), contacts.value.dump().c_str());
      return 1;
    }
    std::printf("program: unchanged sync_calendars + sync_contacts_cmd %.3f s wall, the program's CPU %.3f s (its "
                "clock ticks %.2f s)\n", wall, used, after.ticks - before.ticks);
    cpu.push_back(used);
  }
  std::sort(cpu.begin(), cpu.end());
  const double m = std::max(cpu[1], 0.001);
  std::printf("program's CPU in an unchanged pass through the commands (%d events + %d cards): %.3f s, median of 3 "
              "(target %.2f s)\n", items, items, m, kProgramCpuTarget);
  std::printf("RESULT dav_unchanged_commands_cpu_per_s ours=%.2f peer=%.2f ratio=%.3f unit=passes/cpu-s\n", 1 / m,
              1 / kProgramCpuTarget, kProgramCpuTarget / m);
  return 0;
}

}  // namespace brimlet::bench
