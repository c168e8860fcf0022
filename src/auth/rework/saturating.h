#pragma once
// Differences of 64-bit times read from tokens and answers: values a server chose may be anywhere in the range,
// so a - b saturates at the limits instead of overflowing.
#include <cstdint>
#include <limits>

namespace brimlet::auth::rework {

inline std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace brimlet::auth::rework
