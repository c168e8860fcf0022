// Fuzzes the readers of two DAV answers: the FREEBUSY lines of a free-busy-query answer and the propstats of a
// PROPPATCH answer. Whatever the bytes, every period kept ends strictly after it starts, and a PROPPATCH answer
// that is refused says why.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "caldav/client/propstat.h"
#include "caldav/ical/vfreebusy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& period : brimlet::caldav::ical::parse_vfreebusy(text)) {
    if (!(period.start < period.end) || period.type.empty()) std::abort();
  }
  (void)brimlet::caldav::ical::has_vfreebusy(text);
  if (auto refused = brimlet::caldav::client::proppatch_refusal(text); refused && refused->empty()) std::abort();
  return 0;
}
