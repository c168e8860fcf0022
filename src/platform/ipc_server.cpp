#include "platform/ipc_server.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio.hpp>
#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "logging/excerpt.h"
#include "logging/log.h"
#include "platform/ipc_arrival_rate.h"
#include "platform/ipc_heavy_lane.h"
#include "platform/ipc_held_bytes.h"
#include "platform/ipc_protocol.h"
#include "platform/ipc_unwritten_answers.h"

namespace brimlet::platform::ipc {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::platform::ipc";
// What a connection's read buffer keeps between frames; the room a larger frame took is given back.
constexpr std::size_t kKeptInputCapacity = 64 * 1024;
// What one read asks of the socket.
constexpr std::size_t kReadBytes = 64 * 1024;
using Socket = asio::local::stream_protocol::socket;

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// A run of failures of one kind: only its first one and its end are logged, so that a flood of them (a client
// opening connections in a loop, a process out of descriptors) does not flood the log as well.
struct FailureRun {
  std::size_t count = 0;
  bool first() { return count++ == 0; }
  // The length of the run that a success ends, or 0 when none was going on.
  std::size_t end() { return std::exchange(count, 0); }
};

// A fifth of the descriptors the process may open, within sane bounds; the rest stays for the database, the mail
// servers and the log.
std::size_t default_max_connections() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 512;
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur) / 5, 8, 512);
}

}  // namespace

class Connection;

struct IpcServer::Core : std::enable_shared_from_this<IpcServer::Core> {
  Core(asio::io_context& io_context, std::filesystem::path socket_path, Handlers h, Options o)
      : io(io_context),
        path(std::move(socket_path)),
        handlers(std::move(h)),
        options(o),
        acceptor(asio::make_strand(io_context)),
        retry_timer(acceptor.get_executor()) {}

  void accept_next();
  void accept_failed(std::error_code ec);
  void adopt(Socket socket);
  void refuse(Socket& socket);

  // Closes the connections whose answers have waited longest until the total is below `limit`, and when none is
  // left, the frames still being read that make the least progress (first_to_close). `asking` is the connection
  // that needs the room; it is a candidate only when `asking_may_go` is false. False: `asking` itself was the one
  // to go (and is left for its caller to close).
  bool make_room(std::size_t limit, const Connection& asking, bool asking_may_go);
  // Frames still being read may hold half the total: past it the ones that stopped coming are closed, so that
  // clients that stop halfway through large frames never take the room every other connection's calls and answers
  // need, nor close a client whose frame is arriving at speed.
  std::size_t unfinished_bound() const { return options.max_held_bytes / 2; }
  void trim_unfinished();
  // A connection that may not read until the total falls is woken when it does.
  void wait_for_room(std::weak_ptr<Connection> waiting);
  void room_freed();

  asio::io_context& io;
  std::filesystem::path path;
  Handlers handlers;
  Options options;
  asio::local::stream_protocol::acceptor acceptor;
  // The acceptor's strand owns the timer, the retry delay and both failure runs.
  asio::steady_timer retry_timer;
  std::chrono::milliseconds retry_delay{0};
  FailureRun accept_failures;
  FailureRun refusals;
  HeldBytes held;
  // The part of `held` that frames still being read take.
  HeldBytes unfinished;
  std::shared_ptr<UnwrittenAnswers> unwritten = std::make_shared<UnwrittenAnswers>();
  // Two large frames at a time are read or written out: the runtime's other threads stay free for everyone else.
  HeavyLane lane{2};
  mutable std::mutex mutex;
  // Every connection until it is closed: a connection waiting for its turn (in the lane, for room, for answers
  // that commands still make) has no operation of its own in progress that would keep it.
  std::vector<std::shared_ptr<Connection>> connections;
  std::vector<std::weak_ptr<Connection>> waiting_for_room;  // under `mutex`
  std::atomic<bool> anyone_waiting{false};
  bool closed = false;
};

// One client. Everything that touches the socket or the output queue runs on the connection's strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Socket socket, std::shared_ptr<IpcServer::Core> core)
      : socket_(std::move(socket)), core_(std::move(core)), held_(core_->held), unfinished_(core_->unfinished) {}

  void start() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->read_next(); });
  }

  // An event for a subscribed client.
  void send_event(std::string frame) {
    asio::post(socket_.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
      self->enqueue(Outgoing::written(std::move(frame), {}));
    });
  }

  // The answer to a request of this connection, whose `request_bytes` the answer holds from now on. It waits as a
  // value and is written out as text only when its turn to be sent comes: the command's thread (the main loop for
  // most commands) never spends its time on a large answer's text, and the answers of a client that stopped
  // reading are never written out at all.
  // The answer counts as unwritten from here on, before it reaches the strand: an exit that follows the answer
  // waits for it.
  void answer(nlohmann::json id, nlohmann::ordered_json value, bool ok, std::size_t request_bytes) {
    asio::post(socket_.get_executor(), [self = shared_from_this(), id = std::move(id), value = std::move(value), ok,
                                        request_bytes, token = core_->unwritten->hand_over()]() mutable {
      const std::size_t bytes = text_size_up_to(value, self->core_->options.max_pending_output_bytes + 1);
      self->enqueue(Outgoing{{}, Unwritten{std::move(id), std::move(value), ok}, bytes, std::move(token)});
      self->held_.give_back(request_bytes);
    });
  }

  void close() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->shutdown(); });
  }

  // Closed for the others' sake: what it holds leaves the total at once, before its strand gets to the close.
  bool retire() {
    if (retired_.exchange(true, std::memory_order_acq_rel)) return false;
    closed_flag_.store(true, std::memory_order_release);
    held_.take_all();
    unfinished_.take_all();
    close();
    return true;
  }

  // Wakes a connection that waited for room in the total.
  void resume() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->continue_reading(); });
  }

  bool subscribed() const noexcept { return subscribed_.load(std::memory_order_acquire); }
  // The bytes of the frame it is in the middle of reading, and how fast they have lately come.
  std::size_t unfinished_bytes() const noexcept { return unfinished_.mine(); }
  const ArrivalRate& arrival() const noexcept { return arrival_; }
  bool open() const noexcept { return !closed_flag_.load(std::memory_order_acquire); }
  // Since when its first unsent answer has waited without the client taking any; 0 when nothing waits.
  std::int64_t waiting_since() const noexcept { return waiting_since_.load(std::memory_order_acquire); }

 private:
  static std::int64_t now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

  // Closed, or closed for the others' sake and about to be: nothing more is done for it.
  bool gone() const noexcept { return closed_ || retired_.load(std::memory_order_acquire); }

  // Takes the next frame, reading until its newline has come. The newline is looked for once per byte read, with
  // the C library's search: a client writing a frame of megabytes must not cost a byte-by-byte walk each time.
  // `just_read`: called as a read ends, on a stack of its own; a frame found in what an earlier read brought is
  // posted instead, so that a client that wrote a thousand frames at once is served one handler at a time.
  void read_next(bool just_read = false) {
    if (gone()) return;
    const std::size_t newline = input_.find('\n', searched_);
    if (newline != std::string::npos) {
      searched_ = 0;
      if (just_read)
        on_frame(newline + 1);
      else
        asio::post(socket_.get_executor(), [self = shared_from_this(), n = newline + 1] { self->on_frame(n); });
      return;
    }
    searched_ = input_.size();
    const std::size_t limit = core_->options.max_frame_bytes + 1;
    if (input_.size() >= limit) {
      logging::warn(kTarget, "[ipc] {} 바이트를 넘는 프레임 — 연결을 닫는다", core_->options.max_frame_bytes);
      shutdown();
      return;
    }
    unfinished_.set(input_.size());
    if (core_->unfinished.total() > core_->unfinished_bound()) {
      core_->trim_unfinished();
      if (gone()) return;
    }
    // The rest of a large frame is read in the lane, and only while its bytes are there to be read: a client that
    // stops halfway waits outside it for its next byte, holding no place that others need.
    if (input_.size() >= kHeavyFrameBytes && !reading_in_lane_) {
      read_more(1, /*then_lane=*/true);
      return;
    }
    std::error_code unknown;
    if (reading_in_lane_ && socket_.available(unknown) == 0) {
      leave_lane(&Connection::reading_in_lane_);
      read_next();
      return;
    }
    read_more(kReadBytes, /*then_lane=*/false);
  }

  // Reads up to `most` bytes. `then_lane`: the rest is read in the lane, once its turn comes. A read, not a wait for
  // the socket to be readable: such a wait misses the bytes that came before it began, and the client's end.
  void read_more(std::size_t most, bool then_lane) {
    const std::size_t limit = core_->options.max_frame_bytes + 1;
    const std::size_t before = input_.size();
    const std::size_t room = std::min(most, limit - before);
    input_.resize(before + room);
    socket_.async_read_some(asio::buffer(input_.data() + before, room),
                            [self = shared_from_this(), before, then_lane](std::error_code ec, std::size_t n) {
                              // A read that ends with the connection (closed meanwhile) brings nothing to keep.
                              if (ec || self->closed_) {
                                self->shutdown();
                                return;
                              }
                              self->input_.resize(before + n);
                              self->held_.add(n);
                              self->arrival_.record(n, std::chrono::steady_clock::now());
                              if (then_lane)
                                self->enter_lane(&Connection::reading_in_lane_, [](Connection& c) { c.read_next(); });
                              else
                                self->read_next(/*just_read=*/true);
                            });
  }

  // Takes a place in the lane, marked in `holds` (reading and writing each have one), and then runs `work` on this
  // connection's strand (not at all once it is closed).
  template <class Work>
  void enter_lane(bool Connection::*holds, Work work) {
    core_->lane.enter([weak = weak_from_this(), holds, work] {
      auto self = weak.lock();
      if (!self) return false;
      asio::post(self->socket_.get_executor(), [self, holds, work] {
        self.get()->*holds = true;
        if (self->closed_) {
          self->leave_lane(holds);
          return;
        }
        work(*self);
      });
      return true;
    });
  }

  void leave_lane(bool Connection::*holds) {
    if (std::exchange(this->*holds, false)) core_->lane.leave();
  }

  // The frame of `n` bytes (its newline included) at the front of the input, taken out of it.
  std::string take_line(std::size_t n) {
    // The smaller part is copied: the frame when more follows it, else what follows (the start of the next frame),
    // so that a frame of megabytes is moved out whole.
    std::string line;
    if (n < input_.size() - n) {
      line = input_.substr(0, n);
      input_.erase(0, n);
    } else {
      line = std::move(input_);
      input_.assign(line, n);
      line.resize(n);
    }
    line.pop_back();
    // One large frame (an image as a data: URL) must not leave its room held for the rest of the connection.
    if (input_.capacity() > kKeptInputCapacity && input_.size() <= kKeptInputCapacity) input_.shrink_to_fit();
    return line;
  }

  // A frame of `n` bytes (its newline included) is at the front of the input. Its bytes were held as they were read
  // and stay held until its answer is queued.
  void on_frame(std::size_t n) {
    if (closed_) return;
    paused_ = true;
    unfinished_.set(0);
    std::string line = take_line(n);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() < kHeavyFrameBytes) leave_lane(&Connection::reading_in_lane_);
    if (line.empty()) {
      held_.give_back(n);
      continue_reading();
      return;
    }
    ++owed_;
    if (line.size() < kHeavyFrameBytes) {
      handle(line, n);
      continue_reading();
      return;
    }
    // A large frame is read in the lane (it waits for its turn there when it came whole with a smaller read), and
    // nothing more is read from this client until it is.
    large_frame_ = std::move(line);
    large_frame_bytes_ = n;
    if (reading_in_lane_)
      handle_large_frame();
    else
      enter_lane(&Connection::reading_in_lane_, [](Connection& c) { c.handle_large_frame(); });
  }

  void handle_large_frame() {
    const std::string line = std::exchange(large_frame_, {});
    if (!gone()) handle(line, large_frame_bytes_);
    leave_lane(&Connection::reading_in_lane_);
    continue_reading();
  }

  // Starts the next read when this client may be read now; lines already buffered wait too. Does nothing while a
  // read is in progress.
  void continue_reading() {
    if (!paused_ || gone()) return;
    // At the bound of calls, or with answers waiting: nothing more is taken from this client until they drain.
    if (owed_ >= core_->options.max_calls_in_flight || !output_.empty()) return;
    // At the total, the clients whose answers wait longest give way; when none can, this one waits for room.
    const std::size_t limit = core_->options.max_held_bytes;
    if (core_->held.total() >= limit) core_->make_room(limit, *this, true);
    if (core_->held.total() >= limit) {
      watch_for_hangup();
      if (!gone()) core_->wait_for_room(weak_from_this());
      return;
    }
    stop_watching_for_hangup();
    paused_ = false;
    read_next();
  }

  // A connection waiting for room reads nothing, so the client's end would go unseen and its place in the table
  // kept for good: while it waits, the socket's hang-up is watched for (not its bytes, which stay unread).
  void watch_for_hangup() {
    if (watching_for_hangup_) return;
    watching_for_hangup_ = true;
    socket_.async_wait(Socket::wait_error,
                       asio::bind_cancellation_slot(hangup_watch_.slot(), [self = shared_from_this(),
                                                                           watch = ++hangup_watches_](std::error_code ec) {
                         // A watch stopped earlier may end after a later one began.
                         if (watch == self->hangup_watches_) self->watching_for_hangup_ = false;
                         if (!ec) self->shutdown();
                       }));
    // A hang-up before the watch began is seen by asking once.
    pollfd state{socket_.native_handle(), 0, 0};
    if (::poll(&state, 1, 0) > 0 && (state.revents & (POLLHUP | POLLERR)) != 0) shutdown();
  }

  // Reading goes on: a pending watch would keep the next read from being tried at once.
  void stop_watching_for_hangup() {
    if (watching_for_hangup_) hangup_watch_.emit(asio::cancellation_type::terminal);
    watching_for_hangup_ = false;
  }

  // `request_bytes`: what the frame holds until its answer is queued.
  void handle(std::string_view line, std::size_t request_bytes);

  // An answer of this connection that the transport made itself: the request's bytes go as it is queued.
  void enqueue_own(std::string frame, std::size_t request_bytes) {
    enqueue(Outgoing::written(std::move(frame), core_->unwritten->hand_over()));
    held_.give_back(request_bytes);
  }

  // An answer as a value until its text is written out; the text's size is judged until then.
  struct Unwritten {
    nlohmann::json id;
    nlohmann::ordered_json value;
    bool ok;
  };
  struct Outgoing {
    std::string frame;
    std::optional<Unwritten> unwritten;
    std::size_t bytes;
    // An answer's place among the unwritten ones; empty for an event.
    std::optional<UnwrittenAnswers::Token> answer;
    static Outgoing written(std::string frame, std::optional<UnwrittenAnswers::Token> answer) {
      const std::size_t bytes = frame.size();
      return Outgoing{std::move(frame), std::nullopt, bytes, std::move(answer)};
    }
  };

  void enqueue(Outgoing item) {
    if (gone()) return;
    // One large answer may pass; a backlog beyond the bound means the client stopped reading.
    if (!output_.empty() && pending_bytes_ + item.bytes > core_->options.max_pending_output_bytes) {
      logging::warn(kTarget, "[ipc] 읽지 않는 클라이언트 — 연결을 닫는다 (대기 {} 바이트)", pending_bytes_);
      shutdown();
      return;
    }
    const bool alone = output_.empty();
    pending_bytes_ += item.bytes;
    held_.add(item.bytes);
    if (alone) waiting_since_.store(now(), std::memory_order_release);
    output_.push_back(std::move(item));
    // Past the total, the clients that read least give way; one answer alone in its queue may pass.
    if (core_->held.total() > core_->options.max_held_bytes &&
        !core_->make_room(core_->options.max_held_bytes, *this, alone)) {
      logging::warn(kTarget, "[ipc] 대기 출력 총량이 상한 {} 바이트를 넘음 — 가장 오래 읽지 않은 연결을 닫는다",
                    core_->options.max_held_bytes);
      shutdown();
      return;
    }
    if (!writing_) write_next();
  }

  // Sends the first frame waiting; a large answer's text is written out in the lane first.
  void write_next() {
    writing_ = true;
    Outgoing& front = output_.front();
    if (front.unwritten && front.bytes >= kHeavyFrameBytes) {
      enter_lane(&Connection::writing_in_lane_, [](Connection& c) {
        c.write_out(c.output_.front());
        c.leave_lane(&Connection::writing_in_lane_);
        c.send_front();
      });
      return;
    }
    if (front.unwritten) write_out(front);
    send_front();
  }

  // The answer's text in place of its value; what it holds is what the text takes from now on.
  void write_out(Outgoing& item) {
    item.frame = item.unwritten->ok ? ok_frame(item.unwritten->id, item.unwritten->value)
                                    : err_frame(item.unwritten->id, item.unwritten->value);
    item.unwritten.reset();
    const std::size_t judged = std::exchange(item.bytes, item.frame.size());
    pending_bytes_ = pending_bytes_ - judged + item.bytes;
    if (item.bytes > judged)
      held_.add(item.bytes - judged);
    else
      held_.give_back(judged - item.bytes);
  }

  void send_front() {
    asio::async_write(socket_, asio::buffer(output_.front().frame),
                      [self = shared_from_this()](std::error_code ec, std::size_t) { self->on_written(ec); });
  }

  void on_written(std::error_code ec) {
    if (ec || closed_) {
      shutdown();
      // The frame the close left to its write goes now that the write has ended: it is never sent.
      output_.clear();
      writing_ = false;
      return;
    }
    const std::size_t written = output_.front().bytes;
    pending_bytes_ -= written;
    held_.give_back(written);
    if (output_.front().answer.has_value() && owed_ > 0) --owed_;
    output_.pop_front();
    // The client took an answer: whatever follows waits from now.
    waiting_since_.store(output_.empty() ? 0 : now(), std::memory_order_release);
    if (output_.empty())
      writing_ = false;
    else
      write_next();
    if (paused_) continue_reading();
    core_->room_freed();
  }

  void shutdown() {
    if (closed_) return;
    closed_ = true;
    closed_flag_.store(true, std::memory_order_release);
    retired_.store(true, std::memory_order_release);
    held_.take_all();
    unfinished_.take_all();
    leave_lane(&Connection::reading_in_lane_);
    leave_lane(&Connection::writing_in_lane_);
    // What waits is never sent; the frame being written (or waiting in the lane to be) stays until that ends.
    output_.erase(writing_ ? std::next(output_.begin()) : output_.begin(), output_.end());
    pending_bytes_ = output_.empty() ? 0 : output_.front().bytes;
    waiting_since_.store(0, std::memory_order_release);
    std::error_code ignored;
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
    // A frame of megabytes read halfway goes with the connection, not when the last handler lets go of it; only
    // now, when no read can still be writing into it.
    std::string().swap(input_);
    std::string().swap(large_frame_);
    {
      std::lock_guard lock(core_->mutex);
      std::erase(core_->connections, shared_from_this());
    }
    core_->room_freed();
  }

  Socket socket_;
  std::shared_ptr<IpcServer::Core> core_;
  HeldBytes::Share held_;
  HeldBytes::Share unfinished_;
  ArrivalRate arrival_;
  std::string input_;
  std::size_t searched_ = 0;  // the input before this holds no newline
  std::string large_frame_;  // a frame read, waiting for its turn in the lane
  std::size_t large_frame_bytes_ = 0;
  // The places this connection holds in the lane.
  bool reading_in_lane_ = false;
  bool writing_in_lane_ = false;
  std::deque<Outgoing> output_;
  std::size_t pending_bytes_ = 0;
  // Requests read whose answers are not yet written out.
  std::size_t owed_ = 0;
  bool paused_ = false;  // no read in progress: continue_reading decides when the next one starts
  bool writing_ = false;
  bool closed_ = false;
  bool watching_for_hangup_ = false;
  std::uint64_t hangup_watches_ = 0;
  asio::cancellation_signal hangup_watch_;
  std::atomic<bool> retired_{false};
  std::atomic<bool> closed_flag_{false};
  std::atomic<bool> subscribed_{false};
  std::atomic<std::int64_t> waiting_since_{0};
};

namespace {

// The open connection, `skipped` aside, whose frame still being read goes first when such frames need room; none
// when no frame is being read. A frame that stopped coming goes before one that still comes, the largest of them
// first (the fewest clients closed for the room); of frames that all still come, the slowest. A client sending a
// large frame at speed is thus closed only when every other one is faster.
std::shared_ptr<Connection> first_to_close(const std::vector<std::shared_ptr<Connection>>& connections,
                                           const Connection* skipped) {
  const auto now = std::chrono::steady_clock::now();
  std::shared_ptr<Connection> chosen;
  bool chosen_stalled = false;
  std::size_t chosen_recent = 0;
  for (const auto& c : connections) {
    if (!c->open() || c.get() == skipped || c->unfinished_bytes() == 0) continue;
    const std::size_t recent = c->arrival().recent(now);
    const bool stalled = recent < ArrivalRate::kStalledBelow;
    bool better = !chosen || (stalled && !chosen_stalled);
    if (chosen && stalled == chosen_stalled) {
      better = stalled ? c->unfinished_bytes() > chosen->unfinished_bytes()
                       : recent < chosen_recent ||
                             (recent == chosen_recent && c->unfinished_bytes() > chosen->unfinished_bytes());
    }
    if (!better) continue;
    chosen = c;
    chosen_stalled = stalled;
    chosen_recent = recent;
  }
  return chosen;
}

}  // namespace

bool IpcServer::Core::make_room(std::size_t limit, const Connection& asking, bool asking_may_go) {
  std::lock_guard lock(mutex);
  while (held.total() >= limit) {
    std::shared_ptr<Connection> slowest;
    std::int64_t oldest = 0;
    for (const auto& c : connections) {
      if (!c->open() || (asking_may_go && c.get() == &asking)) continue;
      const std::int64_t since = c->waiting_since();
      if (since != 0 && (!slowest || since < oldest)) {
        slowest = c;
        oldest = since;
      }
    }
    if (!slowest) {
      // Nobody's answers wait: the room is held by frames being read, or by calls the commands still run. A frame
      // that stopped coming goes rather than every other connection waiting on it.
      auto holder = first_to_close(connections, asking_may_go ? &asking : nullptr);
      if (!holder) return true;
      if (holder.get() == &asking) return false;
      if (holder->retire())
        logging::warn(kTarget, "[ipc] 보관 바이트 총량 상한 {} — 읽는 중인 프레임이 가장 더딘 연결을 닫는다",
                      options.max_held_bytes);
      continue;
    }
    if (slowest.get() == &asking) return false;
    if (slowest->retire())
      logging::warn(kTarget, "[ipc] 보관 바이트 총량 상한 {} — 답을 가장 오래 읽지 않은 연결을 닫는다",
                    options.max_held_bytes);
  }
  return true;
}

void IpcServer::Core::trim_unfinished() {
  std::lock_guard lock(mutex);
  while (unfinished.total() > unfinished_bound()) {
    auto holder = first_to_close(connections, nullptr);
    if (!holder) return;
    const std::size_t bytes = holder->unfinished_bytes();
    if (holder->retire())
      logging::warn(kTarget, "[ipc] 읽는 중인 프레임 총량 상한 {} 바이트 — 가장 더딘 프레임({} 바이트)의 연결을 닫는다",
                    unfinished_bound(), bytes);
  }
}

void IpcServer::Core::wait_for_room(std::weak_ptr<Connection> waiting) {
  {
    std::lock_guard lock(mutex);
    waiting_for_room.push_back(std::move(waiting));
    anyone_waiting.store(true, std::memory_order_release);
  }
  // The room may have come between the caller's look and the entry.
  room_freed();
}

// Wakes every waiting connection once the total is below the bound they wait on: each looks again on its own
// strand, and one that still finds no room waits again.
void IpcServer::Core::room_freed() {
  if (!anyone_waiting.load(std::memory_order_acquire) || held.total() >= options.max_held_bytes) return;
  std::vector<std::weak_ptr<Connection>> woken;
  {
    std::lock_guard lock(mutex);
    woken.swap(waiting_for_room);
    anyone_waiting.store(false, std::memory_order_release);
  }
  for (const auto& weak : woken)
    if (auto c = weak.lock()) c->resume();
}

struct IpcReply::State {
  State(std::weak_ptr<Connection> c, nlohmann::json call_id, std::size_t request)
      : connection(std::move(c)), id(std::move(call_id)), request_bytes(request) {}
  ~State() {
    if (claim()) send(nlohmann::ordered_json("the call ended without an answer"), /*ok=*/false);
  }
  bool claim() { return !answered.exchange(true, std::memory_order_acq_rel); }
  void send(nlohmann::ordered_json value, bool ok) {
    if (auto c = connection.lock()) c->answer(std::move(id), std::move(value), ok, request_bytes);
  }

  std::weak_ptr<Connection> connection;
  nlohmann::json id;
  std::size_t request_bytes;  // held for the call until its answer is queued
  std::atomic<bool> answered{false};
};

void IpcReply::ok(nlohmann::ordered_json value) const {
  if (state_->claim()) state_->send(std::move(value), /*ok=*/true);
}

void IpcReply::err(nlohmann::ordered_json error) const {
  if (state_->claim()) state_->send(std::move(error), /*ok=*/false);
}

bool IpcReply::answered() const { return state_->answered.load(std::memory_order_acquire); }

bool IpcReply::caller_gone() const {
  auto connection = state_->connection.lock();
  return !connection || !connection->open();
}

void Connection::handle(std::string_view line, std::size_t request_bytes) {
  Request request = parse_request(line);
  std::visit(Overloaded{
                 [&](CallRequest& call) {
                   logging::debug(kTarget, "[ipc] call {}", logging::excerpt(call.cmd));
                   IpcReply reply(std::make_shared<IpcReply::State>(weak_from_this(), call.id, request_bytes));
                   if (!core_->handlers.on_call) {
                     reply.err("the instance is not serving commands");
                     return;
                   }
                   core_->handlers.on_call(std::move(call), std::move(reply));
                 },
                 [&](SubscribeRequest& subscribe) {
                   subscribed_.store(true, std::memory_order_release);
                   enqueue_own(ok_frame(subscribe.id, nullptr), request_bytes);
                 },
                 [&](LaunchRequest& launch) {
                   enqueue_own(ok_frame(launch.id, nullptr), request_bytes);
                   if (core_->handlers.on_launch) core_->handlers.on_launch(std::move(launch.args), std::move(launch.cwd));
                 },
                 [&](LoadRequest& load) {
                   IpcReply reply(std::make_shared<IpcReply::State>(weak_from_this(), load.id, request_bytes));
                   if (!core_->handlers.on_load) {
                     reply.err("the instance is not serving loads");
                     return;
                   }
                   core_->handlers.on_load(std::move(load), std::move(reply));
                 },
                 [&](BadRequest& bad) { enqueue_own(err_frame(bad.id, bad.error), request_bytes); },
             },
             request);
}

void IpcServer::Core::accept_next() {
  acceptor.async_accept(asio::any_io_executor(asio::make_strand(io)),
                        [self = shared_from_this()](std::error_code ec, Socket socket) {
                          if (ec) {
                            if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
                            self->accept_failed(ec);
                            return;
                          }
                          if (std::size_t failed = self->accept_failures.end(); failed > 0) {
                            logging::info(kTarget, "[ipc] accept 재개 ({}회 실패 후)", failed);
                          }
                          self->retry_delay = std::chrono::milliseconds(0);
                          self->adopt(std::move(socket));
                          self->accept_next();
                        });
}

// A failed accept (out of descriptors above all) fails again at once while its cause lasts: retrying at once
// would spin. The pending callers stay queued in the listen backlog and are served when accepting works again.
void IpcServer::Core::accept_failed(std::error_code ec) {
  if (accept_failures.first()) logging::warn(kTarget, "[ipc] accept 실패: {} — 간격을 두고 다시 시도", ec.message());
  retry_delay = retry_delay.count() == 0 ? options.accept_retry_min : std::min(retry_delay * 2, options.accept_retry_max);
  retry_timer.expires_after(retry_delay);
  retry_timer.async_wait([self = shared_from_this()](std::error_code waited) {
    if (waited || !self->acceptor.is_open()) return;
    self->accept_next();
  });
}

// Over the connection bound: the caller learns why instead of waiting on a connection nobody reads.
void IpcServer::Core::refuse(Socket& socket) {
  if (refusals.first()) logging::warn(kTarget, "[ipc] 연결 수 상한 {} — 새 연결 거절", options.max_connections);
  std::string frame = err_frame(nullptr, "too many connections");
  (void)::send(socket.native_handle(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  std::error_code ignored;
  socket.close(ignored);
}

void IpcServer::Core::adopt(Socket socket) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      peer.uid != options.allowed_uid) {
    logging::warn(kTarget, "[ipc] 다른 사용자의 연결 거부 (uid {})", static_cast<unsigned>(peer.uid));
    std::error_code ignored;
    socket.close(ignored);
    return;
  }
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    std::erase_if(connections, [](const std::shared_ptr<Connection>& c) { return !c->open(); });
    if (connections.size() < options.max_connections) {
      connection = std::make_shared<Connection>(std::move(socket), shared_from_this());
      connections.push_back(connection);
    }
  }
  if (!connection) {
    refuse(socket);
    return;
  }
  if (std::size_t refused = refusals.end(); refused > 0)
    logging::info(kTarget, "[ipc] 연결 수용 재개 ({}개 거절 후)", refused);
  connection->start();
}

IpcServer::Options IpcServer::Options::defaults() {
  return Options{kMaxFrameBytes,
                 64u * 1024u * 1024u,
                 256u * 1024u * 1024u,
                 ::geteuid(),
                 default_max_connections(),
                 64,
                 std::chrono::milliseconds(10),
                 std::chrono::seconds(1)};
}

std::expected<std::unique_ptr<IpcServer>, std::string> IpcServer::listen(asio::io_context& io,
                                                                         const std::filesystem::path& socket_path,
                                                                         Handlers handlers) {
  return listen(io, socket_path, std::move(handlers), Options::defaults());
}

std::expected<std::unique_ptr<IpcServer>, std::string> IpcServer::listen(asio::io_context& io,
                                                                         const std::filesystem::path& socket_path,
                                                                         Handlers handlers, Options options) {
  auto core = std::make_shared<Core>(io, socket_path, std::move(handlers), options);
  // The caller holds the instance lock, so a socket file here is a leftover of a run that ended without
  // removing it.
  std::error_code fs_ec;
  std::filesystem::remove(socket_path, fs_ec);
  // The socket is bound, restricted and listening under a name of its own before it takes the public one: a
  // caller that finds the path connects, never meets a socket that still refuses (bound, not yet listening) or
  // one that is open to others for a moment. Only when that name would not fit is the path bound directly.
  constexpr std::size_t kLongestPath = sizeof(sockaddr_un{}.sun_path) - 1;
  if (socket_path.native().size() > kLongestPath) {
    return std::unexpected("cannot listen on " + socket_path.string() + ": the path is too long for a socket");
  }
  std::filesystem::path bound_path = socket_path;
  bound_path += ".new";
  if (bound_path.native().size() > kLongestPath) bound_path = socket_path;
  std::filesystem::remove(bound_path, fs_ec);
  std::error_code ec;
  asio::local::stream_protocol::endpoint endpoint(bound_path.string());
  core->acceptor.open(endpoint.protocol(), ec);
  if (!ec) core->acceptor.bind(endpoint, ec);
  if (!ec && ::chmod(bound_path.c_str(), 0600) != 0) ec = std::error_code(errno, std::generic_category());
  if (!ec) core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec && bound_path != socket_path) std::filesystem::rename(bound_path, socket_path, ec);
  if (ec) {
    if (bound_path != socket_path) std::filesystem::remove(bound_path, fs_ec);
    return std::unexpected("cannot listen on " + socket_path.string() + ": " + ec.message());
  }
  asio::dispatch(core->acceptor.get_executor(), [core] { core->accept_next(); });
  return std::unique_ptr<IpcServer>(new IpcServer(std::move(core)));
}

IpcServer::~IpcServer() { close(); }

void IpcServer::publish(const EventDelivery& delivery) {
  std::vector<std::shared_ptr<Connection>> subscribers;
  {
    std::lock_guard lock(core_->mutex);
    for (const auto& c : core_->connections)
      if (c->subscribed() && c->open()) subscribers.push_back(c);
  }
  if (subscribers.empty()) return;
  std::string frame = event_frame(delivery.event, *delivery.payload, delivery.window);
  for (const auto& c : subscribers) c->send_event(frame);
}

void IpcServer::close() {
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->closed) return;
    core_->closed = true;
    connections.swap(core_->connections);
  }
  // The path goes before the listener stops: a caller that finds the path then always connects, and one that
  // comes during the close finds no instance instead of a refusal from a socket nobody listens on.
  std::error_code ignored;
  std::filesystem::remove(core_->path, ignored);
  asio::post(core_->acceptor.get_executor(), [core = core_] {
    std::error_code ignored;
    core->acceptor.close(ignored);
    core->retry_timer.cancel();
  });
  for (const auto& c : connections) c->close();
}

bool IpcServer::wait_for_answers(std::chrono::steady_clock::time_point deadline) const {
  return core_->unwritten->wait_until_written(deadline);
}

std::size_t IpcServer::unwritten_answers() const { return core_->unwritten->count(); }

std::size_t IpcServer::connection_count() const {
  std::lock_guard lock(core_->mutex);
  std::size_t live = 0;
  for (const auto& c : core_->connections)
    if (c->open()) ++live;
  return live;
}

std::size_t IpcServer::held_bytes() const { return core_->held.total(); }

}  // namespace brimlet::platform::ipc
