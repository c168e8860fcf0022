// Fuzzes the readers of share notifications with the same bytes: the collection's multistatus listing and one
// notification. Whatever the bytes, every href kept has text, and a refused document says why.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "caldav/share_reading.h"

namespace invitations = brimlet::caldav::invitations;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string failure;
  if (!invitations::read_notification(text, failure) && failure.empty()) std::abort();
  failure.clear();
  auto hrefs = invitations::read_multistatus_hrefs(text, failure);
  if (!hrefs) {
    if (failure.empty()) std::abort();
    return 0;
  }
  for (const auto& href : *hrefs) {
    if (href.empty()) std::abort();
  }
  return 0;
}
