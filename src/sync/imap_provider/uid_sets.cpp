/*
 * Turns lists of UIDs into the comma-separated text of a command, and cuts long lists into chunks.
 * The signed overload cleans its input and then hands it to the unsigned one.
 */
#include "sync/imap_provider/uid_sets.h"

#include <algorithm>
#include <cstdint>

namespace brimlet::sync::imap_provider::preview {

std::string uid_sequence_set(std::span<const std::uint32_t> uids) {
  std::string out;
  // An estimate of the length only; longer UIDs make the string grow.
  out.reserve(uids.size() * 7);
  for (auto uid : uids) {
    if (!out.empty()) out += ',';
    out += std::to_string(uid);
  }
  return out;
}

std::string uid_sequence_set(std::span<const std::int64_t> uids) {
  std::vector<std::uint32_t> kept;
  kept.reserve(uids.size());
  for (auto uid : uids) {
    // UIDs are 32-bit, so a larger value is dropped, not truncated into another message's UID: {7,
    // -1, 3, 7} gives "3,7".
    if (uid > 0 && uid <= static_cast<std::int64_t>(UINT32_MAX)) kept.push_back(static_cast<std::uint32_t>(uid));
  }
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return uid_sequence_set(std::span<const std::uint32_t>(kept));
}

std::vector<std::vector<std::uint32_t>> chunk_uids(std::span<const std::uint32_t> uids, std::size_t size) {
  std::vector<std::vector<std::uint32_t>> chunks;
  // Five UIDs with size 2 give chunks of 2, 2 and 1. size must be at least 1, because the loop
  // advances by it.
  for (std::size_t at = 0; at < uids.size(); at += size) {
    const auto end = std::min(uids.size(), at + size);
    chunks.emplace_back(uids.begin() + static_cast<std::ptrdiff_t>(at), uids.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return chunks;
}

}  // namespace brimlet::sync::imap_provider::preview
