#pragma once
// An SmtpStream that plays the server's side of a written exchange, so the SMTP conversation is tested without
// sockets. Script lines:
//   "S: 250-text"  bytes the server sends (consecutive S: lines arrive in one read)
//   "C: EHLO x"    the line the client must have written by then (checked at its next read or handshake)
//   "TLS"          a handshake that succeeds; "TLS-FAIL <cause>" one that fails
//   "HANG"         the server goes silent until the stream is closed (a time limit)
//   "BODY"         the client has written a message payload up to and including its final dot line (unchecked)
//   "DROP"         the connection breaks: the client's next read or write fails
// Past the end of the script the server closes the connection.
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cstring>
#include <deque>
#include <mutex>

#include "mail/smtp_client/stream.h"

namespace brimlet::mail::smtp_client::testing {

class ScriptedStream final : public SmtpStream {
 public:
  struct State {
    std::mutex mutex;
    std::deque<std::string> script;
    std::string written;     // not yet matched against C: lines
    std::string transcript;  // every byte the client wrote
    std::string mismatch;    // the first difference from the script
    bool closed = false;
    std::shared_ptr<asio::steady_timer> hang;
  };

  ScriptedStream(asio::any_io_executor executor, std::vector<std::string> script,
                 std::optional<LocalAddress> local = LocalAddress{"127.0.0.1", false})
      : executor_(std::move(executor)), state_(std::make_shared<State>()), local_(std::move(local)) {
    state_->script.assign(script.begin(), script.end());
  }

  std::shared_ptr<State> state() const { return state_; }

  asio::awaitable<std::expected<std::size_t, std::string>> read_some(std::span<char> buffer) override {
    if (!match_client_lines()) co_return std::unexpected(std::string("script mismatch"));
    std::string out;
    bool hang = false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) co_return std::unexpected(std::string("stream closed"));
      auto& script = state_->script;
      while (!script.empty() && script.front().starts_with("S: ")) {
        out += script.front().substr(3) + "\r\n";
        script.pop_front();
      }
      if (out.empty() && !script.empty() && script.front() == "DROP") {
        script.pop_front();
        state_->closed = true;
        co_return std::unexpected(std::string("connection reset by peer"));
      }
      if (out.empty() && !script.empty() && script.front() == "HANG") {
        script.pop_front();
        hang = true;
        state_->hang = std::make_shared<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
      } else if (out.empty() && !script.empty()) {
        state_->mismatch = "client read while the script expects: " + script.front();
        co_return std::unexpected(std::string("script mismatch"));
      }
    }
    if (hang) {
      auto timer = state_->hang;
      co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      co_return std::unexpected(std::string("stream closed"));
    }
    if (out.empty()) co_return std::size_t{0};
    if (out.size() > buffer.size()) out.resize(buffer.size());
    std::memcpy(buffer.data(), out.data(), out.size());
    co_return out.size();
  }

  asio::awaitable<std::expected<void, std::string>> write_all(std::string_view bytes) override {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) co_return std::unexpected(std::string("stream closed"));
    if (!state_->script.empty() && state_->script.front() == "DROP") {
      state_->script.pop_front();
      state_->closed = true;
      co_return std::unexpected(std::string("connection reset by peer"));
    }
    state_->written.append(bytes);
    state_->transcript.append(bytes);
    co_return std::expected<void, std::string>{};
  }

  asio::awaitable<std::expected<void, std::string>> start_tls(std::string) override {
    if (!match_client_lines()) co_return std::unexpected(std::string("script mismatch"));
    std::lock_guard lock(state_->mutex);
    auto& script = state_->script;
    if (!script.empty() && script.front() == "TLS") {
      script.pop_front();
      co_return std::expected<void, std::string>{};
    }
    if (!script.empty() && script.front().starts_with("TLS-FAIL ")) {
      auto cause = script.front().substr(9);
      script.pop_front();
      co_return std::unexpected(cause);
    }
    state_->mismatch = "TLS handshake not in the script";
    co_return std::unexpected(std::string("script mismatch"));
  }

  std::optional<std::string> peer() const override { return std::string("127.0.0.1:2525"); }
  std::optional<LocalAddress> local() const override { return local_; }

  void close() override {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    if (auto timer = state_->hang) asio::post(executor_, [timer] { timer->cancel(); });
  }

 private:
  // Pops the C: lines and payloads at the head of the script that the client has written, in order.
  bool match_client_lines() {
    std::lock_guard lock(state_->mutex);
    auto& script = state_->script;
    while (!script.empty() && (script.front().starts_with("C: ") || script.front() == "BODY")) {
      if (script.front() == "BODY") {
        // A payload ends with a line holding a lone dot (an empty one is that line alone).
        const auto end = ("\r\n" + state_->written).find("\r\n.\r\n");
        if (end == std::string::npos) {
          state_->mismatch = "expected a whole message payload, client wrote: " + state_->written;
          return false;
        }
        state_->written.erase(0, end + 3);
        script.pop_front();
        continue;
      }
      auto line = script.front().substr(3) + "\r\n";
      if (!state_->written.starts_with(line)) {
        state_->mismatch = "expected client line " + script.front() + ", client wrote: " + state_->written;
        return false;
      }
      state_->written.erase(0, line.size());
      script.pop_front();
    }
    if (!state_->written.empty() && state_->mismatch.empty()) {
      state_->mismatch = "client wrote more than the script expects: " + state_->written;
      return false;
    }
    return true;
  }

  asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
  std::optional<LocalAddress> local_;
};

}  // namespace brimlet::mail::smtp_client::testing
