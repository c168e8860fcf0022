#include "platform/ipc_heavy_lane.h"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

namespace brimlet::platform::ipc {

void HeavyLane::enter(std::function<bool()> start) {
  {
    std::lock_guard lock(mutex_);
    if (running_ >= width_) {
      waiting_.push_back(std::move(start));
      return;
    }
    ++running_;
  }
  if (!start()) leave();
}

// The place of the job that ended passes to the next waiting one; a waiting job whose connection went passes it on.
void HeavyLane::leave() {
  for (;;) {
    std::function<bool()> next;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        --running_;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    if (next()) return;
  }
}

std::size_t text_size_up_to(const nlohmann::ordered_json& value, std::size_t cap) {
  // A few bytes for a number, a literal or a separator: the estimate is about strings, which make large answers.
  constexpr std::size_t kScalarBytes = 4;
  std::size_t size = 0;
  std::vector<const nlohmann::ordered_json*> todo{&value};
  while (!todo.empty() && size < cap) {
    const nlohmann::ordered_json* next = todo.back();
    todo.pop_back();
    if (next->is_string()) {
      size += next->get_ref<const std::string&>().size() + 2;
    } else if (next->is_binary()) {
      size += next->get_binary().size();
    } else if (next->is_object()) {
      size += 2;
      for (const auto& [key, member] : next->items()) {
        size += key.size() + 3;
        todo.push_back(&member);
      }
    } else if (next->is_array()) {
      size += 2;
      for (const auto& member : *next) {
        size += 1;
        todo.push_back(&member);
      }
    } else {
      size += kScalarBytes;
    }
  }
  return size < cap ? size : cap;
}

}  // namespace brimlet::platform::ipc
