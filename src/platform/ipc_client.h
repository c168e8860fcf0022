#pragma once
// A blocking client of the instance's socket, for the thin command-line clients and the single-instance hand-over.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::platform::ipc {

enum class ConnectFailure { no_instance, other };

struct ConnectError {
  ConnectFailure kind;
  std::string message;
};

class IpcClient {
 public:
  // No socket file, or nobody listening on it, counts as "no instance". With `send_limit`, neither the connect
  // (an instance whose queue of waiting connections is full) nor a send waits longer than it.
  static std::expected<IpcClient, ConnectError> connect(const std::filesystem::path& socket_path,
                                                        std::optional<std::chrono::milliseconds> send_limit = {});

  IpcClient(IpcClient&& other) noexcept;
  IpcClient& operator=(IpcClient&& other) noexcept;
  ~IpcClient();

  // A read that waits longer than `limit` for the next bytes fails with kNoAnswerInTime instead of blocking on
  // (default: no limit).
  void set_receive_limit(std::chrono::milliseconds limit);
  static constexpr std::string_view kNoAnswerInTime = "no answer within the receive limit";

  std::expected<void, std::string> send(std::string_view frame);
  // The next line without its newline; an error at end of stream or past the frame cap.
  std::expected<std::string, std::string> read_line();

  // After a failed send or read: the other end closed or reset the connection (as the kernel does with the
  // connections a killed instance had not yet taken), not a time-out or an oversized answer.
  bool ended_by_peer() const noexcept { return ended_by_peer_; }

 private:
  explicit IpcClient(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::string buffer_;
  bool ended_by_peer_ = false;
};

}  // namespace brimlet::platform::ipc
