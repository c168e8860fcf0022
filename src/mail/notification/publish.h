#pragma once
// Posts at most one notice for the selected new mail: one message, a list summary of up to five, or a count. A
// process-wide memory of (account, key) pairs keeps a message offered by two paths, or twice, to one notice.
#include <optional>
#include <string>
#include <vector>

#include "mail/notification/arrivals.h"
#include "platform/app_handle.h"
#include "rt/cancellation.h"

namespace brimlet::mail::notification {

inline constexpr std::size_t kNotifiedCapacity = 50'000;

void publish_new_arrivals(const platform::AppHandle& app, const std::string& account_id,
                          std::vector<NewMailInfo> infos, const rt::CancellationToken& cancel);

// The application the synchronisation paths without a handle of their own post through; none until setup
// installs it (then no notices are posted).
void install_notice_app(const platform::AppHandle& app);
std::optional<platform::AppHandle> notice_app();

// Tests: how many keys the memory holds.
std::size_t notified_key_count();

}  // namespace brimlet::mail::notification
