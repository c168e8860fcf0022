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
#include <set>
#include <string>
#include <vector>

#include "account_passes.h"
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

}  // namespace

int run_program_passes(const std::string& tls_ca, int dav_port, int imap_port, int items) {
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
  // The first pulls of both collections, as the user asks for them after the sign-in, and their first tokens are
  // taken beside them.
  (void)testing::call(sandbox, "sync_calendars", {{"accountId", account}});
  (void)testing::call(sandbox, "sync_contacts_cmd", {{"accountId", account}});
  auto conn = testing::open_app_db(sandbox, 5000ms);
  const std::string all = std::to_string(items);
  const auto settled = [&] {
    return testing::scalar(conn, "SELECT COUNT(*) FROM events WHERE deleted = 0") == all &&
           testing::scalar(conn, "SELECT COUNT(*) FROM raw_contacts WHERE deleted = 0") == all &&
           testing::scalar(conn, "SELECT COUNT(*) FROM calendars WHERE is_sync = 1 AND dav_sync_token_ctag = ctag") == "1" &&
           testing::scalar(conn, "SELECT COUNT(*) FROM address_books WHERE dav_sync_token_ctag = ctag") == "1";
  };
  const auto began = std::chrono::steady_clock::now();
  if (!testing::eventually(settled, 1800s, 200ms)) {
    std::fprintf(stderr, "the sign-in's round did not settle: %s events, %s cards\n",
                 testing::scalar(conn, "SELECT COUNT(*) FROM events").c_str(),
                 testing::scalar(conn, "SELECT COUNT(*) FROM raw_contacts").c_str());
    return 1;
  }
  std::printf("program: first pulls and first tokens settled after %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  // No round of the schedule comes in between.
  (void)testing::call(sandbox, "set_sync_interval", {{"accountId", account}, {"intervalSecs", 86400}});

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
