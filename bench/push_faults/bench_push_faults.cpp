// bench_push_faults: the randomized push fault runs of tests/integration/push_faults over many seeds (500 unless
// BRIMLET_PUSH_FAULT_RUNS says otherwise, from BRIMLET_PUSH_FAULT_FIRST, 1 unless given; BRIMLET_PUSH_FAULT_SEED
// runs one), each a signed-in program under a schedule of edits, server faults, other clients' edits and kills,
// healed and checked: the widened schedule, or the first one with BRIMLET_PUSH_FAULT_SCHEDULE=first. Prints every failing seed with its violations, then the runs, edits, kills and violations,
// and the RESULT line: the share of runs that held every invariant (1 is the only good figure).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "integration/push_faults/fault_run.h"
#include "support/own_dovecot.h"
#include "support/peers.h"

namespace {

long from_environment(const char* name, long otherwise) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtol(value, nullptr, 10) : otherwise;
}

}  // namespace

int main() {
  using namespace brimlet;
  // The sign-in checks the password on an IMAP server: the test peers' when they run, else a Dovecot of its own.
  std::optional<bench::OwnDovecot> own;
  auto peers = testing::mail_peers();
  if (!peers) {
    own.emplace("BRIMLET_BENCH_PUSH_FAULTS_IMAP_PORT", BRIMLET_BENCH_IMAP_PORT);
    if (!own->started) return 1;
    // The fake backend presents the certificate of the peers' folder, so that one trusted file covers both.
    ::setenv("BRIMLET_PEERS_DIR", own->work.c_str(), 1);
    testing::MailPeers mine;
    mine.imap_host = "127.0.0.1";
    mine.imap_port = own->plain_port;
    mine.imaps_port = own->tls_port;
    mine.smtps_port = own->tls_port;  // no mail is sent; the sign-in only names a port
    mine.tls_ca = own->ca;
    peers = mine;
  }
  std::vector<std::uint64_t> seeds;
  const long first = from_environment("BRIMLET_PUSH_FAULT_FIRST", 1);
  const long runs = from_environment("BRIMLET_PUSH_FAULT_RUNS", 500);
  for (long i = 0; i < runs; ++i) seeds.push_back(static_cast<std::uint64_t>(first + i));
  seeds = testing::push_faults::seeds_from_environment(seeds);
  const int steps = static_cast<int>(from_environment("BRIMLET_PUSH_FAULT_STEPS", 24));
  const char* which = std::getenv("BRIMLET_PUSH_FAULT_SCHEDULE");
  const bool first_schedule = which != nullptr && std::string(which) == "first";

  long done = 0, edits = 0, kills = 0, violations = 0, sound = 0;
  for (const auto seed : seeds) {
    const auto schedule = first_schedule ? testing::push_faults::schedule_for(seed, steps)
                                         : testing::push_faults::widened_schedule_for(seed, steps);
    const auto r = testing::push_faults::run_schedule(*peers, seed, schedule);
    if (!r.setup_error.empty()) {
      std::printf("seed %llu: no run (%s)\n", static_cast<unsigned long long>(seed), r.setup_error.c_str());
      std::fflush(stdout);
      continue;
    }
    ++done;
    edits += r.edits;
    kills += r.kills;
    violations += static_cast<long>(r.violations.size());
    if (r.violations.empty()) {
      ++sound;
    } else {
      std::printf("seed %llu: %zu violations (BRIMLET_PUSH_FAULT_SEED=%llu replays it)\n%s",
                  static_cast<unsigned long long>(seed), r.violations.size(), static_cast<unsigned long long>(seed),
                  testing::push_faults::describe(schedule).c_str());
      for (const auto& v : r.violations) std::printf("  %s\n", v.c_str());
    }
    std::fflush(stdout);
  }
  std::printf("runs=%ld edits=%ld kills=%ld violations=%ld\n", done, edits, kills, violations);
  const double share = done > 0 ? static_cast<double>(sound) / static_cast<double>(done) : 0.0;
  std::printf("RESULT push_fault_runs_sound ours=%.4f peer=1 ratio=%.4f unit=share\n", share, share);
  return violations == 0 && done == static_cast<long>(seeds.size()) ? 0 : 1;
}
