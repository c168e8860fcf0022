/*
 * Looks a call up in the registry, checks it, runs its body and passes one outcome to the sink.
 * Copies of a Responder share one State, so the synchronous path, the coroutine and its completion
 * handler may all try to answer and the first wins. Running tasks keep pointers and views into the
 * registry, which must therefore outlive them.
 */
#include "commands/dispatcher.h"

#include <fmt/core.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <exception>
#include <optional>

#include "commands/page_error.h"
#include "logging/excerpt.h"
#include "logging/log.h"

namespace brimlet::commands {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands";

// Argument and state checks shared by both kinds; runs before any body.
std::optional<CommandError> refuse_before_body(const Registry::Entry& entry, const CallContext& context,
                                               const nlohmann::json& args) {
  // Arguments are checked before state, so a malformed call gets its argument error even while no
  // state is placed.
  if (auto error = check_args(entry.spec->name, args, entry.params, context.repeated_args)) return error;
  if (entry.needs == Needs::state && !context.state)
    return CommandError::text(
        fmt::format("state not placed for parameter `state` of command `{}`", entry.spec->name));
  return std::nullopt;
}

CommandError escaped_exception_error(std::string_view command) {
  return CommandError::text(fmt::format("command `{}` failed: internal error", command));
}

// Context and arguments are taken by value because dispatch returns while the body may still be
// running; the frame needs its own copies.
asio::awaitable<void> run_async(const Registry::Entry* entry, CallContext context, nlohmann::json args,
                                Responder respond) {
  if (auto refusal = refuse_before_body(*entry, context, args)) {
    respond(std::unexpected(std::move(*refusal)));
    co_return;
  }
  Args view(entry->spec->name, args);
  Outcome outcome = co_await entry->async(context, view);
  // Only failures are rewritten, and only for subsystems that settle page errors; a successful
  // outcome passes through unchanged.
  if (!outcome && settles_page_errors(entry->spec->subsystem))
    settle_page_error(entry->spec->name, entry->spec->subsystem, outcome.error());
  respond(std::move(outcome));
}

}  // namespace

struct Responder::State {
  Sink sink;
  std::atomic<bool> answered{false};
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Responder::operator()(Outcome outcome) const {
  // exchange returns the old flag: the first caller sees false and goes on, later ones see true
  // and drop their outcome. One atomic step means two threads cannot both reach the sink.
  if (state_->answered.exchange(true, std::memory_order_acq_rel)) return;
  state_->sink(std::move(outcome));
}

bool Responder::answered() const { return state_->answered.load(std::memory_order_acquire); }

Dispatcher::Dispatcher(const Registry& registry, Context context)
    : registry_(registry), context_(std::move(context)) {}

bool Dispatcher::dispatch(Call call, const Responder& respond) const {
  const Registry::Entry* entry = registry_.find(call.command);
  if (entry == nullptr) return false;

  // args stays in the call here, since the synchronous branch reads it and the asynchronous one
  // moves it later. The state is fetched once, so a body keeps the one it started with.
  CallContext context{context_.app, std::move(call.window), context_.state ? context_.state() : nullptr,
                      entry->spec->name, respond, std::move(call.repeated_args), std::move(call.caller_gone)};

  if (entry->spec->kind == CommandKind::synchronous) {
    if (auto refusal = refuse_before_body(*entry, context, call.args)) {
      respond(std::unexpected(std::move(*refusal)));
      return true;
    }
    try {
      respond(entry->sync(context, Args(entry->spec->name, call.args)));
    } catch (const std::exception& e) {
      // The exception's own text goes to the log only; the caller gets a general text naming the
      // command.
      logging::error(kTarget, "[ipc] 명령 {} 실패: {}", entry->spec->name, e.what());
      respond(std::unexpected(escaped_exception_error(entry->spec->name)));
    }
    return true;
  }

  // The completion handler outlives this frame, so the name is viewed in the registry's entry, not
  // in the call, which is gone by then.
  std::string_view name = entry->spec->name;
  asio::co_spawn(context_.executor, run_async(entry, std::move(context), std::move(call.args), respond),
                 [respond, name](std::exception_ptr failure) {
                   if (!failure) return;
                   // A detached task would swallow this; log it and still answer the call.
                   try {
                     std::rethrow_exception(failure);
                   } catch (const std::exception& e) {
                     logging::error(kTarget, "[ipc] 명령 {} 작업 실패: {}", name, e.what());
                   } catch (...) {
                     logging::error(kTarget, "[ipc] 명령 {} 작업 실패: 알 수 없는 예외", name);
                   }
                   // If the body had answered before it threw, this second answer is dropped by
                   // the Responder.
                   respond(std::unexpected(escaped_exception_error(name)));
                 });
  return true;
}

std::string unknown_command_text(std::string_view name) {
  return fmt::format("command {} not found", logging::excerpt(name));
}

}  // namespace brimlet::commands
