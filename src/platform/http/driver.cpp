#include "platform/http/driver.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace brimlet::platform::http::detail {
namespace {

// Handles kept for new transfers: enough for the transfers a client runs at once.
constexpr std::size_t kPooledHandles = 16;
// Finished transfers whose handles wait for the next request to be put back (retire_finished).
constexpr std::size_t kDeferredRetired = 4;
// Immediate timeouts run back to back before the rest waits for the timer: the library asks for one after most
// of its steps, and a loop that never ends must not hold the lock.
constexpr int kImmediateRuns = 16;

// The driver whose lock this thread holds, if any: work that reaches the driver from inside the library's
// callbacks (a progress callback, a coroutine frame dropped by a post) is queued rather than locked again.
thread_local const Driver* tls_holder = nullptr;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

// The drivers whose epoll sets wait in a context's reactor. A context shuts its services down before it is
// destroyed (at the latest in its destructor); the drivers then let go of their descriptors while the reactor's
// objects still exist, and a thread of their own waits from then on.
class ReactorMembers : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;
  explicit ReactorMembers(asio::execution_context& context) : asio::execution_context::service(context) {}

  // False once the context has shut down.
  bool join(const std::shared_ptr<Driver>& driver) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    std::erase_if(members_, [](const std::weak_ptr<Driver>& member) { return member.expired(); });
    members_.push_back(driver);
    return true;
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<Driver>> live;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      for (auto& member : members_)
        if (auto driver = member.lock()) live.push_back(std::move(driver));
      members_.clear();
    }
    for (auto& driver : live) driver->leave_reactor();
  }

  std::mutex mutex_;
  bool closed_ = false;
  std::vector<std::weak_ptr<Driver>> members_;
};

struct Driver::Reactor {
  explicit Reactor(const asio::any_io_executor& executor) : descriptor(executor) {}
  asio::posix::stream_descriptor descriptor;  // the driver's epoll set; released, never closed, by the reactor
  bool waiting = false;                       // an async_wait is outstanding
};

std::expected<std::shared_ptr<Driver>, std::string> Driver::create(CURLM* multi, asio::any_io_executor executor) {
  auto driver = std::shared_ptr<Driver>(new Driver(multi));
  if (driver->epoll_ < 0) return std::unexpected(errno_text("epoll_create1"));
  if (driver->signal_ < 0) return std::unexpected(errno_text("eventfd"));
  if (driver->timer_ < 0) return std::unexpected(errno_text("timerfd_create"));
  for (int fd : {driver->signal_, driver->timer_}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (::epoll_ctl(driver->epoll_, EPOLL_CTL_ADD, fd, &event) != 0) return std::unexpected(errno_text("epoll_ctl"));
  }
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Driver::on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, driver.get());
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Driver::on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, driver.get());
  driver->self_ = driver;
  if (executor) {
    auto& context = asio::query(executor, asio::execution::context);
    if (asio::use_service<ReactorMembers>(context).join(driver)) {
      auto reactor = std::make_unique<Reactor>(executor);
      std::error_code error;
      reactor->descriptor.assign(driver->epoll_, error);
      if (!error) {
        driver->executor_ = std::move(executor);
        {
          std::lock_guard lock(driver->reactor_mutex_);
          driver->reactor_ = std::move(reactor);
        }
        driver->arm();
        return driver;
      }
    }
  }
  if (auto started = driver->start_thread(); !started) return std::unexpected(started.error());
  return driver;
}

std::expected<void, std::string> Driver::start_thread() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("starting the HTTP driver's thread: ") + e.what());
  }
  return {};
}

Driver::Driver(CURLM* multi)
    : multi_(multi),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      signal_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {}

Driver::~Driver() {
  {
    std::lock_guard lock(reactor_mutex_);
    if (reactor_) reactor_->descriptor.release();
    reactor_.reset();
  }
  if (thread_.joinable()) {
    stop_.store(true);
    signal();
    thread_.join();
  }
  {
    std::lock_guard lock(mutex_);
    for (auto& [raw, transfer] : transfers_) {
      if (transfer->in_multi) curl_multi_remove_handle(multi_, transfer->easy);
      transfer->in_multi = false;
      transfer->release_curl();
    }
    transfers_.clear();
    for (auto& transfer : retired_) transfer->release_curl();
    retired_.clear();
    for (auto& command : commands_) command.transfer->release_curl();
    commands_.clear();
    for (CURL* handle : pool_) curl_easy_cleanup(handle);
    pool_.clear();
    // The library says goodbye to its sockets through the callbacks, so the descriptors close after it.
    curl_multi_cleanup(multi_);
  }
  for (int fd : {epoll_, signal_, timer_})
    if (fd >= 0) ::close(fd);
}

void Driver::signal() noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(signal_, &one, sizeof one);
}

CURL* Driver::take_handle(bool& configured) {
  {
    std::lock_guard lock(pool_mutex_);
    if (!pool_.empty()) {
      CURL* handle = pool_.back();
      pool_.pop_back();
      configured = true;
      return handle;
    }
  }
  configured = false;
  return curl_easy_init();
}

// The calling thread does the work itself when the lock is free: a request then leaves at once, without waking
// the driver thread and waiting for it. When the lock is busy the work is queued for its holder, and only work
// that cannot wait wakes the driver (the holder may have finished its queue already).
void Driver::submit(Op op, std::shared_ptr<Transfer> transfer, bool urgent) {
  if (tls_holder != this) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (lock.owns_lock()) {
      // Another transport's callback may have brought us here: its mark comes back afterwards.
      const Driver* outer = std::exchange(tls_holder, this);
      apply(Command{op, std::move(transfer)});
      Woken woken = settle();
      tls_holder = outer;
      lock.unlock();
      wake(woken, false);
      take_up_left_work();
      return;
    }
  }
  {
    std::lock_guard lock(commands_mutex_);
    commands_.push_back(Command{op, std::move(transfer)});
    queued_.store(true);
  }
  if (urgent && tls_holder != this) signal();
  take_up_left_work();
}

// Queued work is its holder's to do, but a holder that took its last look at the queue just before the work came
// lets go without it, and work that wakes no one (a finished transfer's removal) then waited for whatever rang
// next, on a quiet client never: whoever lets go of the lock, or queues work, looks again and does what it finds
// while the lock is free. A busy lock has a holder that will look again itself.
void Driver::take_up_left_work() {
  if (tls_holder == this) return;
  while (queued_.load()) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    const Driver* outer = std::exchange(tls_holder, this);
    Woken woken = settle();
    tls_holder = outer;
    lock.unlock();
    wake(woken, false);
  }
}

void Driver::add(std::shared_ptr<Transfer> transfer) { submit(Op::add, std::move(transfer), true); }

void Driver::remove(std::shared_ptr<Transfer> transfer) {
  bool running = false;
  {
    std::lock_guard lock(transfer->mutex);
    running = !transfer->finished;
  }
  // A finished transfer is out of the multi handle already: freeing it can wait for the next holder of the lock,
  // which saves a wake-up per request when the lock is busy. A running one must stop now.
  submit(Op::remove, std::move(transfer), running);
}

void Driver::unpause(std::shared_ptr<Transfer> transfer) { submit(Op::unpause, std::move(transfer), true); }

void Driver::apply(const Command& command) {
  auto& t = command.transfer;
  switch (command.op) {
    case Op::add:
      curl_easy_setopt(t->easy, CURLOPT_OPENSOCKETFUNCTION, &Driver::on_open);
      t->driver_for_sockets = this;
      curl_easy_setopt(t->easy, CURLOPT_OPENSOCKETDATA, t.get());
      curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETFUNCTION, &Driver::on_close);
      curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETDATA, this);
      if (curl_multi_add_handle(multi_, t->easy) == CURLM_OK) {
        t->in_multi = true;
      } else {
        std::lock_guard lock(t->mutex);
        t->finished = true;
        t->result = CURLE_FAILED_INIT;
        t->wake = true;
      }
      transfers_[t.get()] = t;
      started_ = true;
      // A reader resumed from the reactor's turn runs on that turn's thread once the turn is over; told early,
      // it would wake another thread instead.
      t->wake_early = !executor_;
      break;
    case Op::remove:
      // Out of the library before its answer ended (a reader dropped mid-body), or holding a form's files: freed
      // at this turn's end. Otherwise the reset of its handle can wait (retire_finished).
      t->retire_soon = t->in_multi || t->mime != nullptr;
      if (t->in_multi) curl_multi_remove_handle(multi_, t->easy);
      t->in_multi = false;
      if (transfers_.erase(t.get()) != 0) retired_.push_back(t);
      break;
    case Op::unpause:
      if (t->in_multi) curl_easy_pause(t->easy, CURLPAUSE_CONT);
      break;
  }
  active_.store(transfers_.size());
}

// A reader that has read its answer lets go of the transfer just before it sends its next request: freeing the
// transfer then would delay that request, so it waits until a turn that started a request, after the request has
// left (at most kDeferredRetired wait, so that a client gone quiet keeps little).
void Driver::retire_finished() {
  const bool after_start = std::exchange(started_, false);
  const bool all = after_start || retired_.size() > kDeferredRetired;
  std::erase_if(retired_, [&](const std::shared_ptr<Transfer>& transfer) {
    if (!all && !transfer->retire_soon) return false;
    // Forms are sent from fresh handles (see take_handle's callers), and their handles are not kept either.
    if (transfer->mime != nullptr) {
      transfer->release_curl();
      return true;
    }
    CURL* handle = transfer->recycle_curl();
    if (handle == nullptr) return true;
    {
      std::lock_guard lock(pool_mutex_);
      if (pool_.size() < kPooledHandles) {
        pool_.push_back(handle);
        return true;
      }
    }
    curl_easy_cleanup(handle);
    return true;
  });
}

void Driver::collect_finished() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    Transfer* raw = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
    const CURLcode result = message->data.result;
    // Out of the multi handle at once, so that its connection goes back to the pool for the next request.
    curl_multi_remove_handle(multi_, message->easy_handle);
    if (raw == nullptr) continue;
    raw->in_multi = false;
    {
      std::lock_guard lock(raw->mutex);
      raw->finished = true;
      raw->result = result;
      if (result != CURLE_OK) raw->error_text = raw->error_buffer;
    }
    raw->wake = true;
  }
}

// Readers are told once per holding of the lock, after every callback of it (a small answer's body and end then
// cost the reader one wake-up instead of two), and after the lock is let go, so that a reader that answers at once
// on another thread finds it free. The headers are the exception (on_header).
Driver::Woken Driver::take_woken() {
  Woken woken;
  for (auto& [raw, transfer] : transfers_) {
    if (!raw->wake) continue;
    raw->wake = false;
    woken.push_back(transfer);
  }
  return woken;
}

// From a reactor's turn the readers resume on its thread after it (nothing else of the turn is left to do);
// a caller that did the driver's work itself goes on with its own, and its readers wake elsewhere.
void Driver::wake(const Woken& woken, bool after_turn) {
  for (const auto& transfer : woken) {
    // An answer that arrived whole frees its server's slot now, whether or not its reader has read it yet: the
    // reader may well ask the same server something else first (the version of what it just wrote).
    transfer->give_back_server_slot(true);
    if (after_turn)
      transfer->changed.notify_one_deferred();
    else
      transfer->changed.notify_one();
  }
}

void Driver::run_due() {
  int running = 0;
  for (int i = 0; i < kImmediateRuns && due_; ++i) {
    due_ = false;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  }
  if (due_) {
    due_ = false;
    arm_timer(1);
  }
  rearm_timer();
}

Driver::Woken Driver::settle() {
  Woken woken;
  for (;;) {
    if (queued_.load()) {
      std::vector<Command> batch;
      {
        std::lock_guard lock(commands_mutex_);
        batch.swap(commands_);
        queued_.store(false);
      }
      for (const auto& command : batch) apply(command);
    }
    run_due();
    collect_finished();
    for (auto& transfer : take_woken()) woken.push_back(std::move(transfer));
    // Freeing the transfers the readers let go of waits until the requests started here are on their way.
    retire_finished();
    // The library may ask for a run now while it takes a finished transfer out (a transfer that waited for a
    // connection goes on): nothing would ring for it.
    if (!queued_.load() && !due_) return woken;
  }
}

void Driver::arm_timer(long ms) noexcept {
  arm_timer_at(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
}

void Driver::arm_timer_at(std::chrono::steady_clock::time_point when) noexcept {
  const auto left = std::max<std::chrono::nanoseconds>(when - std::chrono::steady_clock::now(), std::chrono::microseconds(1));
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
  spec.it_value.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
  ::timerfd_settime(timer_, 0, &spec, nullptr);
  armed_ = when;
}

// A timer that rang before the library's limit is armed again for it: the library reports a limit once, not again
// after a timeout run that found nothing due. The limit is asked of the library, not taken from the one it
// reported: that was rounded down to whole milliseconds, so a ring at it can come before the library's own limit,
// and arming for it again (a time already past) rang at once, ran the library for nothing and armed again, round
// after round until the library's limit came. The library answers at least 1 ms while its limit is ahead.
void Driver::rearm_timer() noexcept {
  if (armed_ || !deadline_) return;
  long left_ms = -1;
  if (curl_multi_timeout(multi_, &left_ms) != CURLM_OK || left_ms < 0) {
    deadline_.reset();
    return;
  }
  deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(left_ms, 1L));
  arm_timer_at(*deadline_);
}

int Driver::on_timer(CURLM*, long timeout_ms, void* user) {
  auto& d = *static_cast<Driver*>(user);
  // Called under the lock. An immediate timeout runs before the lock is let go (run_due); a later one is the
  // timer's. The library asks for "now", then for its next limit, then for none, at every request, and the limit
  // is mostly a few seconds later than the one before (the connect limit of the next request): the timer moves
  // only when the new limit comes sooner than it rings. One that rings early costs a timeout run that finds
  // nothing due, and is then armed for the limit (rearm_timer); one left armed after "none" rings for nothing.
  if (timeout_ms == 0) d.due_ = true;
  if (timeout_ms < 0) d.deadline_.reset();
  if (timeout_ms > 0) {
    const auto now = std::chrono::steady_clock::now();
    d.deadline_ = now + std::chrono::milliseconds(timeout_ms);
    if (!d.armed_ || *d.armed_ > *d.deadline_ || *d.armed_ <= now) d.arm_timer_at(*d.deadline_);
  }
  return 0;
}

// A connection's socket stays in epoll between its requests: the library lets go of it when a request ends and
// asks for it again when the next one is sent on the connection, and leaving it watched saves two epoll calls per
// request. Should it turn ready while the library does not want it (the server closed an idle connection, or a
// paused transfer's data waits), the driver takes it out then (run). A socket of another kind (a resolver's
// wake-up pipe) leaves epoll at once: it is closed without a word to us, and its number may come back as another
// socket.
int Driver::on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
  auto& d = *static_cast<Driver*>(user);
  auto& watch = d.watches_[socket];
  if (what == CURL_POLL_REMOVE) {
    watch.wanted = false;
    // Interest in writing would ring at once on an idle socket.
    if (watch.connection && (watch.events & EPOLLOUT) == 0) return 0;
    d.unwatch(socket);
    if (!watch.connection) d.watches_.erase(socket);
    return 0;
  }
  std::uint32_t events = 0;
  if (what & CURL_POLL_IN) events |= EPOLLIN;
  if (what & CURL_POLL_OUT) events |= EPOLLOUT;
  watch.wanted = true;
  if (watch.in_epoll && watch.events == events) return 0;
  epoll_event event{};
  event.events = events;
  event.data.fd = socket;
  // epoll takes changes while the driver thread waits in it: the new interest counts from now on.
  int op = watch.in_epoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (::epoll_ctl(d.epoll_, op, socket, &event) != 0) {
    op = errno == ENOENT ? EPOLL_CTL_ADD : errno == EEXIST ? EPOLL_CTL_MOD : -1;
    if (op < 0 || ::epoll_ctl(d.epoll_, op, socket, &event) != 0) return 0;
  }
  watch.in_epoll = true;
  watch.events = events;
  return 0;
}

void Driver::unwatch(curl_socket_t socket) noexcept {
  auto it = watches_.find(socket);
  if (it == watches_.end() || !it->second.in_epoll) return;
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, socket, nullptr);
  it->second.in_epoll = false;
  it->second.events = 0;
}

// Connections are opened and closed through the driver so that it knows when a socket number is new: a number
// closed and opened again is not the socket that epoll held.
// The socket's address is one the transport's resolver gave for this request.
static bool pinned_address_allowed(const Transfer& t, const curl_sockaddr* address) {
  std::array<unsigned char, 17> key{};
  if (address->family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&address->addr);
    key[0] = 4;
    std::memcpy(key.data() + 1, &sa->sin_addr, 4);
  } else if (address->family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&address->addr);
    key[0] = 6;
    std::memcpy(key.data() + 1, &sa->sin6_addr, 16);
  } else {
    return false;
  }
  return std::find(t.pinned_addresses.begin(), t.pinned_addresses.end(), key) != t.pinned_addresses.end();
}

curl_socket_t Driver::on_open(void* user, curlsocktype, curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(user);
  auto& d = *t.driver_for_sockets;
  if (t.pinned && !pinned_address_allowed(t, address)) {
    t.socket_refused = true;
    return CURL_SOCKET_BAD;
  }
  const curl_socket_t socket = ::socket(address->family, address->socktype, address->protocol);
  if (socket != CURL_SOCKET_BAD) {
    d.unwatch(socket);
    d.watches_[socket] = Watch{.connection = true};
  }
  return socket;
}

int Driver::on_close(void* user, curl_socket_t socket) {
  auto& d = *static_cast<Driver*>(user);
  // Out of epoll before the close: a child process that inherited the socket would keep it in the set.
  d.unwatch(socket);
  d.watches_.erase(socket);
  return ::close(socket);
}

int Driver::turn(int timeout_ms) {
  constexpr int kEvents = 16;
  epoll_event events[kEvents];
  const int n = ::epoll_wait(epoll_, events, kEvents, timeout_ms);
  if (n < 0 && errno != EINTR) return -1;
  if (stop_.load()) return -1;
  if (n == 0 && timeout_ms == 0) return 0;
  std::unique_lock lock(mutex_);
  tls_holder = this;
  int running = 0;
  for (int i = 0; i < n; ++i) {
    const int fd = events[i].data.fd;
    if (fd == signal_ || fd == timer_) {
      std::uint64_t count = 0;
      const auto got = ::read(fd, &count, sizeof count);
      // A ring read as nothing was for a time the timer no longer holds: it was armed again meanwhile.
      if (fd == timer_ && got == sizeof count && count > 0) {
        due_ = true;
        armed_.reset();
      }
      continue;
    }
    if (auto watch = watches_.find(fd); watch != watches_.end() && !watch->second.wanted) {
      unwatch(fd);  // see on_socket
      continue;
    }
    int flags = 0;
    if (events[i].events & EPOLLIN) flags |= CURL_CSELECT_IN;
    if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
    if (events[i].events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
    curl_multi_socket_action(multi_, fd, flags, &running);
  }
  Woken woken = settle();
  tls_holder = nullptr;
  lock.unlock();
  wake(woken, timeout_ms == 0);
  take_up_left_work();
  return std::max(n, 0);
}

void Driver::run() {
  while (turn(-1) >= 0) {
  }
}

// Runs as a handler of the reactor's context: one turn, then the wait (whose look at the set finds what came
// meanwhile).
void Driver::pump() {
  turn(0);
  arm();
}

void Driver::post_pump() {
  asio::post(executor_, [weak = self_] {
    if (auto self = weak.lock()) self->pump();
  });
}

void Driver::arm() {
  {
    std::lock_guard lock(reactor_mutex_);
    if (!reactor_) return;
    if (!reactor_->waiting) {
      reactor_->waiting = true;
      reactor_->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                      [weak = self_](const std::error_code& error) {
                                        auto self = weak.lock();
                                        if (!self) return;
                                        {
                                          std::lock_guard lock(self->reactor_mutex_);
                                          if (!self->reactor_) return;
                                          self->reactor_->waiting = false;
                                        }
                                        if (!error) self->pump();
                                      });
    }
  }
  // The reactor watches the set edge-triggered, and a wait started after the set turned ready hears nothing of
  // it: what came between the last turn and the wait is looked for here.
  if (ready_now()) post_pump();
}

// The set's members are level-triggered: looking takes nothing out of it.
bool Driver::ready_now() const noexcept {
  epoll_event event;
  return ::epoll_wait(epoll_, &event, 1, 0) > 0;
}

void Driver::leave_reactor() {
  std::unique_ptr<Reactor> reactor;
  {
    std::lock_guard lock(reactor_mutex_);
    reactor = std::move(reactor_);
  }
  if (!reactor) return;
  reactor->descriptor.release();
  reactor.reset();
  // Without a thread no answer would be read any more; there is nothing else to fall back on.
  (void)start_thread();
}

}  // namespace brimlet::platform::http::detail
