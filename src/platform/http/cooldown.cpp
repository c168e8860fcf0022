#include "platform/http/cooldown.h"
#include "platform/http/headers.h"

#include <algorithm>
#include <charconv>
#include <chrono>

namespace brimlet::platform::http {

std::string cooldown_path_key(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

std::uint64_t parse_retry_after(const Headers& headers) {
  constexpr std::uint64_t kDefault = 30;
  auto value = find_header(headers, "Retry-After");
  if (!value) return kDefault;
  std::string_view text = *value;
  if (!is_visible_ascii(text)) return kDefault;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefault;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefault;
  }
  std::uint64_t seconds = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size()) return kDefault;
  return std::clamp<std::uint64_t>(seconds, 1, 120);
}

std::optional<rt::Clock::duration> RateLimitCooldown::remaining(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto now = clock_.now();
  auto it = deadlines_.find(key);
  if (it == deadlines_.end()) return std::nullopt;
  if (it->second > now) return it->second - now;
  deadlines_.erase(it);
  return std::nullopt;
}

void RateLimitCooldown::set(const std::string& key, std::uint64_t seconds) {
  std::lock_guard lock(mutex_);
  const auto now = clock_.now();
  const auto deadline = now + std::chrono::seconds(seconds);
  std::erase_if(deadlines_, [now](const auto& entry) { return entry.second <= now; });
  auto [it, inserted] = deadlines_.try_emplace(key, deadline);
  if (!inserted) it->second = std::max(it->second, deadline);
}

std::size_t RateLimitCooldown::size() const {
  std::lock_guard lock(mutex_);
  return deadlines_.size();
}

}  // namespace brimlet::platform::http
