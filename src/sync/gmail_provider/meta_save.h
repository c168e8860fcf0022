#pragma once
// Every Gmail message that comes in from its API metadata is saved here: dropped locally when no folder keeps it,
// else written through the store's Gmail save; a guarded save held back for a queued server operation enters the
// failure ledger so that a later run applies the server's labels.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>

#include "gmail/models.h"
#include "sync/gmail_provider/provider.h"

namespace brimlet::sync::gmail_provider {

enum class SaveOutcome { applied, held };

// `guard`: hold the save while a label or delete operation of the message waits in the queue (off only for the
// queue's own re-apply, which also replaces bridges in every server folder).
asio::awaitable<std::expected<SaveOutcome, std::string>> save_meta_with(const GmailApiSyncProvider& provider,
                                                                        std::string account_id, std::string remote_id,
                                                                        gmail::GmailMessageMeta meta,
                                                                        const LabelMap& labels, bool guard);
asio::awaitable<std::expected<SaveOutcome, std::string>> save_meta(const GmailApiSyncProvider& provider,
                                                                   std::string account_id, std::string remote_id,
                                                                   gmail::GmailMessageMeta meta, const LabelMap& labels);

// Totals and unread counts of the account's server folders, counted again.
asio::awaitable<std::expected<void, std::string>> refresh_folder_counts(const GmailApiSyncProvider& provider,
                                                                        std::string account_id);

}  // namespace brimlet::sync::gmail_provider

namespace brimlet::sync::gmail_provider {

struct MetaToSave {
  std::string remote_id;
  gmail::GmailMessageMeta meta;
};

// Many saves in one write transaction, each as save_meta does it (guarded), each in its own savepoint: one
// outcome per input, in order. A message no folder keeps is dropped locally on its own.
asio::awaitable<std::vector<std::expected<SaveOutcome, std::string>>> save_metas(const GmailApiSyncProvider& provider,
                                                                                 std::string account_id,
                                                                                 std::vector<MetaToSave> batch,
                                                                                 const LabelMap& labels);

}  // namespace brimlet::sync::gmail_provider
