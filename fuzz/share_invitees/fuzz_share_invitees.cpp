// Fuzzes the reader of a shared collection's invitees. Whatever the bytes, every invitee has an address, the
// owner's record (and only it) says it owns the collection and may edit it, and a refused document says why.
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
  auto listed = invitations::read_invitees(text, failure);
  if (!listed) {
    if (failure.empty()) std::abort();
    return 0;
  }
  for (const auto& invitee : *listed) {
    if (invitee.email.empty()) std::abort();
    if (invitee.is_owner != (invitee.status == invitations::InviteeStatus::Owner)) std::abort();
    if (invitee.is_owner && !invitee.can_edit) std::abort();
  }
  return 0;
}
