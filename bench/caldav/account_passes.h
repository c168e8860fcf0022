#pragma once
// The account-level case of bench_caldav_pull: 10,000 events and 10,000 cards on the benchmark's Radicale, brought
// in by the program's own passes (the calendar pass and the CardDAV pass of one account, the way the sync round
// runs them): the first sync, the second pass (the versions the first stored match), a pass over the unchanged
// account, and the pass after 100 server edits of each.
#include <string>

namespace brimlet::bench {

// 0 when every figure was taken and the store equals the server; prints the RESULT lines, and for each pass where
// its time went: this process's CPU and the server's (`server_pid`, its CPU read from /proc).
int run_account_passes(const std::string& base_url, const std::string& tls_ca, int port, long server_pid);

}  // namespace brimlet::bench
