#pragma once
// Saves of a fan-out's metadata that run beside its reads: a batch is saved in a task of its own while the next
// reads go on, one batch at a time, so that neither the reads wait for the store nor the store for the reads.
// The results of a batch come back when the next one is handed over, or at the end.
// The reads keep going while a save runs: the reader hands over through offer(), which waits for the store only
// once a second batch's worth is waiting behind the save.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "rt/task.h"
#include "sync/gmail_provider/meta_save.h"
#include "sync/gmail_provider/window.h"

namespace brimlet::sync::gmail_provider {

struct SavedBatch {
  std::vector<MetaToSave> inputs;  // ids, labels and dates as handed over (the metadata itself moved out)
  std::vector<std::expected<SaveOutcome, std::string>> outcomes;
};

// How many reads may wait behind a running save before the reader waits for it: two batches, a few hundred
// kilobytes of metadata.
inline constexpr std::size_t kSaveReadAhead = 2 * kSaveBatch;

class SaveBehindReads {
 public:
  // The provider and the label map must outlive the saver; every path ends with finish().
  SaveBehindReads(const GmailApiSyncProvider& provider, std::string account_id, const LabelMap& labels);
  SaveBehindReads(const SaveBehindReads&) = delete;
  SaveBehindReads& operator=(const SaveBehindReads&) = delete;
  ~SaveBehindReads();

  // Waits for the batch in flight, starts this one, and gives back the finished batch's results.
  asio::awaitable<std::optional<SavedBatch>> hand_over(std::vector<MetaToSave> batch);
  // With at least a batch's worth pending: hands over its first batch (in the order read) when no save runs, or
  // when the reads ahead of the save reached kSaveReadAhead. Otherwise hands over nothing and returns at once.
  asio::awaitable<std::optional<SavedBatch>> offer(std::vector<MetaToSave>& pending);
  // Whether a batch handed over is still being saved.
  bool saving() const;
  // The batch in flight waited for.
  asio::awaitable<std::optional<SavedBatch>> finish();

 private:
  const GmailApiSyncProvider& provider_;
  std::string account_id_;
  const LabelMap& labels_;
  std::optional<rt::TaskHandle<SavedBatch>> in_flight_;
  std::vector<std::string> in_flight_ids_;
};

}  // namespace brimlet::sync::gmail_provider
