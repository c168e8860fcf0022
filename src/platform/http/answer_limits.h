#pragma once
// The most body bytes each kind of caller takes of one answer. A server (or anyone between it and us) can send an
// answer of any length; a reader that kept it whole would hold all of it in memory and then parse it. Each limit
// sits far above the largest answer of its kind a working server sends, and far below what would hurt.
#include <cstddef>

namespace brimlet::platform::http {

// Tokens, keys, sign-in and verification answers, address checks, quota records: a few hundred bytes each.
inline constexpr std::size_t kSmallAnswerLimit = 256 * 1024;
// App configurations, workspace configurations, the notice document: a few kilobytes per entry, a handful of
// entries per address.
inline constexpr std::size_t kConfigAnswerLimit = 4 * 1024 * 1024;
// Suite data over GraphQL: lists of records.
inline constexpr std::size_t kDataAnswerLimit = 32 * 1024 * 1024;

}  // namespace brimlet::platform::http
