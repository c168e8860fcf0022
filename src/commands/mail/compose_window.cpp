/*
 * Turns a compose request into a window, using the window's label as its identity. A message
 * request derives its label from mode and message id, so the same request finds the window already
 * open and focuses it. A new message gets a fresh label each time, so a mutex-guarded record of
 * the last one built takes over that role during the debounce. Otherwise the request is encoded
 * into the page's query, a child window is built, and only after success are its events attached,
 * the record updated and the zoom applied.
 */
#include "commands/mail/compose_window.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>

#include "ascii/ascii.h"
#include "commands/mail/compose_grants.h"
#include "desktop/window_look.h"
#include "logging/log.h"

namespace brimlet::commands::mail {
namespace {

using error::IpcError;
using Lang = window_title::Lang;

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::compose_window";
constexpr std::string_view kUnknown = "error.internal.unknown";
// Compared with >=, so a request 499 ms after the last window focuses it and one at 500 ms opens
// another.
constexpr auto kDebounce = std::chrono::milliseconds(500);

// Tells apart labels made within the same millisecond; it is taken atomically because label making
// holds no lock.
std::atomic<std::uint64_t> g_new_compose_seq{0};

struct LastNewCompose {
  rt::Clock::time_point made;
  std::string label;
};

// The mutex guards both the last window and the clock pointer. The clock is borrowed, not owned.
struct NewComposeRecord {
  std::mutex mutex;
  std::optional<LastNewCompose> last;
  rt::Clock* clock = &rt::system_clock();
};

NewComposeRecord& new_compose_record() {
  static NewComposeRecord r;
  return r;
}

// The lock covers only reading the pointer and is released on return. The mutex is not recursive,
// so calling this while holding it would deadlock.
rt::Clock& clock() {
  std::lock_guard lock(new_compose_record().mutex);
  return *new_compose_record().clock;
}

// At 1700000000000 ms with the counter at 3 this gives "compose-new-1700000000000-3".
std::string new_compose_label() {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return "compose-new-" + std::to_string(millis) + "-" + std::to_string(g_new_compose_seq.fetch_add(1));
}

// The label of the last new-message window when it was built less than the debounce ago.
std::optional<std::string> recent_new_compose() {
  // Read before the lock is taken, since clock() locks the same mutex.
  const auto now = clock().now();
  std::lock_guard lock(new_compose_record().mutex);
  if (!new_compose_record().last || now - new_compose_record().last->made >= kDebounce) return std::nullopt;
  return new_compose_record().last->label;
}

// The alphabetic property alone would miss digits, so the three number categories are added; "²"
// passes as an other-number.
bool is_unicode_alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

void log_page_load(std::string_view event, std::string_view url) {
  logging::info(kTarget, "[compose-window] page load event={} url={}", event, url);
}

// Logs the window's life and grants what the user drops onto it, as a file picked in a panel is granted.
void attach_window_events(platform::AppHandle app, const std::string& label) {
  // The handler keeps its own copy of the label, so later events do not depend on the caller's
  // string.
  app.on_window_events(label, [label](platform::WindowEvent event, const std::vector<std::filesystem::path>& dropped) {
    switch (event) {
      case platform::WindowEvent::close_requested:
        logging::info(kTarget, "[compose-window] close requested label={}", label);
        break;
      case platform::WindowEvent::destroyed:
        logging::info(kTarget, "[compose-window] destroyed label={}", label);
        break;
      case platform::WindowEvent::files_dropped:
        // This is a read grant only: a dropped file may be attached but not written over by a
        // save.
        for (const auto& path : dropped) grant_compose_paths(path);
        break;
    }
  });
}

}  // namespace

bool is_message_mode(std::string_view mode) {
  static constexpr std::array<std::string_view, 5> kModes = {"reply", "replyAll", "forward", "draft", "resend"};
  for (auto m : kModes)
    if (m == mode) return true;
  return false;
}

// Works on whole characters, not bytes, so a multi-byte letter stays intact: "<a.b@c>" becomes
// "-a-b-c-".
std::string sanitize_compose_label_part(std::string_view text) {
  std::string out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // Moves i past one whole character, leaving its bytes between start and i. Ill-formed UTF-8
    // sets c negative, which ends up as a "-".
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && (c == '-' || is_unicode_alphanumeric(c))) out.append(text.substr(start, i - start));
    else out.push_back('-');
  }
  return out;
}

// The mode is part of the label, so a reply and a forward of one message get separate windows.
// "replyAll" with "<a@b>" gives "compose-replyall--a-b-".
std::string message_compose_label(std::string_view mode, std::string_view message_id) {
  return "compose-" + ascii::lower(mode) + "-" + sanitize_compose_label_part(message_id);
}

std::string compose_query(const ComposeRequest& r) {
  std::string query = "mode=" + desktop::encode_query_value(r.mode);
  // Absent and empty values are both left out. Keys are appended unencoded, so they must stay
  // plain literals; values are encoded. Mode "reply" with message id "42" alone gives
  // "mode=reply&messageId=42".
  auto add = [&query](std::string_view key, const std::optional<std::string>& value) {
    if (value && !value->empty()) query += "&" + std::string(key) + "=" + desktop::encode_query_value(*value);
  };
  add("accountId", r.account_id);
  add("messageId", r.message_id);
  // Sent only when true; a missing parameter stands for false.
  if (r.with_default_signature) query += "&withDefaultSignature=true";
  add("prefillTo", r.prefill_to);
  add("prefillCc", r.prefill_cc);
  add("prefillBcc", r.prefill_bcc);
  add("prefillSubject", r.prefill_subject);
  add("prefillBody", r.prefill_body);
  add("prefillAttachmentPath", r.prefill_attachment_path);
  add("prefillAttachmentName", r.prefill_attachment_name);
  add("prefillAttachmentMime", r.prefill_attachment_mime);
  return query;
}

std::string compose_title(std::string_view mode, Lang lang) {
  struct Row {
    std::string_view mode, ko, en, ja;
  };
  static constexpr std::array<Row, 5> kRows = {{
      {"reply", "회신", "Reply", "返信"},
      {"replyAll", "전체 회신", "Reply all", "全員に返信"},
      {"forward", "전달", "Forward", "転送"},
      {"draft", "임시보관 메일", "Draft", "下書き"},
      {"resend", "다시 보내기", "Send Again", "再送信"},
  }};
  // The starting row is the answer for any mode not in the table, so an unknown mode is titled as
  // a new message.
  Row row{"new", "새 메일", "New Message", "新規メール"};
  for (const auto& r : kRows)
    if (r.mode == mode) row = r;
  switch (lang) {
    case Lang::en: return std::string(row.en);
    case Lang::ja: return std::string(row.ja);
    case Lang::ko: break;
  }
  return std::string(row.ko);
}

asio::awaitable<std::expected<void, IpcError>> open_compose_window(desktop::WindowHost host, ComposeRequest request) {
  logging::debug(kTarget, "[IPC open_compose_window] mode={} account_id={} message_id={}", request.mode,
                 request.account_id.value_or("None"), request.message_id.value_or("None"));
  const bool message_mode = is_message_mode(request.mode);
  // Must come before the label is made, which dereferences the message id.
  if (message_mode && (!request.message_id || request.message_id->empty()))
    co_return std::unexpected(IpcError::validation(std::string(kUnknown)));
  const std::string label =
      message_mode ? message_compose_label(request.mode, *request.message_id) : new_compose_label();

  // The recorded window must also still exist: if the user closed it within the debounce, the
  // request goes on to build another.
  if (!message_mode) {
    // A double click or a repeated menu command within the debounce reaches the window it just opened.
    if (auto recent = recent_new_compose(); recent && host.app.window(*recent)) {
      // Focusing is best effort here and the repeat reports success regardless, unlike the reuse
      // path below, which returns a focus failure.
      logging::info(kTarget, "[compose-window] repeated new-message request focuses label={}", *recent);
      (void)desktop::bring_forward(host.app, *recent);
      co_return std::expected<void, IpcError>{};
    }
  }
  // A reused window keeps its page as it is; the prefill values of the new request are not passed
  // on to it.
  if (host.app.window(label)) {
    logging::info(kTarget, "[compose-window] reusing existing window label={}", label);
    if (auto focused = desktop::bring_forward(host.app, label); !focused)
      co_return std::unexpected(IpcError::internal_with_detail(std::string(kUnknown), focused.error()));
    co_return std::expected<void, IpcError>{};
  }

  const std::string query = compose_query(request);
  const Lang lang = co_await window_title::app_lang(host.pool);
  desktop::ChildWindow window;
  window.label = label;
  window.url = "/compose?" + query;
  window.title = compose_title(request.mode, lang);
  window.width = 1024;
  window.height = 720;
  window.min_width = 720;
  window.min_height = 520;
  window.overlay = platform::OverlayTitleBar{12, 22};
  window.page_load = log_page_load;
  logging::info(kTarget, "[compose-window] creating label={} mode={}", label, request.mode);
  auto built = co_await desktop::build_child_window(host, std::move(window));
  if (!built) {
    logging::warn(kTarget, "[compose-window] creation failed label={} error={}", label, built.error());
    co_return std::unexpected(IpcError::internal_with_detail(std::string(kUnknown), built.error()));
  }
  logging::info(kTarget, "[compose-window] created label={} registered={}", label, host.app.window(label).has_value());
  attach_window_events(host.app, label);
  // Recorded only after a successful build, so a failed attempt does not swallow the retry. The
  // debounce runs from the finished build: if building took 300 ms, repeats are caught until about
  // 800 ms after the request.
  if (!message_mode) {
    const auto made = clock().now();
    std::lock_guard lock(new_compose_record().mutex);
    new_compose_record().last = LastNewCompose{made, label};
  }
  co_await desktop::window_look::apply_saved_zoom(host.pool, host.app, label);
  co_return std::expected<void, IpcError>{};
}

// Only the address is kept, so the clock must outlive its use here.
void set_compose_clock(rt::Clock& c) {
  std::lock_guard lock(new_compose_record().mutex);
  new_compose_record().clock = &c;
}

// Forgets the window but leaves a clock set earlier in place.
void reset_compose_windows_for_tests() {
  std::lock_guard lock(new_compose_record().mutex);
  new_compose_record().last.reset();
}

}  // namespace brimlet::commands::mail
