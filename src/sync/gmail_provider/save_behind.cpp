#include "sync/gmail_provider/save_behind.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <iterator>

#include "rt/runtime.h"

namespace brimlet::sync::gmail_provider {
namespace {

asio::awaitable<SavedBatch> save_batch_beside(const GmailApiSyncProvider* provider, std::string account_id,
                                              const LabelMap* labels, std::vector<MetaToSave> batch) {
  // A task spawned from a thread of its own runtime starts on that thread at once, and the store's statements
  // never suspend: without this turn the whole save ran inside hand_over, and the reads stood still behind it.
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  SavedBatch done;
  std::vector<MetaToSave> saving;
  saving.reserve(batch.size());
  for (auto& one : batch) {
    // What the caller reads back afterwards: the id, the labels and the date; the rest goes to the store.
    gmail::GmailMessageMeta kept;
    kept.id = one.meta.id;
    kept.label_ids = one.meta.label_ids;
    kept.internal_date = one.meta.internal_date;
    done.inputs.push_back(MetaToSave{one.remote_id, std::move(kept)});
    saving.push_back(std::move(one));
  }
  done.outcomes = co_await save_metas(*provider, std::move(account_id), std::move(saving), *labels);
  co_return done;
}

}  // namespace

SaveBehindReads::SaveBehindReads(const GmailApiSyncProvider& provider, std::string account_id, const LabelMap& labels)
    : provider_(provider), account_id_(std::move(account_id)), labels_(labels) {}

SaveBehindReads::~SaveBehindReads() {
  // Only reached without finish() when the coroutine itself was torn down; the save's transaction rolls back.
  if (in_flight_ && !in_flight_->finished()) in_flight_->abort();
}

bool SaveBehindReads::saving() const { return in_flight_ && !in_flight_->finished(); }

asio::awaitable<std::optional<SavedBatch>> SaveBehindReads::finish() {
  if (!in_flight_) co_return std::nullopt;
  auto joined = co_await in_flight_->join();
  in_flight_.reset();
  std::vector<std::string> ids = std::move(in_flight_ids_);
  in_flight_ids_.clear();
  if (joined) co_return std::optional<SavedBatch>(std::move(*joined));
  // A save that ended without results: each of its messages failed.
  SavedBatch failed;
  const std::string reason = std::string("metadata save ended: ") + joined.error().what();
  for (auto& id : ids) {
    failed.inputs.push_back(MetaToSave{std::move(id), {}});
    failed.outcomes.push_back(std::unexpected(reason));
  }
  co_return std::optional<SavedBatch>(std::move(failed));
}

asio::awaitable<std::optional<SavedBatch>> SaveBehindReads::offer(std::vector<MetaToSave>& pending) {
  if (pending.size() < kSaveBatch) co_return std::nullopt;
  if (saving() && pending.size() < kSaveReadAhead) co_return std::nullopt;
  std::vector<MetaToSave> batch(std::make_move_iterator(pending.begin()),
                                std::make_move_iterator(pending.begin() + static_cast<std::ptrdiff_t>(kSaveBatch)));
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(kSaveBatch));
  auto previous = co_await hand_over(std::move(batch));
  co_return previous;
}

asio::awaitable<std::optional<SavedBatch>> SaveBehindReads::hand_over(std::vector<MetaToSave> batch) {
  auto previous = co_await finish();
  if (batch.empty()) co_return previous;
  // Beside the reads on the runtime's threads; without a process runtime, on the caller's executor.
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (rt::has_process_runtime()) executor = rt::process_executor();
  for (const auto& one : batch) in_flight_ids_.push_back(one.remote_id);
  auto save = save_batch_beside(&provider_, account_id_, &labels_, std::move(batch));
  in_flight_.emplace(rt::spawn(executor, std::move(save)));
  co_return previous;
}

}  // namespace brimlet::sync::gmail_provider
