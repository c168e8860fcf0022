#pragma once
// The unchanged pass through the program's commands, after the account case of bench_caldav_pull: a sandboxed
// instance of the program signs in as a new user does (`login` against the fake backend, mail on a Dovecot of the
// benchmark's own, calendars and contacts on the benchmark's Radicale, whose collections hold `items` events and
// cards), its sign-in round pulls both collections; at 1 s, 10 s and 30 s after that pull another client edits 100
// events and 100 cards and the user's `sync_calendars` then `sync_contacts_cmd` are timed, then the same over the
// unchanged account (wall time, the program's CPU and the server's); left alone, the account's first tokens are
// taken, and a user's sync sent as the first request goes out is timed; last, the unchanged commands are sent three
// times with the tokens: the program's CPU for each (from /proc, to the nanosecond where no thread ended meanwhile)
// and their median.
#include <string>

namespace brimlet::bench {

// 0 when every figure was taken; prints the RESULT line. `imap_port` is the Dovecot's plain port (it takes the next
// two as well).
int run_program_passes(const std::string& base_url, const std::string& tls_ca, int dav_port, int imap_port, int items,
                       long server_pid);

}  // namespace brimlet::bench
