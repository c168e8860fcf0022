#include "account/ids.h"

#include <uuid/uuid.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>

namespace brimlet::account {

std::string new_uuid_v4() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

namespace {

// The last id's time and counter, so that ids drawn in one millisecond, or after the clock stepped back, still
// increase: the counter runs on and, when its 12 bits are used up, the time is moved on by one.
struct OrderedIdState {
  std::mutex mutex;
  std::uint64_t last_ms = 0;
  std::uint16_t counter = 0;
  std::mt19937_64 random{std::random_device{}()};
};

OrderedIdState& ordered_id_state() {
  static OrderedIdState state;
  return state;
}

}  // namespace

std::string new_ordered_id() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto now_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  std::uint64_t ms = 0;
  std::uint16_t counter = 0;
  std::uint64_t tail = 0;
  {
    auto& state = ordered_id_state();
    std::lock_guard lock(state.mutex);
    if (now_ms > state.last_ms) {
      state.last_ms = now_ms;
      // A fresh millisecond starts low in the counter's range, leaving room to count up.
      state.counter = static_cast<std::uint16_t>(state.random() & 0x1FF);
    } else if (++state.counter > 0xFFF) {
      ++state.last_ms;
      state.counter = 0;
    }
    ms = state.last_ms;
    counter = state.counter;
    tail = state.random();
  }
  uuid_t id;
  for (int i = 0; i < 6; ++i) id[i] = static_cast<unsigned char>(ms >> (8 * (5 - i)));
  id[6] = static_cast<unsigned char>(0x70 | (counter >> 8));
  id[7] = static_cast<unsigned char>(counter & 0xFF);
  for (int i = 0; i < 8; ++i) id[8 + i] = static_cast<unsigned char>(tail >> (8 * (7 - i)));
  id[8] = static_cast<unsigned char>(0x80 | (id[8] & 0x3F));
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace brimlet::account
