#pragma once
// New-mail notices after a history pass: the messages that reached the inbox during the span and were not on the
// device before, with their rows read for the notice service.
#include <asio/awaitable.hpp>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mail/notification/arrivals.h"
#include "rt/cancellation.h"
#include "sync/gmail_provider/provider.h"

namespace brimlet::sync::gmail_provider {

struct SavedGmailMeta {
  std::string remote_id;
  std::vector<std::string> label_ids;
  std::optional<std::string> internal_date;
};

// Added in the span, not stored before the pass, and labelled "INBOX" (exactly); in saved order.
std::vector<SavedGmailMeta> arrival_candidates(const std::vector<SavedGmailMeta>& saved,
                                               const std::set<std::string>& added,
                                               const std::set<std::string>& pre_existing);

struct ArrivalRow {
  std::string id, remote_id;
  std::optional<std::string> message_id, subject, from_addr, from_name, date, preview;
};

// The notice candidate of one saved message: unread and sent by its labels, its time from the internal date.
mail::notification::ArrivalCandidate gmail_arrival_candidate(const SavedGmailMeta& meta, const ArrivalRow& row);

// Never fails the pass: every problem is a log line and no notice.
asio::awaitable<void> publish_history_arrivals(const GmailApiSyncProvider& provider, std::string account_id,
                                               const LabelMap& labels, std::vector<SavedGmailMeta> candidates,
                                               rt::CancellationToken cancel);

}  // namespace brimlet::sync::gmail_provider
