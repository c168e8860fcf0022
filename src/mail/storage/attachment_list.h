#pragma once
// A message's attachments as records, in the numeric order of their MIME part ids.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <vector>

#include "db/pool.h"
#include "mail/storage/records.h"

namespace brimlet::mail::storage {

// A part id that is not a number sorts by its leading digits (none: 0), a missing one first; equal keys by
// attachment id. The stored content is not read.
asio::awaitable<std::expected<std::vector<Attachment>, std::string>> list_attachments(db::pool::PoolHandle pool,
                                                                                      std::string message_id);

}  // namespace brimlet::mail::storage
