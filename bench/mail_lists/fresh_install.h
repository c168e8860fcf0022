#pragma once
// The searches and the folder list as a new user meets them: the program itself, started on an empty data folder
// (its start-up statistics taken on an empty store), given an IMAP account on a Dovecot of the benchmark's own, the
// first round run, then the whole INBOX synchronised (no restart in between); each command is timed over the
// program's socket, then again after the program has been restarted on the same data.
#include <cstddef>
#include <string>
#include <vector>

namespace brimlet::bench {

// One line per query and size to `lines`: ours = the fresh run, peer = the run after the restart.
void run_fresh_install(const std::vector<std::size_t>& sizes, std::vector<std::string>& lines);

}  // namespace brimlet::bench
