#include "mail/send_as/gmail_listing.h"

#include <mutex>

namespace brimlet::mail::send_as::gmail_listing {
namespace {

struct ListingSlot {
  std::mutex mutex;
  Listing listing;
};
ListingSlot& listing_slot() {
  static auto* slot = new ListingSlot();
  return *slot;
}

}  // namespace

void install(Listing listing) {
  std::lock_guard lock(listing_slot().mutex);
  listing_slot().listing = std::move(listing);
}

asio::awaitable<std::expected<std::vector<GmailSendAsEntry>, gmail::GmailError>> list_send_as_with_retry(
    db::pool::PoolHandle pool, std::string account_id) {
  Listing listing;
  {
    std::lock_guard lock(listing_slot().mutex);
    listing = listing_slot().listing;
  }
  if (!listing) {
    co_return std::unexpected(gmail::GmailError::of(gmail::GmailError::Kind::service_disabled,
                                                    "send-as listing: the Gmail client's listing is not available"));
  }
  auto entries = co_await listing(std::move(pool), std::move(account_id));
  co_return entries;
}

}  // namespace brimlet::mail::send_as::gmail_listing
