#include "platform/http/driver.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

std::expected<std::shared_ptr<Driver>, std::string> Driver::create(CURLM* multi) {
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
  driver->thread_ = std::thread([raw = driver.get()] { raw->run(); });
  return driver;
}

Driver::Driver(CURLM* multi)
    : multi_(multi),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      signal_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {}

Driver::~Driver() {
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
      wake(woken);
      return;
    }
  }
  {
    std::lock_guard lock(commands_mutex_);
    commands_.push_back(Command{op, std::move(transfer)});
    queued_.store(true);
  }
  if (urgent && tls_holder != this) signal();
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
      curl_easy_setopt(t->easy, CURLOPT_OPENSOCKETDATA, this);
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

void Driver::wake(const Woken& woken) {
  for (const auto& transfer : woken) transfer->changed.notify_one();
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
    if (!queued_.load()) return woken;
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

// A timer that rang before the library's limit (it was armed for an earlier one) is armed again for the limit:
// the library reports a limit once, not again after a timeout run that found nothing due.
void Driver::rearm_timer() noexcept {
  if (!armed_ && deadline_) arm_timer_at(*deadline_);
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
curl_socket_t Driver::on_open(void* user, curlsocktype, curl_sockaddr* address) {
  auto& d = *static_cast<Driver*>(user);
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

void Driver::run() {
  constexpr int kEvents = 16;
  epoll_event events[kEvents];
  for (;;) {
    const int n = ::epoll_wait(epoll_, events, kEvents, -1);
    if (n < 0 && errno != EINTR) return;
    if (stop_.load()) return;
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
    wake(woken);
  }
}

}  // namespace brimlet::platform::http::detail
