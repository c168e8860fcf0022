#pragma once
// The metadata of many messages read with at most three requests in flight: a bounded stream instead of thousands
// of simultaneous requests (one fan-out stays below the account's four GET permits). Items come in completion
// order; the stream never judges an outcome, the caller decides what each error means.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gmail/client.h"
#include "rt/notify.h"
#include "rt/task.h"

namespace brimlet::sync::gmail_provider {

inline constexpr std::size_t kMetadataInFlight = 3;

struct MetadataItem {
  std::string id;
  std::optional<std::string> companion;  // the listed thread id, where the caller has one
  std::expected<gmail::GmailMessageMeta, gmail::GmailError> outcome;
};

class MetadataStream {
 public:
  using Pair = std::pair<std::string, std::optional<std::string>>;
  MetadataStream(gmail::GmailClient client, std::vector<Pair> pairs, std::size_t in_flight = kMetadataInFlight);
  MetadataStream(const MetadataStream&) = delete;
  MetadataStream& operator=(const MetadataStream&) = delete;
  // Reads still in flight are aborted.
  ~MetadataStream();

  // The next finished item; none after the last one.
  asio::awaitable<std::optional<MetadataItem>> next();

 private:
  struct Finished {
    std::mutex mutex;
    std::deque<MetadataItem> items;
    rt::Notify ready;
  };
  void start_more(const asio::any_io_executor& executor);

  gmail::GmailClient client_;
  std::vector<Pair> pairs_;
  std::size_t next_pair_ = 0;
  std::size_t running_ = 0;
  std::size_t limit_;
  std::shared_ptr<Finished> finished_;
  std::vector<rt::TaskHandle<void>> tasks_;
};

}  // namespace brimlet::sync::gmail_provider
