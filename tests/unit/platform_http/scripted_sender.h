#pragma once
// A stand-in for the network under the backend client: it records every request it is handed and answers from a
// script (status, headers, body, or a transport failure), optionally waiting for the test to release it.
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "platform/http/retry.h"
#include "platform/http/transport.h"

namespace brimlet::platform::http::testing {

struct Canned {
  int status = 200;
  Headers headers{};
  std::string body{};
};
using Answer = std::variant<Canned, TransportError>;

class ScriptedSender {
 public:
  // Answers in order; once they are used up, `fallback` answers every request.
  explicit ScriptedSender(std::vector<Answer> answers = {}, Answer fallback = Canned{})
      : answers_(answers.begin(), answers.end()), fallback_(std::move(fallback)) {}

  // Starts again with these answers: no request recorded, no decide function.
  void script(std::vector<Answer> answers, Answer fallback = Canned{}) {
    std::lock_guard lock(mutex_);
    answers_.assign(answers.begin(), answers.end());
    fallback_ = std::move(fallback);
    requests_.clear();
    decide = nullptr;
  }

  // Decides per request (used instead of the script when set).
  std::function<Answer(const Request&)> decide;

  Sender sender() {
    return [this](Request request) { return respond(std::move(request)); };
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

 private:
  asio::awaitable<std::expected<Response, TransportError>> respond(Request request) {
    Answer answer = next(request);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    if (auto* failure = std::get_if<TransportError>(&answer)) co_return std::unexpected(*failure);
    auto& canned = std::get<Canned>(answer);
    co_return Response::canned(canned.status, canned.headers, canned.body);
  }

  Answer next(const Request& request) {
    if (decide) return decide(request);
    std::lock_guard lock(mutex_);
    if (answers_.empty()) return fallback_;
    Answer answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }

  mutable std::mutex mutex_;
  std::deque<Answer> answers_;
  Answer fallback_;
  std::vector<Request> requests_;
};

}  // namespace brimlet::platform::http::testing
