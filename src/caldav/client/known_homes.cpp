#include "caldav/client/known_homes.h"

#include <map>
#include <mutex>

namespace brimlet::caldav::client {
namespace {

struct Known {
  std::mutex mutex;
  std::map<std::string, KnownHomes, std::less<>> by_key;
};
Known& known() {
  static auto* slot = new Known;
  return *slot;
}

// The pieces cannot run into each other: a NUL never appears in a URL or a user name.
std::string key_of(std::string_view kind, std::string_view base_url, std::string_view username) {
  std::string key(kind);
  key += '\0';
  key += base_url;
  key += '\0';
  key += username;
  return key;
}

}  // namespace

std::optional<KnownHomes> recall_homes(std::string_view kind, std::string_view base_url, std::string_view username,
                                       std::chrono::steady_clock::time_point now) {
  auto& k = known();
  std::lock_guard lock(k.mutex);
  const auto it = k.by_key.find(key_of(kind, base_url, username));
  if (it == k.by_key.end()) return std::nullopt;
  if (now - it->second.found >= kKnownHomesServe || now < it->second.found) {
    k.by_key.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void remember_homes(std::string_view kind, std::string_view base_url, std::string_view username, KnownHomes homes) {
  auto& k = known();
  std::lock_guard lock(k.mutex);
  k.by_key.insert_or_assign(key_of(kind, base_url, username), std::move(homes));
}

void forget_homes(std::string_view kind, std::string_view base_url, std::string_view username) {
  auto& k = known();
  std::lock_guard lock(k.mutex);
  k.by_key.erase(key_of(kind, base_url, username));
}

namespace testing {
void forget_all_homes() {
  auto& k = known();
  std::lock_guard lock(k.mutex);
  k.by_key.clear();
}
}  // namespace testing

}  // namespace brimlet::caldav::client
