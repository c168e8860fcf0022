/*
 * Keeps one process-wide deadline and a watcher thread that ends the process when it passes. The
 * first end_process_by call starts the watcher; later calls update the shared state under its
 * mutex and wake the watcher when the time moves earlier. Without an ending function, the process
 * ends by _exit.
 */
#include "app_exit/exit_deadline.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "logging/log.h"

namespace brimlet::app_exit {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::app_exit";

struct Deadline {
  std::mutex mutex;
  std::condition_variable moved;
  std::optional<std::chrono::steady_clock::time_point> at;
  int code = 0;
  EndProcess end = nullptr;
};

// Never destroyed: the watcher may still wait on it while the process runs its static destructors.
Deadline& deadline_state() {
  static Deadline* state = new Deadline();
  return *state;
}

[[noreturn]] void watch(Deadline& state) {
  std::unique_lock lock(state.mutex);
  while (std::chrono::steady_clock::now() < *state.at) state.moved.wait_until(lock, *state.at);
  const int code = state.code;
  const EndProcess end = state.end;
  lock.unlock();
  logging::warn(kTarget, "[app_exit] 종료가 제한 시간 안에 끝나지 않음 — 멈추지 않는 작업을 버리고 프로세스 종료 (code={})",
                code);
  if (end) end(code);
  ::_exit(code);
}

}  // namespace

void end_process_by(std::chrono::steady_clock::time_point deadline, int code, EndProcess end) {
  Deadline& state = deadline_state();
  std::lock_guard lock(state.mutex);
  state.code = code;
  if (end) state.end = end;
  if (state.at) {
    // Armed for 10 s from now, a call for 3 s shortens the wait, while a call for 20 s leaves the
    // time as it is and only its code is kept.
    if (deadline < *state.at) {
      state.at = deadline;
      state.moved.notify_all();
    }
    return;
  }
  state.at = deadline;
  // The time is set before the thread starts because watch reads it without testing that it is
  // there.
  std::thread([&state] { watch(state); }).detach();
}

}  // namespace brimlet::app_exit
