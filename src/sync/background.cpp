/*
 * Keeps one optional executor for the whole process behind a mutex; readers get a copy, so setting
 * or clearing it affects only the calls that follow.
 */
#include "sync/background.h"

#include <mutex>

#include "rt/task.h"

namespace brimlet::sync {
namespace {

std::mutex g_mutex;
std::optional<asio::any_io_executor>* g_executor = new std::optional<asio::any_io_executor>();

}  // namespace

asio::any_io_executor background_executor() {
  std::lock_guard lock(g_mutex);
  return *g_executor ? **g_executor : rt::process_executor();
}

void set_background_executor(std::optional<asio::any_io_executor> executor) {
  std::lock_guard lock(g_mutex);
  *g_executor = std::move(executor);
}

}  // namespace brimlet::sync
