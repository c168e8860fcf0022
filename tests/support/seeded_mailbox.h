#pragma once
// A deterministic mailbox written through the store's own save paths, shared by the list tests and the list
// benchmark: an IMAP account and a Gmail-like account (all mail, important, categories, a user label), threads of
// 2.7 messages on average, Korean subjects, missing and equal dates, copies of one message in several folders and
// in trash, junk, drafts and sent, flags, priorities and attachments.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "db/pool.h"

namespace brimlet::testing {

// One write transaction of the seeding, as it ended.
struct SeedBatch {
  std::size_t saved = 0;            // messages saved so far, this batch's included
  double seconds = 0;               // the batch's saves and commit
  std::int64_t pages_written = 0;   // pages the batch wrote to the write-ahead log
  std::int64_t pages_read = 0;      // page reads, from the cache or the file
};

struct SeedOptions {
  std::size_t messages = 3000;  // messages saved (copies into further folders come on top)
  std::uint64_t seed = 19;
  std::size_t batch = 500;      // messages of one account per write transaction
  std::function<void(const SeedBatch&)> on_batch;
};

struct SeededFolder {
  std::string id;
  std::string account_id;
  std::string type;  // empty for user folders and labels
};

struct SeededMailbox {
  std::string imap_account = "seed-imap";
  std::string gmail_account = "seed-gmail";
  std::vector<SeededFolder> folders;
  std::size_t messages = 0;

  std::vector<std::string> folder_ids() const;
  std::string folder_of(const std::string& account, const std::string& type) const;
};

// Writes into a migrated database; throws std::runtime_error when a save fails.
SeededMailbox seed_mailbox(db::pool::PoolHandle pool, const SeedOptions& options = {});

}  // namespace brimlet::testing
