/*
 * Turns launch arguments and OS-delivered URLs into StartupInput values, passes them through one
 * process-wide gate and acts on them. Submitting either queues an input or hands it back, and
 * dispatch_startup_input then picks the .eml viewer, the compose window or the waiting sign-in.
 * Windows are opened by detached coroutines, so dispatch returns before their result is known and
 * a failure only reaches the log. Held inputs are acted on once drain_startup_inputs runs.
 */
#include "startup_input/gate.h"

#include <algorithm>
#include <cctype>

#include "ascii/ascii.h"
#include "logging/log.h"
#include "manifest/plugin_settings.h"
#include "platform/web_auth_desktop.h"
#include "mail/eml_viewer/path_rule.h"
#include "rt/task.h"

namespace brimlet::startup_input {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::startup_input";

std::optional<std::filesystem::path> file_url_path(const ParsedUrl& url) {
  if (url.host && !url.host->empty() && *url.host != "localhost") return std::nullopt;
  if (!url.path.starts_with('/')) return std::nullopt;
  std::string decoded = percent_decode(url.path);
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(decoded);
}

bool has_eml_extension(const std::filesystem::path& path) {
  return ascii::ieq(path.extension().string(), ".eml");
}

// Resolving comes first: it follows symbolic links and fails for a missing file. The extension is
// then tested on the result, so a link named a.eml that points to b.txt is refused.
void open_eml(const platform::AppHandle& app, const std::filesystem::path& given) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(given, ec);
  if (ec) {
    auto err = error::IpcError::not_found("error.mail.eml_viewer_parse_failed");
    logging::warn(kTarget, "[eml-open] 외부 EML 등록 거부: {}", err.message);
    return;
  }
  if (!has_eml_extension(canonical)) {
    logging::warn(kTarget, "[eml_viewer] 외부 파일 등록 거부 — .eml 이 아니다");
    auto err = error::IpcError::validation("error.mail.eml_viewer_parse_failed");
    logging::warn(kTarget, "[eml-open] 외부 EML 등록 거부: {}", err.message);
    return;
  }
  // The resolved path is registered before the window coroutine is spawned, and the viewer gets
  // that same path, not the one given.
  seams().allow_external_eml(canonical);
  logging::info(kTarget, "[eml-open] 외부 EML 뷰어 창 열기");
  // Values reach the coroutine as parameters, which live in its frame. Captures would belong to
  // the temporary lambda and be gone once this statement ends.
  rt::spawn_detached(
      [](platform::AppHandle app, std::string path) -> asio::awaitable<void> {
        auto opened = co_await seams().open_eml_viewer_window(app, std::move(path));
        if (!opened) logging::warn(kTarget, "[eml-open] 뷰어 창 열기 실패: {}", opened.error().message);
      }(app, canonical.string()),
      "open_eml_path");
}

void open_mailto(const platform::AppHandle& app, const ParsedUrl& url) {
  auto fields = parse_mailto(url.text);
  if (!fields) {
    logging::warn(kTarget, "[mailto] mailto 가 아닌 URL, 무시");
    return;
  }
  // Only which fields are present: never an address or a text of the link.
  logging::info(kTarget, "[mailto] 작성창 열기 to={} cc={} bcc={} subject={} body={}", !fields->to.empty(),
                fields->cc.has_value(), fields->bcc.has_value(), fields->subject.has_value(), fields->body.has_value());
  OpenComposeArgs args;
  if (!fields->to.empty()) args.prefill_to = fields->to;
  args.prefill_cc = fields->cc;
  args.prefill_bcc = fields->bcc;
  args.prefill_subject = fields->subject;
  args.prefill_body = fields->body;
  rt::spawn_detached(
      [](platform::AppHandle app, OpenComposeArgs args) -> asio::awaitable<void> {
        auto opened = co_await seams().open_compose_window(app, std::move(args));
        if (!opened) logging::warn(kTarget, "[mailto] 작성창 열기 실패: {}", opened.error().message);
      }(app, std::move(args)),
      "handle_mailto_deep_link");
}

// Covers both shapes of the link: "//auth/..." puts the word in the host, while ":auth" and
// ":///auth" leave it in the path.
bool is_sign_in_callback(const ParsedUrl& url) {
  if (url.host && *url.host == "auth") return true;
  std::string_view path = url.path;
  while (path.starts_with('/')) path.remove_prefix(1);
  return path.starts_with("auth");
}

// Hands the outcome to the sign-in waiting under the link's state value. A link that is no
// callback is ignored silently. When a key repeats, its last value counts.
void complete_sign_in(const platform::AppHandle& app, const ParsedUrl& url) {
  if (!is_sign_in_callback(url)) return;
  std::optional<std::string> state, error_value, code;
  for (auto& [key, value] : query_pairs(url.query)) {
    if (key == "state") state = value;
    else if (key == "error") error_value = value;
    else if (key == "code") code = value;
  }
  if (!state) {
    logging::warn(kTarget, "[parleva] deep-link state 누락, 무시");
    return;
  }
  std::optional<rt::OneshotSender<SignInResult>> sender;
  if (auto pending = seams().pending_sign_ins()) {
    // The sender is moved out and its entry erased under one lock, so of two callbacks with equal
    // state only one finds it. Sending happens after the lock is released, so nothing it triggers
    // runs with the mutex held.
    std::lock_guard lock(pending->mutex);
    if (auto it = pending->by_state.find(*state); it != pending->by_state.end()) {
      sender.emplace(std::move(it->second));
      pending->by_state.erase(it);
    }
  }
  if (!sender) {
    logging::warn(kTarget, "[parleva] deep-link state 미매칭(stale/중복), 무시: {}", *state);
    return;
  }
  // An error parameter wins over a code when both are present; with neither, the waiting side
  // still gets a failure.
  SignInResult result = error_value ? SignInResult(std::unexpected("authorize error: " + *error_value))
                        : code      ? SignInResult(*code)
                                    : SignInResult(std::unexpected(std::string("code 누락")));
  (void)sender->send(std::move(result));
  platform::AppHandle handle = app;
  (void)handle.focus_window("main");
}

// The window openers live with the commands; the shell installs them. Until then an input that needs a window
// fails and says so.
InputSeams make_defaults() {
  InputSeams s;
  s.open_compose_window = [](platform::AppHandle,
                             OpenComposeArgs) -> asio::awaitable<std::expected<void, error::IpcError>> {
    co_return std::unexpected(
        error::IpcError::internal_with_detail("error.internal.unknown", "no compose window opener installed"));
  };
  s.open_eml_viewer_window = [](platform::AppHandle,
                                std::string) -> asio::awaitable<std::expected<void, error::IpcError>> {
    co_return std::unexpected(
        error::IpcError::internal_with_detail("error.internal.unknown", "no .eml viewer window opener installed"));
  };
  s.allow_external_eml = [](const std::filesystem::path& path) { mail::eml_viewer::external_eml_allowlist().add(path); };
  // A null registry makes complete_sign_in treat the state as unmatched.
  s.pending_sign_ins = [] { return std::shared_ptr<PendingSignIns>(); };
  s.focus_main_window = [](const platform::AppHandle& app) {
    platform::AppHandle handle = app;
    (void)handle.focus_window("main");
  };
  return s;
}

}  // namespace

// The extension is not looked at here: a file URL for a.txt becomes an EmlInput and is turned down
// later by open_eml.
std::optional<StartupInput> StartupInput::from_url(const ParsedUrl& url) {
  if (url.scheme == "file") {
    auto path = file_url_path(url);
    if (!path) {
      logging::warn(kTarget, "[eml-open] file URL 을 경로로 변환하지 못해 무시");
      return std::nullopt;
    }
    return StartupInput{EmlInput{std::move(*path)}};
  }
  return StartupInput{UrlInput{url}};
}

std::string_view StartupInput::kind() const {
  if (std::holds_alternative<EmlInput>(value)) return "eml";
  const auto& scheme = std::get<UrlInput>(value).url.scheme;
  if (scheme == "mailto") return "mailto";
  if (scheme == "brimlet") return "brimlet";
  return "url";
}

// Duplicates are looked for only among inputs still queued, so one that drain has already taken
// out can be queued again. Paths are compared as spelled, since they are not canonical yet. While
// draining, new inputs still queue and so stay behind earlier ones.
std::optional<StartupInput> StartupInputGate::submit(StartupInput input) {
  std::lock_guard lock(mutex_);
  if (state_ == State::drained) return input;
  if (std::find(queue_.begin(), queue_.end(), input) != queue_.end()) {
    logging::info(kTarget, "[startup-input] 중복 {} 입력 무시", input.kind());
    return std::nullopt;
  }
  queue_.push_back(std::move(input));
  logging::info(kTarget, "[startup-input] {} 입력 보류 (대기 {}건)", queue_.back().kind(), queue_.size());
  return std::nullopt;
}

// Only the first call drains; one made during or after it returns 0. Inputs are removed under the
// lock but dispatched without it, because dispatch may call submit, which locks the same
// non-recursive mutex.
std::size_t StartupInputGate::drain(const std::function<void(const StartupInput&)>& dispatch) {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::holding) return 0;
    state_ = State::draining;
  }
  std::size_t count = 0;
  for (;;) {
    std::optional<StartupInput> next;
    {
      std::lock_guard lock(mutex_);
      if (state_ != State::draining) break;
      // Finding the queue empty and switching to drained share one lock; otherwise an input could
      // be queued between the two steps and stay there. With two inputs held and a third submitted
      // during the first dispatch, the count is 3.
      if (queue_.empty()) {
        queue_ = {};
        state_ = State::drained;
        break;
      }
      next.emplace(std::move(queue_.front()));
      queue_.pop_front();
    }
    dispatch(*next);
    ++count;
  }
  return count;
}

StartupInputGate::State StartupInputGate::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

StartupInputGate& startup_inputs() {
  static StartupInputGate gate;
  return gate;
}

// Returned by reference so the defaults can be replaced by assignment. Access is not synchronised,
// so assigning while another thread dispatches would be a data race.
InputSeams& seams() {
  static InputSeams instance = make_defaults();
  return instance;
}

void dispatch_startup_input(const platform::AppHandle& app, const StartupInput& input) {
  if (const auto* eml = std::get_if<EmlInput>(&input.value)) {
    open_eml(app, eml->path);
    return;
  }
  const ParsedUrl& url = std::get<UrlInput>(input.value).url;
  if (url.scheme == "mailto") open_mailto(app, url);
  else if (url.scheme == "brimlet") complete_sign_in(app, url);
}

void submit_startup_input(const platform::AppHandle& app, StartupInput input) {
  if (auto back = startup_inputs().submit(std::move(input))) dispatch_startup_input(app, *back);
}

void handle_deep_link(const platform::AppHandle& app, const std::vector<ParsedUrl>& urls) {
  for (const auto& url : urls)
    if (auto input = StartupInput::from_url(url)) submit_startup_input(app, std::move(*input));
}

// There is no AppHandle here, so an input handed back by a drained gate cannot be dispatched.
void hold_startup_url(const ParsedUrl& url) {
  auto input = StartupInput::from_url(url);
  if (!input) return;
  if (startup_inputs().submit(std::move(*input)))
    logging::warn(kTarget, "[startup-input] drain 이후 dialog 입력 — 처리하지 않음");
}

std::size_t drain_startup_inputs(const platform::AppHandle& app) {
  std::size_t count = startup_inputs().drain([&app](const StartupInput& input) {
    logging::info(kTarget, "[startup-input] 보류 입력 dispatch: {}", input.kind());
    dispatch_startup_input(app, input);
  });
  logging::info(kTarget, "[startup-input] 보류 입력 {}건 drain", count);
  return count;
}

namespace {

// The schemes whose links the desktop hands to the program, as the deep-link plugin's settings name them.
bool is_deep_link_scheme(std::string_view scheme) {
  const auto& schemes = manifest::deep_link_schemes();
  return std::find(schemes.begin(), schemes.end(), scheme) != schemes.end();
}

// True when the argument was handed on.
bool take_argument(const platform::AppHandle& app, const std::string& arg, const std::filesystem::path& cwd) {
  // The browser ending a web sign-in: the link goes straight to the waiting session, never through the gate.
  if (platform::web_auth::deliver_callback(arg)) return true;
  // A one-letter scheme is taken for a drive letter: "C:\mail\a.eml" parses as scheme "c" and goes
  // on to the path check. Other unknown schemes return false and so do not count as handled.
  if (auto url = parse_absolute_url(arg); url && url->scheme.size() != 1) {
    if (!is_deep_link_scheme(url->scheme) && url->scheme != "file") return false;
    handle_deep_link(app, {*url});
    return true;
  }
  std::filesystem::path path(arg);
  if (!has_eml_extension(path)) return false;
  // Resolved against the launching process's folder: that is where the user named the file.
  if (path.is_relative() && !cwd.empty()) path = cwd / path;
  submit_startup_input(app, StartupInput{EmlInput{std::move(path)}});
  return true;
}

}  // namespace

void handle_second_launch(const platform::AppHandle& app, const std::vector<std::string>& args,
                          const std::filesystem::path& cwd) {
  const bool login_item =
      args.size() >= 2 && std::find(args.begin() + 1, args.end(), std::string("--autostart")) != args.end();
  bool handled = false;
  // take_argument stands on the left so that it runs for each argument; with the operands swapped,
  // || would skip the rest after the first success.
  for (std::size_t i = 1; i < args.size(); ++i) handled = take_argument(app, args[i], cwd) || handled;
  if (!handled && !login_item) seams().focus_main_window(app);
}

// Two passes put URLs ahead of .eml paths, so "a.eml" followed by a mailto link queues the link
// first. The second pass skips whatever parsed as a URL, apart from drive letters.
void collect_launch_arguments(const platform::AppHandle& app, const std::vector<std::string>& args,
                              const std::filesystem::path& cwd) {
  std::vector<ParsedUrl> urls;
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto url = parse_absolute_url(args[i]);
    if (url && (is_deep_link_scheme(url->scheme) || url->scheme == "file"))
      urls.push_back(std::move(*url));
  }
  if (!urls.empty()) {
    logging::info(kTarget, "[deep-link] 콜드스타트 초기 URL {}건 회수", urls.size());
    handle_deep_link(app, urls);
  }
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto url = parse_absolute_url(args[i]);
    if (url && url->scheme.size() != 1) continue;
    std::filesystem::path path(args[i]);
    if (!has_eml_extension(path)) continue;
    if (path.is_relative()) path = cwd / path;
    submit_startup_input(app, StartupInput{EmlInput{std::move(path)}});
  }
}

}  // namespace brimlet::startup_input
