#pragma once
// One run of a schedule against the running program: signed in through the fake backend, whose DAV side holds two
// calendars and an address book, the schedule's edits sent over the program's socket as the page sends them, the
// server's faults scripted on the fake, kills sent as SIGKILL; then healing (faults off, the user's syncs until
// nothing changes) and the invariants read from the server's copies, its record of writes and the program's rows.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/push_faults/fault_invariants.h"
#include "integration/push_faults/fault_schedule.h"
#include "support/peers.h"

namespace brimlet::testing::push_faults {

struct RunResult {
  int edits = 0;  // edits the program answered OK
  int kills = 0;
  std::vector<std::string> violations;
  std::string trace;  // what was done, step by step, with the program's answers
  std::string setup_error;  // the run never got to its schedule
  BroughtBack brought_back;
  // What the server saw, for a case that must show it reached what it is about.
  std::vector<DavRequest> requests;
  nlohmann::json history;
  std::vector<Telling> told;
  std::vector<Row> rows;  // the program's rows once healed
};

RunResult run_schedule(const MailPeers& peers, std::uint64_t seed, const std::vector<Step>& steps);

// The replay switch: BRIMLET_PUSH_FAULT_SEED=<n> runs that seed alone.
std::vector<std::uint64_t> seeds_from_environment(const std::vector<std::uint64_t>& otherwise);

}  // namespace brimlet::testing::push_faults
