#pragma once
// A send transport that delivers nowhere: it counts what it was handed, refuses recipients whose address starts
// with "reject" (like the loopback SMTP peer), and fails in whatever way a test scripts.
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mail/send_transport/send_transport.h"

namespace brimlet::test {

using mail::send_transport::GmailSendError;
using mail::send_transport::GmailSendResponse;
using mail::send_transport::SmtpResult;
using mail::send_transport::SmtpSendError;
using mail::smtp_client::SmtpFailure;

class FakeTransport final : public mail::send_transport::SendTransport {
 public:
  struct Delivery {
    std::vector<std::string> to;
    std::string bytes;
    std::string secret;
  };

  // Results handed out, one per smtp_send / session send, before the default (accept, or refuse "reject*").
  std::deque<SmtpSendError> smtp_failures;
  std::deque<SmtpSendError> open_failures;
  std::optional<GmailSendError> gmail_failure;
  GmailSendResponse gmail_answer{"gm-1", "gt-1", {"SENT"}};

  std::vector<Delivery> deliveries() const {
    std::lock_guard lock(mutex_);
    return deliveries_;
  }
  std::size_t smtp_calls() const { return smtp_calls_; }
  std::size_t opens() const { return opens_; }
  std::size_t gmail_calls() const { return gmail_calls_; }

  // Runs as a message is handed over, before it is delivered (what the store holds at that moment).
  std::function<void()> on_smtp_send;

  asio::awaitable<SmtpResult> smtp_send(mail::send_transport::SmtpServer, mail::send_transport::SmtpAuth auth,
                                        mail::send_transport::SmtpMessage message) override {
    ++smtp_calls_;
    if (on_smtp_send) on_smtp_send();
    co_return deliver(auth.secret, message);
  }

  asio::awaitable<std::expected<GmailSendResponse, GmailSendError>> gmail_send_raw(
      db::pool::PoolHandle, std::string, mail::smtp_client::SharedBytes raw, std::optional<std::string>) override {
    ++gmail_calls_;
    if (gmail_failure) co_return std::unexpected(*gmail_failure);
    {
      std::lock_guard lock(mutex_);
      deliveries_.push_back({{}, std::string(raw.view()), {}});
    }
    co_return gmail_answer;
  }

  asio::awaitable<std::expected<std::unique_ptr<mail::send_transport::SmtpSendSession>, SmtpSendError>>
  smtp_open_session(mail::send_transport::SmtpServer, mail::send_transport::SmtpAuth auth) override {
    ++opens_;
    {
      std::lock_guard lock(mutex_);
      if (!open_failures.empty()) {
        auto failure = open_failures.front();
        open_failures.pop_front();
        co_return std::unexpected(failure);
      }
    }
    co_return std::make_unique<Session>(*this, auth.secret);
  }

 private:
  class Session final : public mail::send_transport::SmtpSendSession {
   public:
    Session(FakeTransport& owner, std::string secret) : owner_(owner), secret_(std::move(secret)) {}
    asio::awaitable<SmtpResult> send(const mail::send_transport::SmtpMessage& message) override {
      if (broken_) co_return std::unexpected(SmtpSendError{"error.mail.send_failed: SMTP session unavailable",
                                                           SmtpFailure::Protocol});
      auto sent = owner_.deliver(secret_, message);
      if (!sent) broken_ = true;
      co_return sent;
    }

   private:
    FakeTransport& owner_;
    std::string secret_;
    bool broken_ = false;
  };

  SmtpResult deliver(const std::string& secret, const mail::send_transport::SmtpMessage& message) {
    std::lock_guard lock(mutex_);
    if (!smtp_failures.empty()) {
      auto failure = smtp_failures.front();
      smtp_failures.pop_front();
      return std::unexpected(failure);
    }
    for (const auto& to : message.to)
      if (to.starts_with("reject"))
        return std::unexpected(SmtpSendError{"error.mail.send_failed: 550 " + to + " refused", SmtpFailure::Protocol});
    deliveries_.push_back({message.to, std::string(message.bytes.view()), secret});
    return {};
  }

  mutable std::mutex mutex_;
  std::vector<Delivery> deliveries_;
  std::atomic<std::size_t> smtp_calls_{0}, opens_{0}, gmail_calls_{0};
};

}  // namespace brimlet::test
