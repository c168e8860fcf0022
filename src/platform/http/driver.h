#pragma once
// Inside the transport: the thread that drives every transfer through one curl multi handle, and a transfer's
// state shared between that thread (libcurl's callbacks) and the coroutine that waits for it. Only
// transport.cpp and driver.cpp include this header.
#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/http/form.h"
#include "platform/http/headers.h"
#include "platform/http/transport_error.h"
#include "rt/notify.h"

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
  // Gives up the easy handle, reset, for another transfer; the rest is freed as by release_curl. The handle must
  // be out of the multi handle.
  CURL* recycle_curl() noexcept;

  // Set up on the caller's thread before the driver sees the transfer; afterwards touched by the driver only.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  std::string body;
  std::vector<std::unique_ptr<FileStream>> files;
  char error_buffer[CURL_ERROR_SIZE] = {};
  bool in_multi = false;  // driver thread
  bool wake = false;      // driver thread: the callbacks had news for the reader
  const std::size_t read_ahead;

  std::atomic<bool> connected{false};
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
  std::string upload_failure;  // why a file part stopped the upload

  TransportError failure() const;  // call with `mutex` held, after `finished`
};

class Driver {
 public:
  explicit Driver(CURLM* multi);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // An easy handle for a new transfer: a reset one from earlier transfers, or a new one (null when the library
  // has no memory). Any thread.
  CURL* take_handle();
  void add(std::shared_ptr<Transfer> transfer);
  // Takes the transfer out (when still running) and frees its library objects on the driver thread.
  void remove(std::shared_ptr<Transfer> transfer);
  void unpause(std::shared_ptr<Transfer> transfer);
  std::size_t active() const noexcept { return active_.load(); }

 private:
  enum class Op { add, remove, unpause };
  struct Command {
    Op op;
    std::shared_ptr<Transfer> transfer;
  };
  void post(Op op, std::shared_ptr<Transfer> transfer, bool wake_driver = true);
  void wake_readers();
  void run();
  void apply(const Command& command);
  void collect_finished();
  void retire_finished();  // driver thread

  CURLM* multi_;
  std::mutex mutex_;
  std::vector<Command> commands_;
  bool stop_ = false;
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> transfers_;  // driver thread
  // Finished transfers dropped by their readers, freed once the turn's new requests are on their way.
  std::vector<std::shared_ptr<Transfer>> retired_;  // driver thread
  std::mutex pool_mutex_;
  std::vector<CURL*> pool_;  // reset handles, under pool_mutex_
  std::atomic<std::size_t> active_{0};
  std::thread thread_;
};

// The libcurl callbacks of a transfer, installed by the transport.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);
int on_connected(void* user, char*, char*, int, int);
std::size_t read_file_part(char* buffer, std::size_t size, std::size_t count, void* user);
int seek_file_part(void* user, curl_off_t offset, int origin);

}  // namespace brimlet::platform::http::detail
