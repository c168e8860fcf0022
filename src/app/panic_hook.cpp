#include "app/panic_hook.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "logging/log.h"

namespace brimlet::app {
namespace {

std::terminate_handler g_previous_terminate = nullptr;

struct FatalSignal {
  int number;
  const char* line;  // written as is from the signal handler
  struct sigaction previous;
};

FatalSignal g_signals[] = {
    {SIGSEGV, "[panic] fatal signal SIGSEGV\n", {}}, {SIGBUS, "[panic] fatal signal SIGBUS\n", {}},
    {SIGFPE, "[panic] fatal signal SIGFPE\n", {}},   {SIGILL, "[panic] fatal signal SIGILL\n", {}},
    {SIGABRT, "[panic] fatal signal SIGABRT\n", {}},
};

void on_terminate() {
  std::string description = "terminate called without an active exception";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      description = std::string("uncaught exception: ") + e.what();
    } catch (...) {
      description = "uncaught exception of unknown type";
    }
  }
  logging::error(logging::kRootTarget, "[panic] {}", description);
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

// Only async-signal-safe calls here: the facade may hold its own lock when the fault hits, so the line goes to
// standard error directly; then the earlier disposition is restored and the signal raised again.
void on_fatal_signal(int number) {
  for (auto& fatal : g_signals) {
    if (fatal.number != number) continue;
    ssize_t ignored = ::write(STDERR_FILENO, fatal.line, std::strlen(fatal.line));
    (void)ignored;
    ::sigaction(number, &fatal.previous, nullptr);
    ::raise(number);
    return;
  }
}

}  // namespace

void install_panic_hook() {
  g_previous_terminate = std::set_terminate(&on_terminate);
  for (auto& fatal : g_signals) {
    struct sigaction action {};
    action.sa_handler = &on_fatal_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_NODEFER;
    ::sigaction(fatal.number, &action, &fatal.previous);
  }
}

}  // namespace brimlet::app
