#pragma once
// The one background sender of crash reports: a bounded queue that a thread of its own drains, posting each
// envelope over the program's HTTP transport. A 429 (or a 503 with Retry-After) holds every post back for the
// time it names; envelopes that fall in that time are dropped, as the service asks. Nothing here blocks a caller
// but `flush`, which waits at most its bound.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace brimlet::crash_reporting {

struct PostOutcome {
  int status = 0;           // 0: no answer (refused, dropped, timed out) or never posted
  bool rate_limited = false;  // dropped unsent because the service's Retry-After had not passed
  // The service took it or refused it for good (a 4xx other than 429): either way it is not worth posting again.
  bool settled() const noexcept { return (status >= 200 && status < 300) || (status >= 400 && status < 500 && status != 429); }
};

using PostDone = std::function<void(const PostOutcome&)>;

struct SenderOptions {
  std::string url;          // the envelope address
  std::string auth_header;  // X-Sentry-Auth
  std::size_t capacity = 32;
  std::chrono::milliseconds post_timeout{5000};
  // Without a Retry-After a 429 holds posts back this long.
  std::chrono::seconds default_hold{60};
};

class Sender {
 public:
  explicit Sender(SenderOptions options);
  ~Sender();  // stops: what is still queued is dropped, a post under way cancelled
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // False when the queue is full or the sender stopped (the envelope is dropped; `done` is not called).
  bool enqueue(std::string envelope, PostDone done = {});
  // Waits until the queue is empty and no post is under way, or `bound` has passed; whether it emptied.
  bool flush(std::chrono::milliseconds bound);
  void stop();

 private:
  struct Item {
    std::string envelope;
    PostDone done;
  };
  struct Worker;
  void run();
  PostOutcome post(const std::string& envelope);

  SenderOptions options_;
  std::shared_ptr<void> transport_;  // platform::http::HttpTransport, kept out of this header
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Item> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::optional<std::chrono::steady_clock::time_point> hold_until_;
  void* current_io_ = nullptr;  // the io_context of the post under way, stopped on `stop`
  std::thread thread_;
};

// A Retry-After value: delta seconds, or an HTTP date (IMF-fixdate) as seconds from `now`; nullopt when unreadable.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value, std::chrono::system_clock::time_point now);

}  // namespace brimlet::crash_reporting
