// The recovery loop as the running program drives it: alerts through the platform layer's dialogs, each opening
// attempt on the async runtime while the main thread waits.
#include <asio/co_spawn.hpp>

#include <cstdlib>
#include <future>
#include <memory>

#include "db/recovery.h"
#include "platform/dialogs.h"

namespace brimlet::db::recovery {

std::string system_preferred_language() {
  // LANGUAGE lists preferences separated by ':'; the locale variables name one.
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    std::string text(value);
    return text.substr(0, text.find(':'));
  }
  return {};
}

Opened open_with_recovery(const std::filesystem::path& app_data_dir, Lang lang, const asio::any_io_executor& executor,
                          std::function<bool(std::chrono::steady_clock::duration)> wait_unless_exit) {
  LoopHooks hooks;
  hooks.alert = [](const Alert& alert) {
    auto answer = platform::show_dialog(platform::DialogRequest{alert.title, alert.body, alert.buttons});
    // Without a chosen policy the answer is the one a dismissed alert gives (Escape): Quit, Cancel, OK. The
    // policy's own default matches only English labels, and in another language it would pick Start Fresh.
    const char* policy = std::getenv("BRIMLET_DIALOG_POLICY");
    if (!policy || !*policy) return std::size_t{alert.second_is_cancel ? 1u : 0u};
    return answer;
  };
  // The platform layer has no display: its dialogs are answered by a policy, not by a person, so a start that
  // ends in Quit is a failed start and says so through its exit status.
  hooks.quit = [] { quit(1); };
  hooks.wait = wait_unless_exit;
  hooks.exit = [] { end_on_exit_request(); };
  hooks.open = [executor, wait_unless_exit](const std::filesystem::path& dir) {
    // Shared with the completion, which may outlive this frame when an exit request ends the wait below.
    auto promise = std::make_shared<std::promise<OpenResult>>();
    auto future = promise->get_future();
    asio::co_spawn(executor, open_database(dir), [promise](std::exception_ptr e, OpenResult result) {
      if (e) promise->set_exception(e);
      else promise->set_value(std::move(result));
    });
    // An attempt can take long (a large database copied for a probe); an exit request does not wait for it. The
    // attempt's writes are each crash-safe, so ending the process in the middle of one loses nothing.
    while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      if (!wait_unless_exit(std::chrono::steady_clock::duration::zero())) end_on_exit_request();
    }
    return future.get();
  };
  auto opened = run_recovery_loop(app_data_dir, lang, hooks);
  if (!opened) quit(1);
  return std::move(*opened);
}

}  // namespace brimlet::db::recovery
