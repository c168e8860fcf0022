#pragma once
// Which of a batch's just-saved messages are new mail worth a notice: unread, not sent by the user, at most a day
// old, and not a copy of a message the account held before the batch. The notices switch is asked first.
#include <asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "db/pool.h"
#include "mail/notification/arrivals.h"

namespace brimlet::mail::notification {

asio::awaitable<std::vector<NewMailInfo>> select_new_arrivals(db::pool::PoolHandle pool, std::string account_id,
                                                              std::string mailbox_id,
                                                              std::vector<ArrivalCandidate> candidates,
                                                              std::chrono::sys_seconds now);

// The account's label in notices: the main account's own name setting, else the display name, else the part of
// the address before '@'; empty when the account cannot be read.
asio::awaitable<std::string> load_account_name(db::pool::PoolHandle pool, std::string account_id);

}  // namespace brimlet::mail::notification
