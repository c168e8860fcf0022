#pragma once
// The instance's events read in the test's own process, each line handed on the moment it arrives. A `brimlet
// events` client writes them to a file the test can only poll, which tells when an event was seen up to a poll
// later than it was sent; a test that compares an event's moment with what a server did meanwhile needs it close.
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/ipc_client.h"

namespace brimlet::testing {

class EventStream {
 public:
  // Called on the reader's thread, once per event line, in the order the instance wrote them.
  using OnLine = std::function<void(const std::string& line)>;

  // Connects and subscribes; subscribed() says whether the instance took the subscription.
  EventStream(const std::filesystem::path& socket, OnLine on_line);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  bool subscribed() const { return reader_.joinable(); }

 private:
  std::optional<platform::ipc::IpcClient> client_;
  OnLine on_line_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

}  // namespace brimlet::testing
