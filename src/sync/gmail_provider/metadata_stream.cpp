/*
 * Reads message metadata through a few background tasks and hands the results to one consumer.
 * start_more fills the free places, each task puts its item into the shared Finished queue, and
 * next takes items out and refills. The mutex guards just that queue; the counters are unguarded,
 * so calls to next must not overlap.
 */
#include "sync/gmail_provider/metadata_stream.h"

#include <asio/this_coro.hpp>

#include <exception>

namespace brimlet::sync::gmail_provider {
namespace {

// Takes everything by value, because the task may still be running after the stream is gone.
asio::awaitable<void> read_one_metadata(gmail::GmailClient client, MetadataStream::Pair pair,
                                        std::function<void(MetadataItem)> deliver) {
  std::expected<gmail::GmailMessageMeta, gmail::GmailError> outcome =
      std::unexpected(gmail::GmailError::local("metadata read ended"));
  try {
    outcome = co_await client.get_message_metadata(pair.first);
  } catch (const std::exception& e) {
    // An abort of the stream lands here too; nobody waits for that item any more.
    outcome = std::unexpected(gmail::GmailError::local(e.what()));
  }
  deliver(MetadataItem{std::move(pair.first), std::move(pair.second), std::move(outcome)});
}

}  // namespace

MetadataStream::MetadataStream(gmail::GmailClient client, std::vector<Pair> pairs, std::size_t in_flight)
    : client_(std::move(client)),
      pairs_(std::move(pairs)),
      limit_(in_flight == 0 ? 1 : in_flight),
      finished_(std::make_shared<Finished>()) {}

MetadataStream::~MetadataStream() {
  for (auto& task : tasks_)
    if (!task.finished()) task.abort();
}

void MetadataStream::start_more(const asio::any_io_executor& executor) {
  while (running_ < limit_ && next_pair_ < pairs_.size()) {
    // Captures the shared queue and not the stream, so a late item still has somewhere to go after
    // the destructor has run.
    auto deliver = [finished = finished_](MetadataItem item) {
      {
        std::lock_guard lock(finished->mutex);
        finished->items.push_back(std::move(item));
      }
      finished->ready.notify_one();
    };
    auto read = read_one_metadata(client_, std::move(pairs_[next_pair_++]), std::move(deliver));
    tasks_.push_back(rt::spawn(executor, std::move(read)));
    ++running_;
  }
  // Finished handles are dropped as the stream goes, so a long window keeps only the few in flight.
  std::erase_if(tasks_, [](const rt::TaskHandle<void>& task) { return task.finished(); });
}

asio::awaitable<std::optional<MetadataItem>> MetadataStream::next() {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  start_more(executor);
  for (;;) {
    std::optional<MetadataItem> item;
    {
      std::lock_guard lock(finished_->mutex);
      if (!finished_->items.empty()) {
        item.emplace(std::move(finished_->items.front()));
        finished_->items.pop_front();
      }
    }
    if (item) {
      // A place is freed when the item is handed out, not when its read ends. With a limit of 3
      // and three items waiting, no new read starts until the consumer takes one.
      --running_;
      start_more(executor);
      co_return item;
    }
    if (running_ == 0) co_return std::nullopt;
    // The lock's scope has ended before this wait; holding it would block the tasks that deliver.
    co_await finished_->ready.notified();
  }
}

}  // namespace brimlet::sync::gmail_provider
