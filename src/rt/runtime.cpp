#include "rt/runtime.h"

#include "rt/detail/wait_queue.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace brimlet::rt {
namespace {

void* run_worker(void* arg) {
  auto* context = static_cast<asio::io_context*>(arg);
  for (;;) {
    try {
      context->run();
      return nullptr;
    } catch (const std::exception& e) {
      // A handler threw past its own task: keep the worker alive, the task that threw is already gone.
      std::fprintf(stderr, "[rt] worker caught an escaped exception: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[rt] worker caught an escaped exception\n");
    }
  }
}

// The processors this process may run on: a process confined to a few cores (a container's CPU set, taskset) gets
// that many workers, not one per processor of the machine, which only queue up behind each other there.
unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Work on a worker is not all awaiting: a pull's write slice and an expansion's reads run SQLite synchronously. With
// one worker per core on two cores, both could be inside such work while a caller's frame waited on the socket to
// be read at all, and an edit during a large pull took 100-160 ms more than alone. A few workers more than cores
// let the kernel share the cores at its own granularity, and the frame is read and the edit queued for the lock
// while the slice in hand runs on.
constexpr unsigned kFewestWorkers = 4;

std::unique_ptr<Runtime> g_process_runtime;
std::atomic<bool> g_has_process_runtime{false};

}  // namespace

Runtime::Runtime(unsigned threads, std::size_t stack_bytes)
    : guard_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
          context_.get_executor())) {
  if (threads == 0) threads = std::max(kFewestWorkers, usable_processors());
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  for (unsigned i = 0; i < threads; ++i) {
    pthread_t id;
    if (pthread_create(&id, &attr, &run_worker, &context_) != 0) {
      pthread_attr_destroy(&attr);
      shutdown();
      throw std::runtime_error("creating the async runtime failed: cannot start a worker thread");
    }
    workers_.push_back(static_cast<unsigned long>(id));
  }
  pthread_attr_destroy(&attr);
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  guard_.reset();
  context_.stop();
  for (auto id : workers_) pthread_join(static_cast<pthread_t>(id), nullptr);
  workers_.clear();
  context_.shutdown();
  // Parked waits were let go by the shutdown; a grant already on its way from another thread may still hold
  // copies of our executor, which must not outlive the context.
  detail::wait_for_deliveries(std::chrono::seconds(2));
}

Runtime& process_runtime() {
  if (!g_has_process_runtime.load(std::memory_order_acquire)) {
    std::fprintf(stderr, "process runtime used before it was built\n");
    std::abort();
  }
  return *g_process_runtime;
}

void install_process_runtime(std::unique_ptr<Runtime> runtime) {
  if (g_has_process_runtime.load()) return;  // set once; a second install keeps the first runtime
  g_process_runtime = std::move(runtime);
  g_has_process_runtime.store(true, std::memory_order_release);
}

bool has_process_runtime() noexcept { return g_has_process_runtime.load(std::memory_order_acquire); }

}  // namespace brimlet::rt
