#pragma once
// The unchanged pass through the program's commands, after the account case of bench_caldav_pull: a sandboxed
// instance of the program signs in as a new user does (`login` against the fake backend, mail on a Dovecot of the
// benchmark's own, calendars and contacts on the benchmark's Radicale, whose collections hold `items` events and
// cards), its sign-in round pulls both collections and takes their first tokens, and `sync_calendars` then
// `sync_contacts_cmd` are sent three times over the unchanged account: the program's CPU for each (from /proc, to
// the nanosecond where no thread ended meanwhile) and their median.
#include <string>

namespace brimlet::bench {

// 0 when every figure was taken; prints the RESULT line. `imap_port` is the Dovecot's plain port (it takes the next
// two as well).
int run_program_passes(const std::string& tls_ca, int dav_port, int imap_port, int items);

}  // namespace brimlet::bench
