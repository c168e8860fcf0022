#include "calendar/google_rsvp/answer_outcome.h"

#include "account/manager.h"
#include "gmail/calendar/map.h"

namespace brimlet::calendar::google_rsvp {

asio::awaitable<std::expected<std::string, error::IpcError>> account_email(db::pool::PoolHandle pool,
                                                                           std::string account_id) {
  auto account = co_await account::manager::get_account(std::move(pool), std::move(account_id));
  if (!account) co_return std::unexpected(std::move(account.error()));
  co_return account->email;
}

std::string response_status_of(caldav::ical::PartstatValue partstat) {
  using caldav::ical::PartstatValue;
  const char* word = partstat == PartstatValue::ACCEPTED   ? "ACCEPTED"
                     : partstat == PartstatValue::DECLINED ? "DECLINED"
                                                           : "TENTATIVE";
  return gmail::calendar::map::partstat_to_response_status(std::string(word)).value_or("tentative");
}

error::IpcError send_failed(const gmail::GmailError& error) {
  return error::IpcError::network_with_detail("error.calendar.rsvp_send_failed", error.display());
}

}  // namespace brimlet::calendar::google_rsvp
