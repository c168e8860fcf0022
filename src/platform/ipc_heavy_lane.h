#pragma once
// The narrow lane of the IPC transport for work whose cost grows with a frame's size: reading a large request's
// JSON and writing a large answer's text. The runtime's threads are shared by every connection and every command;
// a hundred clients sending or asking for megabytes at once would otherwise keep them all busy with such work, and
// a small call (a page's greeting, a fresh connection's first frame) would wait in their queue behind it. Through
// the lane only a few of those jobs run at a time, in the order they came, and small frames never enter it.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace brimlet::platform::ipc {

// A frame from this size on goes through the lane.
inline constexpr std::size_t kHeavyFrameBytes = 256 * 1024;

class HeavyLane {
 public:
  explicit HeavyLane(std::size_t width) : width_(width) {}

  // `start` begins a job (posting it to where it runs) and answers false when nobody is left to do it (its
  // connection went); a job started calls leave() when it ends.
  void enter(std::function<bool()> start);
  void leave();

 private:
  const std::size_t width_;
  std::mutex mutex_;
  std::size_t running_ = 0;  // under `mutex_`
  std::deque<std::function<bool()>> waiting_;  // under `mutex_`
};

// The length of `value` as JSON text, judged without writing it, up to `cap`: a string or key counts its bytes
// (escapes aside), any other value a few. The walk ends once the count reaches `cap`, so it costs little even for
// a value of many thousand members.
std::size_t text_size_up_to(const nlohmann::ordered_json& value, std::size_t cap);

}  // namespace brimlet::platform::ipc
