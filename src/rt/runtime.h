#pragma once
// The one multi-thread async runtime of the process: an io_context run by a pool of worker threads with large
// stacks. Every async command and background task runs here; the main thread only runs the platform loop.
#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace brimlet::rt {

namespace detail {
// An io_context whose services can be shut down (pending work destroyed) before the context itself goes.
class StoppableContext : public asio::io_context {
 public:
  using asio::execution_context::shutdown;
};
}  // namespace detail

inline constexpr std::size_t kWorkerStackBytes = 16u * 1024u * 1024u;

class Runtime {
 public:
  // threads == 0 means one per logical processor this process may run on, and never fewer than four.
  explicit Runtime(unsigned threads = 0, std::size_t stack_bytes = kWorkerStackBytes);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() noexcept { return context_; }
  asio::any_io_executor executor() noexcept { return context_.get_executor(); }
  unsigned thread_count() const noexcept { return static_cast<unsigned>(workers_.size()); }

  // Stops the workers and joins them, then destroys the pending work (queued handlers, parked waits and the
  // tasks they belong to) at once, while what those tasks hold can still be torn down: left to the context's own
  // destruction, that happens as late as the runtime object goes, for the process runtime after the libraries
  // the tasks use have shut down. Used at process exit and by tests.
  void shutdown();

 private:
  detail::StoppableContext context_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<unsigned long> workers_;  // pthread_t
};

// The process-wide runtime, built once by the process entry. Aborts when asked for before it exists.
Runtime& process_runtime();
void install_process_runtime(std::unique_ptr<Runtime> runtime);
bool has_process_runtime() noexcept;

}  // namespace brimlet::rt
