#pragma once
// The startup input gate: outside inputs (links of the program's own scheme, mailto: links, .eml files, second
// launches) are held from process start until the main window exists, then handed on once each, in arrival
// order; after that every input is handed on at once by the thread that submits it.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "error/ipc_error.h"
#include "platform/app_handle.h"
#include "startup_input/mailto.h"
#include "startup_input/sign_ins.h"
#include "startup_input/url.h"

namespace brimlet::startup_input {

struct EmlInput {
  std::filesystem::path path;  // not yet canonical
  friend bool operator==(const EmlInput&, const EmlInput&) = default;
};
struct UrlInput {
  ParsedUrl url;
  friend bool operator==(const UrlInput& a, const UrlInput& b) { return a.url.text == b.url.text; }
};

struct StartupInput {
  std::variant<EmlInput, UrlInput> value;

  // A `file` URL becomes an .eml input (none when it has no local path); any other URL stays a URL.
  static std::optional<StartupInput> from_url(const ParsedUrl& url);
  // "eml", "mailto", "brimlet" or "url".
  std::string_view kind() const;
  friend bool operator==(const StartupInput&, const StartupInput&) = default;
};

class StartupInputGate {
 public:
  enum class State { holding, draining, drained };

  // Queues the input (none), or hands it back for immediate dispatch once the gate is drained.
  std::optional<StartupInput> submit(StartupInput input);
  // Dispatches the held inputs in order with `dispatch`, including those submitted meanwhile; returns the count.
  std::size_t drain(const std::function<void(const StartupInput&)>& dispatch);
  State state() const;

 private:
  mutable std::mutex mutex_;
  State state_ = State::holding;
  std::deque<StartupInput> queue_;
};

// The one gate of the process.
StartupInputGate& startup_inputs();

// What the inputs are handed to, built elsewhere: the .eml viewer and compose windows, the allow-list of outside
// .eml files, the pending sign-ins and focusing the main window. Set at start before any input is dispatched.
struct OpenComposeArgs {
  std::string mode = "new";
  bool with_default_signature = true;
  std::optional<std::string> prefill_to, prefill_cc, prefill_bcc, prefill_subject, prefill_body;
};
struct InputSeams {
  std::function<asio::awaitable<std::expected<void, error::IpcError>>(platform::AppHandle, std::string path)>
      open_eml_viewer_window;
  std::function<asio::awaitable<std::expected<void, error::IpcError>>(platform::AppHandle, OpenComposeArgs)>
      open_compose_window;
  std::function<void(const std::filesystem::path&)> allow_external_eml;
  std::function<std::shared_ptr<PendingSignIns>()> pending_sign_ins;
  std::function<void(const platform::AppHandle&)> focus_main_window;
};
InputSeams& seams();

void dispatch_startup_input(const platform::AppHandle& app, const StartupInput& input);
void submit_startup_input(const platform::AppHandle& app, StartupInput input);
void handle_deep_link(const platform::AppHandle& app, const std::vector<ParsedUrl>& urls);
// For a modal dialog's URL callback: queued while the gate holds, dropped with a warning once it has drained.
void hold_startup_url(const ParsedUrl& url);
// The setup hook's drain, with its log lines.
std::size_t drain_startup_inputs(const platform::AppHandle& app);

// A later launch's arguments (argv[0] first) and its working folder, which relative paths are resolved against.
void handle_second_launch(const platform::AppHandle& app, const std::vector<std::string>& args,
                          const std::filesystem::path& cwd);
// This launch's own arguments at a cold start: links and .eml paths go into the gate.
void collect_launch_arguments(const platform::AppHandle& app, const std::vector<std::string>& args,
                              const std::filesystem::path& cwd);

}  // namespace brimlet::startup_input
