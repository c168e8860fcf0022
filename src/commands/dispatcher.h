#pragma once
// The command dispatcher: matches a call's name exactly against the registry, checks its arguments, and runs the
// body where its kind says (synchronous on the calling thread, which is the main thread; asynchronous as a
// detached task on the runtime). Every call it accepts is answered exactly once.
#include <nlohmann/json.hpp>

#include <asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string>

#include "commands/outcome.h"
#include "commands/registry.h"
#include "platform/app_handle.h"

namespace brimlet::commands {

struct Call {
  std::string command;
  nlohmann::json args;  // an object, or null for none
  std::string window;
  std::vector<std::string> repeated_args;  // JSON Pointers into args of keys the frame wrote twice
  std::function<bool()> caller_gone;        // whether the caller left; empty: it never does
};

class Dispatcher {
 public:
  struct Context {
    platform::AppHandle app;
    asio::any_io_executor executor;  // the async runtime
    // The placed AppState, or null before the setup hook places it.
    std::function<std::shared_ptr<const app::AppState>()> state;
  };

  Dispatcher(const Registry& registry, Context context);

  // True: the call belongs to a command and will be answered through `respond`. False: no such command; the call
  // is released unanswered and the caller refuses it.
  bool dispatch(Call call, const Responder& respond) const;

 private:
  const Registry& registry_;
  Context context_;
};

// The refusal text for a name that is not a command (a long name is cut to an excerpt).
std::string unknown_command_text(std::string_view name);

}  // namespace brimlet::commands
