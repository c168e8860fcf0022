#pragma once
// The most body bytes the Gmail client takes of one answer; a longer one fails before the rest is read.
#include <cstddef>

namespace brimlet::gmail {

// Records: metadata, id pages of up to 500 ids, history pages, labels, drafts, profiles.
inline constexpr std::size_t kRecordAnswerLimit = 16 * 1024 * 1024;
// A raw message: Gmail takes messages up to 50 MB, which base64url makes two thirds longer again.
inline constexpr std::size_t kRawAnswerLimit = 96 * 1024 * 1024;
// The body of a refusal: only read for its reasons and shown in messages.
inline constexpr std::size_t kRefusalAnswerLimit = 256 * 1024;

}  // namespace brimlet::gmail
