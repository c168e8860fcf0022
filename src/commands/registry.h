#pragma once
// The bodies of the application commands, registered per area at start. Only names of the command table can be
// registered, each once and with its table kind; anything else is a programming error that stops the process at
// start. A table name without a body is refused like an unknown name.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commands/args.h"
#include "commands/command_table.h"
#include "commands/outcome.h"
#include "platform/app_handle.h"

namespace brimlet::app {
struct AppState;
}

namespace brimlet::commands {

// The one-shot answer of a call: copies share one state; the first answer goes to the sink, later ones are
// dropped.
class Responder {
 public:
  using Sink = std::function<void(Outcome outcome)>;
  explicit Responder(Sink sink);
  void operator()(Outcome outcome) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// What a body gets besides its arguments.
struct CallContext {
  platform::AppHandle app;
  std::string window;                          // label of the calling window
  std::shared_ptr<const app::AppState> state;  // never null for bodies registered with Needs::state
  std::string_view command;                    // the table's name of the command
  // The call's answer, for the rare body that must answer before it has finished (one that ends the process);
  // the outcome it returns afterwards is then dropped.
  Responder respond{[](Outcome) {}};
  std::vector<std::string> repeated_args;      // JSON Pointers into the arguments of keys written twice
  // Whether the caller left (its connection closed): long work done only for its answer may stop. Empty: the
  // caller never leaves (in-process calls).
  std::function<bool()> caller_gone;
};

using SyncBody = std::function<Outcome(const CallContext& call, const Args& args)>;
using AsyncBody = std::function<asio::awaitable<Outcome>(CallContext call, Args args)>;

enum class Needs { nothing, state };

class Registry {
 public:
  struct Entry {
    const CommandSpec* spec = nullptr;
    std::vector<Param> params;
    Needs needs = Needs::nothing;
    SyncBody sync;
    AsyncBody async;
  };

  void add_sync(std::string_view name, std::vector<Param> params, SyncBody body, Needs needs = Needs::nothing);
  void add_async(std::string_view name, std::vector<Param> params, AsyncBody body, Needs needs = Needs::nothing);

  // The entry for a name equal byte for byte to a table name that has a body; null otherwise.
  const Entry* find(std::string_view name) const;
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  void add(std::string_view name, CommandKind kind, Entry entry);
  std::unordered_map<std::string_view, Entry> entries_;  // keys view the static table
};

}  // namespace brimlet::commands
