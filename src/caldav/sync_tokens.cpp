#include "caldav/sync_tokens.h"

#include <map>
#include <mutex>

namespace brimlet::caldav::sync_tokens {
namespace {

struct Entry {
  std::string ctag, token;
};

std::mutex& lock() {
  static std::mutex m;
  return m;
}
std::map<std::string, Entry>& entries() {
  static std::map<std::string, Entry> m;
  return m;
}

}  // namespace

std::optional<std::string> recall(const std::string& key, const std::optional<std::string>& stored_ctag) {
  if (!stored_ctag) return std::nullopt;
  std::lock_guard guard(lock());
  const auto it = entries().find(key);
  if (it == entries().end() || it->second.ctag != *stored_ctag) return std::nullopt;
  return it->second.token;
}

void remember(const std::string& key, const std::optional<std::string>& ctag, const std::optional<std::string>& token) {
  std::lock_guard guard(lock());
  if (!ctag || !token) {
    entries().erase(key);
    return;
  }
  entries().insert_or_assign(key, Entry{*ctag, *token});
}

void forget(const std::string& key) {
  std::lock_guard guard(lock());
  entries().erase(key);
}

}  // namespace brimlet::caldav::sync_tokens
