#include "caldav/first_tokens.h"

#include <map>
#include <mutex>
#include <utility>

namespace brimlet::caldav::first_tokens {
namespace {

enum class State { running, tokenless };
using Key = std::pair<int, std::string>;

std::mutex steps_mutex;
std::map<Key, State>& steps() {
  static std::map<Key, State> table;
  return table;
}
Key key_of(const sync_tokens::Collection& c) { return {static_cast<int>(c.store), c.id}; }

}  // namespace

bool claim(const sync_tokens::Collection& collection) {
  std::lock_guard lock(steps_mutex);
  return steps().try_emplace(key_of(collection), State::running).second;
}

void release(const sync_tokens::Collection& collection, bool tokenless) {
  std::lock_guard lock(steps_mutex);
  if (tokenless)
    steps()[key_of(collection)] = State::tokenless;
  else
    steps().erase(key_of(collection));
}

bool running(const sync_tokens::Collection& collection) {
  std::lock_guard lock(steps_mutex);
  const auto found = steps().find(key_of(collection));
  return found != steps().end() && found->second == State::running;
}

bool available(const sync_tokens::Collection& collection) {
  std::lock_guard lock(steps_mutex);
  return !steps().contains(key_of(collection));
}

asio::awaitable<void> run_claimed(sync_tokens::Collection collection, asio::awaitable<bool> step) {
  bool tokenless = false;
  try {
    tokenless = co_await std::move(step);
  } catch (...) {
    release(collection, false);
    throw;
  }
  release(collection, tokenless);
}

}  // namespace brimlet::caldav::first_tokens
