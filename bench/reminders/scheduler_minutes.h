#pragma once
// The running scheduler over minutes of real time, its process's CPU read from /proc each minute: 10,000 daily series
// whose alarms ring through the next two hours (83 a minute, spread over its seconds) and 10,000 single events whose
// alarms lie 2 to 24 hours ahead, all pulled from a DAV server into the store before the scheduler starts. The alarms
// are at instants of their own in one fixture and 15 minutes before the occurrence in the other, each fixture in a
// process of its own, both at once. Every reminder rung is read back from the ledger with its lateness (when it was
// written against its alarm's instant).
#include <string>

namespace brimlet::bench {

enum class AlarmKind { absolute, relative };

// One fixture in this process: prints a line per minute and "MEDIAN <cpu s per minute> LATE_MAX <s> RUNG <n>".
int run_scheduler_fixture(AlarmKind kind, int minutes);

// Both fixtures as children of `self` (this program), beside each other; 0 when both meet their bounds.
int run_scheduler_minutes(const std::string& self, int minutes);

}  // namespace brimlet::bench
