#pragma once
// The session pool's algorithms over any session type: checkout with the liveness probe, release with parking,
// closing in the background and the reaper. What a session can do (open, NOOP, drop its unsolicited responses,
// LOGOUT) comes from a SessionBackend, so the whole pool runs against fake sessions and a manual clock in tests;
// the process binds it to the IMAP session in imap_pool.h.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "db/pool.h"
#include "logging/log.h"
#include "mail/imap_pool/session_pool.h"
#include "sync/sync_error.h"
#include "rt/task.h"

namespace brimlet::mail::imap_pool {

using sync::provider::SyncError;

inline constexpr std::string_view kPoolTarget = "brimlet_desktop_lib::mail::imap_pool";
inline constexpr std::chrono::seconds kReaperPeriod{30};

template <typename Session>
class SessionBackend {
 public:
  virtual ~SessionBackend() = default;
  // Opens and logs in a new session for the account (the connect-with-retry of the mail synchronisation).
  virtual asio::awaitable<std::expected<Session, SyncError>> connect(db::pool::PoolHandle pool,
                                                                     const std::string& account_id) = 0;
  // NOOP under its 5 s limit; the error text on failure.
  virtual asio::awaitable<std::expected<void, std::string>> noop(Session& session) = 0;
  // Takes every queued unsolicited response without waiting; how many there were.
  virtual std::size_t discard_unsolicited(Session& session) = 0;
  // LOGOUT under its 30 s limit; the outcome does not matter.
  virtual asio::awaitable<void> logout(Session& session) = 0;
};

template <typename Session>
struct Checkout {
  Session session;
  bool reused = false;  // came from the pool rather than opened now
};

template <typename Session>
class PoolService : public std::enable_shared_from_this<PoolService<Session>> {
 public:
  // Without an executor, background work goes to the process runtime, looked up only when a task is started.
  PoolService(std::shared_ptr<SessionBackend<Session>> backend, std::optional<asio::any_io_executor> executor,
              rt::Clock& clock = rt::system_clock())
      : backend_(std::move(backend)), executor_(std::move(executor)), pool_(clock) {}

  SessionPool<Session>& tables() { return pool_; }

  // `pool` is where a new session reads the account's server settings and credential.
  asio::awaitable<std::expected<Checkout<Session>, SyncError>> checkout_tracked(db::pool::PoolHandle pool,
                                                                                std::string account_id) {
    auto backend = backend_;
    auto probe_only = [backend](Session& session) -> asio::awaitable<Probed<std::monostate>> {
      auto probe = co_await backend->noop(session);  // named: GCC 12 destroys a co_await inside braces twice
      co_return Probed<std::monostate>{std::move(probe), {}};
    };
    auto nothing = [](Session&) -> asio::awaitable<std::monostate> { co_return std::monostate{}; };
    auto tracked = co_await checkout_then(std::move(pool), std::move(account_id), probe_only, nothing);
    if (!tracked) co_return std::unexpected(std::move(tracked.error()));
    co_return std::move(tracked->first);
  }

  // What a probe said of a parked session, and the result of the caller's first command, sent behind the NOOP
  // without waiting for its answer. The command's result counts only when the NOOP succeeded.
  template <typename Next>
  struct Probed {
    std::expected<void, std::string> probe;
    Next next;
  };

  // checkout_tracked, with the caller's first command run as part of it: `probe_then(session)` probes a parked
  // session and runs the command in the same exchange, `alone(session)` runs it on a session opened now. The pool's
  // rules are those of the plain probe: a failed NOOP drops the candidate whatever the command got, a timed-out one
  // closes its siblings too.
  template <typename ProbeThen, typename Alone>
  auto checkout_then(db::pool::PoolHandle pool, std::string account_id, ProbeThen probe_then, Alone alone)
      -> asio::awaitable<std::expected<
          std::pair<Checkout<Session>, typename std::invoke_result_t<Alone, Session&>::value_type>, SyncError>> {
    using Next = typename std::invoke_result_t<Alone, Session&>::value_type;
    for (;;) {
      auto take = pool_.take_newest(account_id);
      if (!take.expired.empty()) {
        logging::debug(kPoolTarget, "[ImapPool] 만료 세션 {}건 종료 account={}", take.expired.size(), account_id);
        close_in_background(std::move(take.expired));
      }
      if (!take.candidate) break;
      Probed<Next> probed = co_await probe_then(*take.candidate);
      if (probed.probe) {
        drain_unsolicited(*take.candidate);
        logging::trace(kPoolTarget, "[ImapPool] hit account={}", account_id);
        co_return std::pair{Checkout<Session>{std::move(*take.candidate), true}, std::move(probed.next)};
      }
      logging::warn(kPoolTarget, "[ImapPool] probe 실패 — 폐기 후 다음 후보/재연결 account={}: {}", account_id,
                    probed.probe.error());
      take.candidate.reset();  // dropped without LOGOUT
      if (probed.probe.error().find("error.network.imap_timeout") != std::string::npos) {
        // A probe that ran into its limit says the path to the server is bad: its siblings would hang too.
        auto rest = pool_.drain_idle(account_id);
        if (!rest.empty()) {
          logging::warn(kPoolTarget, "[ImapPool] probe 타임아웃 — 남은 유휴 {}건도 폐기 account={}", rest.size(),
                        account_id);
          close_in_background(std::move(rest));
        }
        break;
      }
    }
    logging::trace(kPoolTarget, "[ImapPool] miss(cold) account={}", account_id);
    auto opened = co_await backend_->connect(std::move(pool), account_id);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    Next next = co_await alone(*opened);
    co_return std::pair{Checkout<Session>{std::move(*opened), false}, std::move(next)};
  }

  asio::awaitable<std::expected<Session, SyncError>> checkout(db::pool::PoolHandle pool, std::string account_id) {
    auto tracked = co_await checkout_tracked(std::move(pool), std::move(account_id));
    if (!tracked) co_return std::unexpected(std::move(tracked.error()));
    co_return std::move(tracked->session);
  }

  void release(Session session, const std::string& account_id, bool reusable) {
    if (!reusable) {
      logging::debug(kPoolTarget, "[ImapPool] 오염 세션 폐기 account={}", account_id);
      return;  // the session is dropped here, closing its connection without LOGOUT
    }
    drain_unsolicited(session);
    auto parked = pool_.park(std::move(session), account_id);
    if (parked.to_close) {
      logging::debug(kPoolTarget, "[ImapPool] 유휴 상한({}) 초과 또는 무효화 — 종료 account={}", kMaxPerAccount,
                     account_id);
      std::vector<Session> one;
      one.push_back(std::move(*parked.to_close));
      close_in_background(std::move(one));
      return;
    }
    if (logging::enabled(logging::Level::trace, kPoolTarget)) {
      logging::trace(kPoolTarget, "[ImapPool] park account={} idle={}/{}", account_id,
                     pool_.parked_count(account_id), kMaxPerAccount);
    }
    ensure_reaper();
  }

  void drain_unsolicited(Session& session) {
    const auto count = backend_->discard_unsolicited(session);
    if (count > 0) {
      logging::debug(kPoolTarget, "[ImapPool] unsolicited 응답 {}건 폐기 (풀 반납/재사용 전)", count);
    }
  }

  // Logs the sessions out one after another in one task; the caller never waits.
  void close_in_background(std::vector<Session> sessions) {
    if (sessions.empty()) return;
    rt::spawn_detached(executor(), logout_all(backend_, std::move(sessions)), "imap_pool close_in_background");
  }

  void drain_idle_sessions(const std::string& account_id) {
    auto sessions = pool_.drain_idle(account_id);
    if (sessions.empty()) return;
    logging::info(kPoolTarget, "[ImapPool] 유휴 세션 {}건 정리 (표식 없음) account={}", sessions.size(), account_id);
    close_in_background(std::move(sessions));
  }

  void close_account(const std::string& account_id) {
    auto sessions = pool_.close_account(account_id);
    if (sessions.empty()) return;
    logging::info(kPoolTarget, "[ImapPool] 계정 유휴 세션 {}건 정리 account={}", sessions.size(), account_id);
    close_in_background(std::move(sessions));
  }

  void reopen_account(const std::string& account_id) { pool_.reopen_account(account_id); }

  // Starts the reaper once; it lives as long as the service (it holds only a weak reference).
  void ensure_reaper() {
    if (reaper_started_.exchange(true)) return;
    rt::spawn_detached(executor(), reap_forever(this->weak_from_this(), &pool_.clock()), "imap_pool reaper");
  }

 private:
  asio::any_io_executor executor() const { return executor_ ? *executor_ : rt::process_executor(); }

  static asio::awaitable<void> logout_all(std::shared_ptr<SessionBackend<Session>> backend,
                                          std::vector<Session> sessions) {
    for (auto& session : sessions) {
      co_await backend->logout(session);
    }
  }

  static asio::awaitable<void> reap_forever(std::weak_ptr<PoolService> weak, rt::Clock* clock) {
    for (;;) {
      // The clock may belong to whoever owns the service: once the service is gone, it is not touched again.
      if (weak.expired()) co_return;
      co_await clock->sleep_for(kReaperPeriod);
      auto self = weak.lock();
      if (!self) co_return;
      auto expired = self->pool_.take_expired();
      if (expired.empty()) continue;
      logging::debug(kPoolTarget, "[ImapPool] reaper — 만료 세션 {}건 종료", expired.size());
      self->close_in_background(std::move(expired));
    }
  }

  std::shared_ptr<SessionBackend<Session>> backend_;
  std::optional<asio::any_io_executor> executor_;
  SessionPool<Session> pool_;
  std::atomic<bool> reaper_started_{false};
};

}  // namespace brimlet::mail::imap_pool
