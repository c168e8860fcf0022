#pragma once
// A page's cheapest call, asked again and again on a connection of its own while a test's heavy work runs: how long
// each answer took tells whether that work held up the program's command loop.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ipc_client.h"
#include "support/app_sandbox.h"

namespace brimlet::testing {

class GreetingSampler {
 public:
  explicit GreetingSampler(const Sandbox& sandbox, std::chrono::milliseconds pause = std::chrono::milliseconds(10))
      : sandbox_(sandbox), pause_(pause), thread_([this] { run(); }) {}
  ~GreetingSampler() { stop(); }
  GreetingSampler(const GreetingSampler&) = delete;
  GreetingSampler& operator=(const GreetingSampler&) = delete;

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Each answered greeting's milliseconds, in order.
  std::vector<long> samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  int unanswered() const { return unanswered_; }
  // The slowest answer; a greeting that got none counts as slower than any.
  long slowest_ms() const {
    const auto all = samples();
    const long slowest = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
    return unanswered_ > 0 ? std::max(slowest, 1'000'000L) : slowest;
  }

 private:
  // At least one greeting, even when the work ended before this thread first ran (a busy machine may start it
  // late): a sampler stopped at once would otherwise report nothing, as if the program had answered nothing.
  void run() {
    do {
      const auto began = std::chrono::steady_clock::now();
      bool answered = false;
      if (auto client = platform::ipc::IpcClient::connect(sandbox_.socket())) {
        client->set_receive_limit(std::chrono::seconds(5));
        const auto sent =
            client->send(nlohmann::json{{"id", 1}, {"cmd", "greet"}, {"args", {{"name", "x"}}}}.dump() + "\n");
        if (sent) {
          const auto line = client->read_line();
          answered = line && line->find("\"ok\"") != std::string::npos;
        }
      }
      const long ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
      if (answered) {
        std::lock_guard lock(mutex_);
        samples_.push_back(ms);
      } else {
        ++unanswered_;
      }
      if (!stopping_) std::this_thread::sleep_for(pause_);
    } while (!stopping_);
  }

  const Sandbox& sandbox_;
  const std::chrono::milliseconds pause_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> unanswered_{0};
  mutable std::mutex mutex_;
  std::vector<long> samples_;
  std::thread thread_;
};

}  // namespace brimlet::testing
