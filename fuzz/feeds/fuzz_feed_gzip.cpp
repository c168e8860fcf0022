// Fuzzes the feed body's gzip decoder with what a hostile server may send: whatever the bytes, the output never
// passes the bound by more than the one byte that proves it too large, and a decoded body is within the bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "subscription/gzip_inflate.h"

using namespace brimlet::subscription::gzip_guard;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A small bound, so that short inputs that expand reach it.
  constexpr std::size_t kLimit = 64 * 1024;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string out;
  const InflateOutcome outcome = inflate_gzip_members(bytes, kLimit, out);
  if (out.size() > kLimit + 1) std::abort();
  switch (outcome.kind) {
    case InflateOutcome::Kind::Done:
      if (out.size() > kLimit) std::abort();
      break;
    case InflateOutcome::Kind::TooLarge:
      if (outcome.produced != kLimit + 1 || out.size() != kLimit + 1) std::abort();
      break;
    case InflateOutcome::Kind::Decode:
      if (outcome.message.empty()) std::abort();
      break;
  }
  return 0;
}
