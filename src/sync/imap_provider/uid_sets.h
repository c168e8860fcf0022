#pragma once
// UID sets as commands carry them: every UID written out, joined by commas, never compacted into ranges. A range
// "a:b" would also name UIDs the caller did not ask for that arrived in between.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace brimlet::sync::imap_provider::preview {

// The UIDs in the caller's order.
std::string uid_sequence_set(std::span<const std::uint32_t> uids);
// Rows' UIDs: those above 0, ascending, without duplicates ("" when none).
std::string uid_sequence_set(std::span<const std::int64_t> uids);

// The UIDs in consecutive chunks of at most `size`, in the given order.
std::vector<std::vector<std::uint32_t>> chunk_uids(std::span<const std::uint32_t> uids, std::size_t size);

}  // namespace brimlet::sync::imap_provider::preview
