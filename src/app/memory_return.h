#pragma once
// Memory the program freed goes back to the system. The C library keeps freed small blocks in its per-thread heaps
// for reuse and hands back only what lies at a heap's end, so after a burst of them (an IMAP server's flood of
// untagged lines, thousands of calls with large arguments) the freed room stayed resident: 269 MiB after a flood
// that peaked at 325 MiB. A background check asks the library to give its free pages back whenever the resident
// size passes the blocks in use by more than the program's own image takes.
#include <asio/any_io_executor.hpp>

#include <cstdint>

namespace brimlet::app {

struct MemoryFigures {
  std::uint64_t resident = 0;  // VmRSS
  std::uint64_t in_use = 0;    // the allocator's blocks in use, heap and mapped
};

// Resident bytes beyond those in use that the program's code, libraries and stacks account for; past them, free
// pages are held for nothing.
inline constexpr std::uint64_t kResidentSlack = std::uint64_t{64} << 20;

MemoryFigures memory_figures();
// Gives the free pages of every heap back; the figures after.
MemoryFigures return_free_memory();

// Checks every few seconds on `executor`, until its context stops.
void start_memory_return(const asio::any_io_executor& executor);

}  // namespace brimlet::app
