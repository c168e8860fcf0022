#pragma once
// A resolver that answers from a script (per name, a list of answers served in turn, the last one repeated) and
// records every lookup, so that a test sees both what a check decided and whether it asked at all.
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/net/resolver.h"

namespace brimlet::testing {

class ScriptedResolver final : public platform::net::HostResolver {
 public:
  // Each answer is a list of address texts; an empty list makes that lookup fail.
  void script(std::string host, std::vector<std::vector<std::string>> answers) {
    std::lock_guard lock(mutex_);
    script_[std::move(host)] = std::move(answers);
  }

  asio::awaitable<platform::net::Resolved> resolve(std::string host, std::uint16_t port) const override {
    std::vector<std::string> texts;
    {
      std::lock_guard lock(mutex_);
      lookups_.emplace_back(host, port);
      auto it = script_.find(host);
      if (it != script_.end() && !it->second.empty()) {
        std::size_t& served = served_[host];
        texts = it->second[std::min(served, it->second.size() - 1)];
        ++served;
      }
    }
    if (texts.empty()) co_return std::unexpected(std::string("scripted lookup failure for ") + host);
    std::vector<platform::net::SocketAddress> out;
    for (const auto& text : texts) out.push_back({*platform::net::IpAddress::parse(text), port});
    co_return out;
  }

  std::vector<std::pair<std::string, std::uint16_t>> lookups() const {
    std::lock_guard lock(mutex_);
    return lookups_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::vector<std::string>>> script_;
  mutable std::map<std::string, std::size_t> served_;
  mutable std::vector<std::pair<std::string, std::uint16_t>> lookups_;
};

}  // namespace brimlet::testing
