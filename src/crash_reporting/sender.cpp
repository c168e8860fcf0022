#include "crash_reporting/sender.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <cctype>
#include <ctime>

#include "logging/log.h"
#include "platform/http/transport.h"

namespace brimlet::crash_reporting {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::crash_reporting";

namespace http = platform::http;

struct Answer {
  int status = 0;
  std::optional<std::string> retry_after;
};

asio::awaitable<Answer> post_envelope(std::shared_ptr<http::HttpTransport> transport, http::Request request) {
  auto sent = co_await transport->send(std::move(request));
  if (!sent) {
    logging::debug(kTarget, "[crash] 전송 실패: {}", sent.error().text);
    co_return Answer{};
  }
  Answer answer{.status = sent->status()};
  if (auto value = http::find_header(sent->headers(), "Retry-After")) answer.retry_after = std::string(*value);
  // The answer's body (an event id or an error) is read so that the connection can be reused; a broken one does
  // not change what the status said.
  auto body = co_await sent->read_sample(4096);
  (void)body;
  co_return answer;
}

}  // namespace

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value, std::chrono::system_clock::time_point now) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
    if (value.size() > 9) return std::chrono::seconds(86400);
    return std::chrono::seconds(std::stol(std::string(value)));
  }
  std::tm tm{};
  std::string text(value);
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  auto at = std::chrono::system_clock::from_time_t(::timegm(&tm));
  auto delta = std::chrono::duration_cast<std::chrono::seconds>(at - now);
  return delta.count() < 0 ? std::chrono::seconds(0) : delta;
}

Sender::Sender(SenderOptions options) : options_(std::move(options)) {
  auto settings = http::settings_from_environment(options_.post_timeout, options_.post_timeout);
  settings.follow_redirects = false;
  if (auto made = http::HttpTransport::create(std::move(settings))) {
    transport_ = std::static_pointer_cast<void>(*made);
  } else {
    logging::warn(kTarget, "[crash] 전송 계층을 만들지 못함: {}", made.error());
  }
  thread_ = std::thread([this] { run(); });
}

Sender::~Sender() { stop(); }

bool Sender::enqueue(std::string envelope, PostDone done) {
  std::lock_guard lock(lock_);
  if (stopping_ || queue_.size() >= options_.capacity) return false;
  queue_.push_back(Item{std::move(envelope), std::move(done)});
  wake_.notify_one();
  return true;
}

bool Sender::flush(std::chrono::milliseconds bound) {
  std::unique_lock lock(lock_);
  return idle_.wait_for(lock, bound, [this] { return queue_.empty() && !busy_; });
}

void Sender::stop() {
  {
    std::lock_guard lock(lock_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
    queue_.clear();
    if (current_io_ != nullptr) static_cast<asio::io_context*>(current_io_)->stop();
    wake_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void Sender::run() {
  for (;;) {
    Item item;
    {
      std::unique_lock lock(lock_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) break;
      item = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    PostOutcome outcome = post(item.envelope);
    if (item.done) item.done(outcome);
    std::lock_guard lock(lock_);
    busy_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
  std::lock_guard lock(lock_);
  busy_ = false;
  idle_.notify_all();
}

PostOutcome Sender::post(const std::string& envelope) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(lock_);
    if (hold_until_ && now < *hold_until_) return PostOutcome{.rate_limited = true};
    hold_until_.reset();
  }
  auto transport = std::static_pointer_cast<http::HttpTransport>(transport_);
  if (!transport) return {};
  http::Request request;
  request.method = "POST";
  request.url = options_.url;
  request.headers = {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", options_.auth_header}};
  request.body = envelope;
  request.timeout = options_.post_timeout;

  asio::io_context io;
  {
    std::lock_guard lock(lock_);
    if (stopping_) return {};
    current_io_ = &io;
  }
  Answer answer;
  asio::co_spawn(io, post_envelope(transport, std::move(request)), [&answer](std::exception_ptr failure, Answer got) {
    if (!failure) answer = std::move(got);
  });
  io.run();
  {
    std::lock_guard lock(lock_);
    current_io_ = nullptr;
  }

  if (answer.status == 429 || (answer.status == 503 && answer.retry_after)) {
    std::optional<std::chrono::seconds> hold;
    if (answer.retry_after) hold = parse_retry_after(*answer.retry_after, std::chrono::system_clock::now());
    std::lock_guard lock(lock_);
    hold_until_ = std::chrono::steady_clock::now() + hold.value_or(options_.default_hold);
  }
  if (answer.status != 0 && (answer.status < 200 || answer.status >= 300))
    logging::debug(kTarget, "[crash] 서비스가 거절함: HTTP {}", answer.status);
  return PostOutcome{.status = answer.status};
}

}  // namespace brimlet::crash_reporting
