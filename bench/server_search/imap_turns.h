#pragma once
// The IMAP half of the benchmark: the account's search over a Dovecot of its own, saving the hits the store lacks.
#include <cstddef>

namespace brimlet::bench::server_search {

// `folders` of `per_folder` messages, the 100 oldest of each a hit; prints its rounds and one RESULT line. Non-zero
// when the server could not start or a side went wrong.
int imap_search_turns(std::size_t folders, std::size_t per_folder);

}  // namespace brimlet::bench::server_search
