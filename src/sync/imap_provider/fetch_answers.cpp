/*
 * Both functions walk FETCH responses in order, drop those that do not parse as fetch items, and
 * keep plain pairs keyed by UID.
 */
#include "sync/imap_provider/fetch_answers.h"

#include "mail/imap_client/fetch_items.h"

namespace brimlet::sync::imap_provider {

std::vector<std::pair<std::uint32_t, std::optional<std::string>>> dated_uids(
    std::span<const mail::imap_client::ImapResponse> responses) {
  std::vector<std::pair<std::uint32_t, std::optional<std::string>>> out;
  for (const auto& response : responses) {
    auto items = mail::imap_client::fetch_items(response);
    if (!items) continue;
    auto uid = items->uid();
    // IMAP UIDs start at 1, so a 0 can address no message and is dropped like a missing UID.
    if (!uid || *uid == 0) continue;
    std::optional<std::string> date;
    if (auto raw = items->internal_date()) date = mail::imap_client::internal_date_rfc3339(*raw);
    out.emplace_back(*uid, std::move(date));
  }
  return out;
}

std::vector<std::pair<std::uint32_t, std::uint64_t>> uid_sizes(
    std::span<const mail::imap_client::ImapResponse> responses) {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
  for (const auto& response : responses) {
    auto items = mail::imap_client::fetch_items(response);
    if (!items) continue;
    auto uid = items->uid();
    auto size = items->size();
    // A size of 0 counts as no answer, so a UID missing from the result means "size unknown".
    if (uid && *uid != 0 && size && *size != 0) out.emplace_back(*uid, *size);
  }
  return out;
}

}  // namespace brimlet::sync::imap_provider
