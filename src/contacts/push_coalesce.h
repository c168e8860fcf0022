#pragma once
// One Google contact push per account at a time: a request while the account's push runs asks for exactly one
// more run after it, however many requests arrive meanwhile.
#include <asio/awaitable.hpp>

#include <functional>
#include <string>

namespace brimlet::contacts::push_coalesce {

using Job = std::function<asio::awaitable<void>()>;

class PushCoalescer {
 public:
  static PushCoalescer& instance();
  // True when a new task was started for the account; false when the running one was asked to run again.
  bool request(const std::string& account_id, Job job);
  bool running(const std::string& account_id) const;

  struct State;

 private:
  PushCoalescer();
  State* state_;
};

}  // namespace brimlet::contacts::push_coalesce
