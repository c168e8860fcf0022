#include "support/event_stream.h"

#include <chrono>

#include "platform/ipc_protocol.h"

namespace brimlet::testing {

namespace ipc = platform::ipc;

EventStream::EventStream(const std::filesystem::path& socket, OnLine on_line) : on_line_(std::move(on_line)) {
  auto connected = ipc::IpcClient::connect(socket, std::chrono::seconds(10));
  if (!connected) return;
  client_.emplace(std::move(*connected));
  // The subscription's answer comes within the limit; afterwards the limit only lets the reader look at stop_.
  client_->set_receive_limit(std::chrono::seconds(10));
  if (!client_->send(ipc::subscribe_frame(1))) return;
  const auto first = client_->read_line();
  const auto answer = first ? ipc::parse_answer(*first) : std::nullopt;
  if (!answer || !answer->ok) return;
  client_->set_receive_limit(std::chrono::milliseconds(100));
  reader_ = std::thread([this] {
    while (!stop_) {
      auto line = client_->read_line();
      if (line) {
        on_line_(*line);
        continue;
      }
      // The instance ended (a kill among them): nothing more comes on this connection.
      if (line.error() != ipc::IpcClient::kNoAnswerInTime) return;
    }
  });
}

EventStream::~EventStream() {
  stop_ = true;
  if (reader_.joinable()) reader_.join();
}

}  // namespace brimlet::testing
