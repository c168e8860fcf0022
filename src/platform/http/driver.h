#pragma once
// Inside the transport: the driver of every transfer (one curl multi handle), and a transfer's state shared
// between libcurl's callbacks and the coroutine that waits for it. Only the transport's own files include this
// header.
#include <asio/any_io_executor.hpp>
#include <curl/curl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/http/form.h"
#include "platform/http/headers.h"
#include "platform/http/server_slots.h"
#include "platform/http/transport_error.h"
#include "rt/notify.h"
#include "rt/semaphore.h"

namespace brimlet::platform::http::detail {

struct Transfer;

// One file part being streamed: opened on the first read, read in the pieces the library asks for.
struct FileStream {
  FilePart spec;
  Transfer* owner = nullptr;
  std::FILE* file = nullptr;
  std::uint64_t sent = 0;
  int last_percent = -1;
  ~FileStream();
};

struct Transfer {
  explicit Transfer(std::size_t read_ahead_bytes) : read_ahead(read_ahead_bytes) {}
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Frees the library's objects; the handle must be out of the multi handle.
  void release_curl() noexcept;
  // Gives up the easy handle for another transfer of the same transport, its shared options kept and nothing of
  // this transfer's left in it; the rest is freed as by release_curl. The handle must be out of the multi handle.
  CURL* recycle_curl() noexcept;

  // Set up by the caller before the driver sees the transfer; afterwards touched under the driver's lock only.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  std::string body;
  std::vector<std::unique_ptr<FileStream>> files;
  // Set when the transport resolved the host itself: a connection may go only to these addresses (16 bytes each,
  // IPv4 in the first four), every other socket is refused and `socket_refused` set.
  bool pinned = false;
  std::vector<std::array<unsigned char, 17>> pinned_addresses;  // [0] is 4 or 6, then the octets
  curl_slist* resolve_list = nullptr;
  std::atomic<bool> socket_refused{false};
  class Driver* driver_for_sockets = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  bool in_multi = false;  // under the driver's lock
  bool wake = false;      // under the driver's lock: the callbacks had news for the reader
  bool retire_soon = false;  // under the driver's lock: dropped running or with a form (see Driver::apply)
  bool wake_early = true;    // under the driver's lock: the reader hears of its headers from the callback (on_header)
  const std::size_t read_ahead;

  std::atomic<bool> connected{false};
  // Set before the transfer starts: the request goes out at most once. The library resends a request on a new
  // connection when the one it used closed before any answer; the second start is refused (see on_connected).
  bool at_most_once = false;
  rt::Notify changed;  // one waiter at a time: the coroutine that owns the transfer

  std::mutex mutex;  // guards everything below
  bool headers_done = false;
  int status = 0;
  Headers headers;
  std::string buffer;  // body bytes not yet taken by the reader
  bool paused = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::string error_text;
  std::string upload_failure;  // why a file part stopped the upload, or why a resend was refused

  TransportError failure() const;  // call with `mutex` held, after `finished`

  // The transport's slot for the server while the transfer counts against it (see server_slots.h), under `mutex`.
  ServerSlot server_slot;
  // Gives the slot back (once the answer has arrived whole, or the reader let it go), never under `mutex` or the
  // driver's lock: the next request of the server may start at once on this thread. `only_finished`: only when the
  // library is done with the transfer, its connection back in the pool.
  void give_back_server_slot(bool only_finished = false) noexcept;
};

// Drives every transfer of a transport through one curl multi handle. The multi handle and its easy handles are
// used under one lock. The driver's epoll set holds the sockets and the library's timer; a caller that starts,
// pauses or drops a transfer takes the lock itself when it is free, so that a request leaves without waking
// anyone. Readers are resumed through their transfer's Notify, on their own executors.
//
// Who waits on the epoll set: given an executor, its context's reactor does (the set is one more descriptor
// there), the turns run as handlers on the context's threads and a reader resumes on the thread that read its
// answer, after the turn; otherwise, or once that context shuts down, a thread of the driver's own. The first
// saves a wake-up of another thread per answer.
class Driver {
 public:
  // Fails when the kernel gives no epoll, eventfd or timerfd (out of descriptors), or no thread.
  static std::expected<std::shared_ptr<Driver>, std::string> create(CURLM* multi, asio::any_io_executor executor);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // An easy handle for a new transfer: one of earlier transfers, set up with the transport's shared options
  // (`configured`), or a new one (null when the library has no memory). Any thread.
  CURL* take_handle(bool& configured);
  void add(std::shared_ptr<Transfer> transfer);
  // Takes the transfer out (when still running) and frees its library objects.
  void remove(std::shared_ptr<Transfer> transfer);
  void unpause(std::shared_ptr<Transfer> transfer);
  // Transfers in the library's hands or waiting for their readers (not those dropped, whose handles only wait
  // for their reset).
  std::size_t active() const noexcept { return active_.load(); }

 private:
  enum class Op { add, remove, unpause };
  struct Command {
    Op op;
    std::shared_ptr<Transfer> transfer;
  };
  friend class ReactorMembers;
  struct Reactor;
  explicit Driver(CURLM* multi);
  // Transfers whose readers have news, told after the lock is let go.
  using Woken = std::vector<std::shared_ptr<Transfer>>;
  void submit(Op op, std::shared_ptr<Transfer> transfer, bool urgent);
  void take_up_left_work();
  static void wake(const Woken& woken, bool after_turn);
  void signal() noexcept;
  // One wait on the epoll set (up to `timeout_ms`, -1 for ever) and the work it brought; the events it took.
  int turn(int timeout_ms);
  std::expected<void, std::string> start_thread();
  void run();
  // With the reactor: one turn, then a wait in the reactor (arm).
  void pump();
  void post_pump();
  void arm();
  bool ready_now() const noexcept;
  // The reactor's context shuts down: its objects are gone soon, the driver's thread takes over.
  void leave_reactor();
  // Everything below runs under `mutex_`.
  void apply(const Command& command);
  Woken settle();
  void run_due();
  void collect_finished();
  Woken take_woken();
  void retire_finished();
  void arm_timer(long ms) noexcept;
  void arm_timer_at(std::chrono::steady_clock::time_point when) noexcept;
  void rearm_timer() noexcept;
  static int on_timer(CURLM* multi, long timeout_ms, void* user);
  static int on_socket(CURL* easy, curl_socket_t socket, int what, void* user, void* socket_data);
  static curl_socket_t on_open(void* user, curlsocktype purpose, curl_sockaddr* address);
  static int on_close(void* user, curl_socket_t socket);
  void unwatch(curl_socket_t socket) noexcept;

  // What epoll holds for a socket of the library's, and whether the library still wants to hear of it.
  struct Watch {
    bool connection = false;  // opened through on_open: closed through on_close, so its number is not reused unseen
    bool in_epoll = false;
    std::uint32_t events = 0;
    bool wanted = false;
  };

  CURLM* multi_;
  const int epoll_;
  const int signal_;  // eventfd: queued work that cannot wait, or the end
  const int timer_;   // timerfd: the library's next timeout
  std::atomic<bool> stop_{false};

  std::mutex mutex_;  // the multi handle, its easy handles, and what follows up to the next mutex
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> transfers_;
  // Transfers dropped by their readers, freed once the new requests of the same turn are on their way.
  std::vector<std::shared_ptr<Transfer>> retired_;
  bool due_ = false;  // the library asked for a timeout run now
  bool started_ = false;  // a request was started since the last retire_finished
  std::unordered_map<curl_socket_t, Watch> watches_;
  // The library's next limit, and when the timer rings (none: disarmed, or rung and not yet armed again).
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::optional<std::chrono::steady_clock::time_point> armed_;

  std::mutex commands_mutex_;
  std::vector<Command> commands_;  // work left for the holder of `mutex_`
  std::atomic<bool> queued_{false};

  std::mutex pool_mutex_;
  std::vector<CURL*> pool_;  // handles of finished transfers, under pool_mutex_
  std::atomic<std::size_t> active_{0};

  asio::any_io_executor executor_;  // none: the driver's thread waits
  std::weak_ptr<Driver> self_;      // for the reactor's handlers, which must not keep the driver alive
  std::mutex reactor_mutex_;
  std::unique_ptr<Reactor> reactor_;  // under reactor_mutex_; gone once the context shut down
  std::thread thread_;
};

// The libcurl callbacks of a transfer, installed by the transport.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);
int on_connected(void* user, char*, char*, int, int);
std::size_t read_file_part(char* buffer, std::size_t size, std::size_t count, void* user);
int seek_file_part(void* user, curl_off_t offset, int origin);

}  // namespace brimlet::platform::http::detail
