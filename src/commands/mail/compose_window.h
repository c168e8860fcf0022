#pragma once
// The compose window: which window a request goes to (one per answered, forwarded or reopened message, a new one
// per new message except within half a second of the last), its label, title and place, and the parameters its
// page receives. The page loads everything itself; the core only carries the parameters.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/child_window.h"
#include "window_title/app_lang.h"
#include "error/ipc_error.h"
#include "rt/clock.h"

namespace brimlet::commands::mail {

struct ComposeRequest {
  std::string mode;
  std::optional<std::string> account_id;
  std::optional<std::string> message_id;
  bool with_default_signature = false;
  std::optional<std::string> prefill_to, prefill_cc, prefill_bcc, prefill_subject, prefill_body;
  std::optional<std::string> prefill_attachment_path, prefill_attachment_name, prefill_attachment_mime;
};

// "reply", "replyAll", "forward", "draft", "resend", exactly; every other mode asks for a new message.
bool is_message_mode(std::string_view mode);
// Each Unicode letter, digit or "-" kept, every other character one "-".
std::string sanitize_compose_label_part(std::string_view text);
// "compose-<mode in lower case>-<sanitised id>" for a message mode.
std::string message_compose_label(std::string_view mode, std::string_view message_id);
// The page's query: mode first, then each present, non-empty parameter in a fixed order.
std::string compose_query(const ComposeRequest& request);
std::string compose_title(std::string_view mode, window_title::Lang lang);

// Opens, reuses or (debounced) focuses a compose window; VALIDATION for a message mode without a message id,
// INTERNAL with the window system's text when a focus or the build fails.
asio::awaitable<std::expected<void, error::IpcError>> open_compose_window(desktop::WindowHost host,
                                                                          ComposeRequest request);

// Tests: the clock of the new-message debounce, and forgetting the last new-message window.
void set_compose_clock(rt::Clock& clock);
void reset_compose_windows_for_tests();

}  // namespace brimlet::commands::mail
