#pragma once
// The store side of the preview sweep: which targets are still where the sweep found them, and the derived
// preview, invitation type and attachment mark written with compare-and-set statements, so that a value stored
// meanwhile by the body download or the regular synchronisation is never overwritten.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/pool.h"

namespace brimlet::mail::storage {

using SweepTargets = std::vector<std::pair<std::string, std::int64_t>>;  // (message id, UID)

// The targets whose bridge row in the folder still exists, in their order.
asio::awaitable<std::expected<SweepTargets, std::string>> retain_bridged_targets(db::pool::PoolHandle pool,
                                                                                std::string folder_id,
                                                                                SweepTargets targets);

enum class AttachmentMark { None, Has, Unknown };

struct DerivedMetadataUpdate {
  std::string message_id;
  std::string preview;  // possibly empty
  std::optional<std::string> invite_type;
  AttachmentMark attachments = AttachmentMark::Unknown;
};

struct DerivedSweepCounts {
  std::int64_t previews = 0;
  std::int64_t marked_empty = 0;
  std::int64_t invites = 0;
  std::int64_t attachments_changed = 0;
  std::int64_t probed = 0;
  bool operator==(const DerivedSweepCounts&) const = default;
};

// All updates in one transaction; any failure rolls all back.
asio::awaitable<std::expected<DerivedSweepCounts, std::string>> apply_derived_sweep(
    db::pool::PoolHandle pool, std::vector<DerivedMetadataUpdate> updates);

}  // namespace brimlet::mail::storage
