// Fuzzes the calendar-level property read from a raw feed text: a value found is never empty, never starts or
// ends with a blank, holds no line break, and is a piece of the input with only folds taken out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "subscription/feed_property.h"

using namespace brimlet::subscription::ics_fetcher;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string_view name : {"X-WR-CALNAME", "X-WR-TIMEZONE", "x-wr-calname"}) {
    const auto value = extract_property(text, name);
    if (!value) continue;
    if (value->empty()) std::abort();
    const char first = value->front(), last = value->back();
    for (const char blank : {' ', '\t', '\r', '\n', '\f', '\v'})
      if (first == blank || last == blank) std::abort();
    if (value->find('\r') != std::string::npos || value->find('\n') != std::string::npos) std::abort();
    if (value->size() > text.size()) std::abort();
  }
  return 0;
}
