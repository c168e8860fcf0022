/*
 * Compares resident memory with the allocator's blocks in use at a fixed interval and trims the
 * heaps when the gap is too wide. The figures are taken again after a trim, for the log line.
 */
#include "app/memory_return.h"

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "logging/log.h"
#include "rt/blocking.h"
#include "rt/interval.h"
#include "rt/task.h"

namespace brimlet::app {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib";
constexpr auto kCheckEvery = std::chrono::seconds(3);

std::uint64_t resident_bytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  const int read = std::fscanf(statm, "%llu %llu", &size, &resident);
  std::fclose(statm);
  // The second field counts pages: 2560 pages of 4096 bytes are 10 MiB. A failed read gives 0,
  // which never passes the threshold and so starts no trim.
  return read == 2 ? resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

asio::awaitable<void> return_memory_now_and_then() {
  rt::Interval every(kCheckEvery, rt::system_clock(), rt::MissedTick::skip);
  for (;;) {
    co_await every.tick();
    const MemoryFigures now = memory_figures();
    // With 100 MiB in use, 150 MiB resident is left alone and 170 MiB is trimmed, as the limit is
    // 164.
    if (now.resident <= now.in_use + kResidentSlack) continue;
    // Trimming walks every heap and can take a while, so it stays off the executor's threads.
    auto work = [] { return return_free_memory(); };
    const MemoryFigures after = co_await rt::spawn_blocking(std::move(work));
    logging::debug(kTarget, "[memory] 빈 페이지 반환: {} MiB → {} MiB (사용 중 {} MiB)", now.resident >> 20,
                   after.resident >> 20, after.in_use >> 20);
  }
}

}  // namespace

MemoryFigures memory_figures() {
  const struct mallinfo2 info = ::mallinfo2();
  return MemoryFigures{resident_bytes(), info.uordblks + info.hblkhd};
}

MemoryFigures return_free_memory() {
  ::malloc_trim(0);
  return memory_figures();
}

void start_memory_return(const asio::any_io_executor& executor) {
  rt::spawn_detached(executor, return_memory_now_and_then(), "memory return");
}

}  // namespace brimlet::app
