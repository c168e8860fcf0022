#pragma once
// The IPC transport of the running instance: a Unix-domain socket (0600) in the private runtime folder, speaking
// the frames of ipc_protocol.h. Connections of other users are refused (SO_PEERCRED) and closed; a frame longer
// than the cap closes its connection; a connection whose answers wait unread is not read until they are taken, and
// is dropped once its unread output passes a bound, so that it never holds up others or the main loop. The bytes
// held for all connections together are bounded too: past the bound the clients that read least are closed, and
// frames still being read hold at most half of it (the largest is closed past that).
// Large frames are read and written out a few at a time (ipc_heavy_lane.h), so that small calls never queue
// behind them on the runtime's threads.
// Connections, calls in flight per connection and the pace of accepting after a failure are bounded (see
// Options). Runs on the given io_context (the async runtime).
#include <sys/types.h>

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/app_handle.h"

namespace asio {
class io_context;
}

namespace brimlet::platform::ipc {

struct CallRequest;
struct LoadRequest;

// The one-shot answer channel of a call. Copies share one state: the first answer is sent, later ones are
// ignored, and a call whose last copy is dropped unanswered is answered with a text error.
class IpcReply {
 public:
  // The value is written out as text on the connection's own strand, not on the caller's thread: a command loop
  // that answers a large value is not held up by writing it, and an answer nobody will read is never written.
  void ok(nlohmann::ordered_json value) const;
  void err(nlohmann::ordered_json error) const;
  bool answered() const;
  // The caller's connection is closed: nobody will read the answer, so work done only for it may stop. Cheap
  // enough to ask often (a weak pointer and an atomic flag).
  bool caller_gone() const;

  struct State;
  explicit IpcReply(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

class IpcServer {
 public:
  struct Handlers {
    // A call; runs on a runtime thread and must not block (it hands the call on).
    std::function<void(CallRequest call, IpcReply reply)> on_call;
    // A second launch handing over its arguments (argv[0] first) and working folder.
    std::function<void(std::vector<std::string> args, std::string cwd)> on_launch;
    // A load of a custom-scheme URL; must not block (it hands the load on).
    std::function<void(LoadRequest load, IpcReply reply)> on_load;
  };
  struct Options {
    std::size_t max_frame_bytes;
    std::size_t max_pending_output_bytes;
    // What all connections hold together: frames being read, requests read whose answers are not yet written, and
    // answers waiting to be sent. A connection reads its next frame only while the total is below it; at the bound,
    // and whenever an answer would take the total past it, the connections whose answers have waited longest are
    // closed (when no answer waits, the largest frame being read). Frames still being read may take half of it:
    // past that the largest of them is closed, so that clients stopping halfway through large frames leave the
    // rest for everyone else's calls. A connection waiting for room still sees its client hang up.
    std::size_t max_held_bytes;
    uid_t allowed_uid;  // the only user whose connections are served
    // Connections served at once; a caller beyond it gets one error answer and is closed, so that idle
    // connections cannot take every file descriptor of the process.
    std::size_t max_connections;
    // Requests of one connection whose answers are not yet written out. At the bound the connection is not read
    // until answers drain: a client that pipelines calls without reading waits instead of filling memory.
    std::size_t max_calls_in_flight;
    // Pause after a failed accept (out of descriptors, out of memory), doubled on each further failure.
    std::chrono::milliseconds accept_retry_min;
    std::chrono::milliseconds accept_retry_max;
    static Options defaults();
  };

  // Binds the socket (replacing a stale socket file left by an earlier run) and starts accepting.
  static std::expected<std::unique_ptr<IpcServer>, std::string> listen(asio::io_context& io,
                                                                       const std::filesystem::path& socket_path,
                                                                       Handlers handlers, Options options);
  static std::expected<std::unique_ptr<IpcServer>, std::string> listen(asio::io_context& io,
                                                                       const std::filesystem::path& socket_path,
                                                                       Handlers handlers);
  ~IpcServer();
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;

  // Pushes an event to every subscribed connection.
  void publish(const EventDelivery& delivery);

  // Stops accepting, closes every connection and removes the socket file. Idempotent. An answer not yet written
  // out is dropped with its connection: wait_for_answers first.
  void close();

  // Waits until every answer handed to the transport so far is written out in full or its connection is gone, or
  // the deadline passes (a client that stops reading must not hold the caller); true when none is left. Any thread
  // but the runtime's own, which writes them.
  bool wait_for_answers(std::chrono::steady_clock::time_point deadline) const;
  std::size_t unwritten_answers() const;

  std::size_t connection_count() const;
  // The bytes held for all connections together (see Options::max_held_bytes).
  std::size_t held_bytes() const;

  struct Core;

 private:
  explicit IpcServer(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace brimlet::platform::ipc
