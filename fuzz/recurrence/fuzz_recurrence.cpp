// Fuzzes the recurrence expander with the text the store hands it: whatever reads as a set is expanded over a
// window around its start, and the occurrences must come back ascending, inside the window and within the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "calendar/recurrence/expander.h"

using namespace brimlet::calendar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto set = recurrence::read_set(text, error);
  if (!set) return 0;
  constexpr std::size_t kLimit = 500;
  const tz::Instant start{set->start_wall.time_since_epoch()};
  const tz::Instant from = start - std::chrono::days{40}, to = start + std::chrono::days{800};
  const auto found = recurrence::between(*set, from, to, kLimit);
  if (found.items.size() > kLimit) std::abort();
  for (std::size_t i = 0; i < found.items.size(); ++i) {
    const auto at = found.items[i].instant;
    if (at < from || at > to) std::abort();
    if (i > 0 && !(found.items[i - 1].instant < at)) std::abort();
  }
  return 0;
}
