/*
 * Turns identifiers into window labels and page URLs, and opens the viewer windows. The label is
 * the identity of a window: open_viewer_window looks it up first, brings a match forward and
 * builds a new window only when there is none. Labels must therefore come out the same each time
 * for the same input.
 */
#include "commands/message_viewer/viewer_window.h"

#include <fmt/core.h>
#include <openssl/evp.h>

#include <algorithm>

#include "desktop/window_look.h"
#include "window_title/app_lang.h"

namespace brimlet::commands::message_viewer {
namespace {

using error::IpcError;
using Lang = window_title::Lang;

constexpr std::string_view kUnknown = "error.internal.unknown";

// Byte length of the UTF-8 character that starts with `lead` (1 for a stray byte, so that it counts as one).
std::size_t char_length(unsigned char lead) {
  // Bytes that cannot start a character fall through to 1: continuation bytes such as 0x80, the
  // values 0xC0 and 0xC1, and those above 0xF4.
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

std::string viewer_title(Lang lang) {
  switch (lang) {
    case Lang::en: return "Message Viewer";
    case Lang::ja: return "メール表示";
    case Lang::ko: break;
  }
  // Korean is also the fallback for a language value that has no case above.
  return "메일 보기";
}

}  // namespace

std::string message_viewer_label(std::string_view message_id) {
  std::string label = "message-viewer-";
  // The step is taken at the end of the body, by whole characters: "a@é" is four bytes but gives
  // "message-viewer-a__", one "_" for "@" and one for the two bytes of "é".
  for (std::size_t i = 0; i < message_id.size();) {
    const auto c = static_cast<unsigned char>(message_id[i]);
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    label.push_back(kept ? static_cast<char>(c) : '_');
    // The cap keeps i from passing the end when the text stops in the middle of a character;
    // without it the unsigned index could run beyond size().
    i += std::min(char_length(c), message_id.size() - i);
  }
  return label;
}

std::string thread_viewer_label(std::string_view folder_id, std::string_view thread_id) {
  std::string input(folder_id);
  // Marks where the folder id ends. Without it, folder "ab" with thread "c" and folder "a" with
  // thread "bc" would hash the same text and share a window.
  input.push_back('\0');
  input.append(thread_id);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha256(), nullptr);
  std::string label = "thread-viewer-";
  // Takes the first 8 of the digest's 32 bytes, two digits each; the zero padding turns 0x0a into
  // "0a" and so keeps the length at 16.
  for (unsigned int i = 0; i < 8; ++i) label += fmt::format("{:02x}", digest[i]);
  return label;
}

std::string message_viewer_url(std::string_view message_id) {
  return "/message-viewer?messageId=" + desktop::encode_query_value(message_id);
}

std::string thread_viewer_url(std::string_view thread_id, std::string_view folder_id, std::string_view focus_id) {
  return "/message-viewer?threadId=" + desktop::encode_query_value(thread_id) +
         "&folderId=" + desktop::encode_query_value(folder_id) +
         "&messageId=" + desktop::encode_query_value(focus_id);
}

asio::awaitable<std::expected<void, IpcError>> open_viewer_window(desktop::WindowHost host, std::string label,
                                                                  std::string url) {
  if (host.app.window(label)) {
    // The open page keeps what it shows; it is only brought forward.
    if (auto focused = desktop::bring_forward(host.app, label); !focused)
      co_return std::unexpected(IpcError::internal_with_detail(std::string(kUnknown), focused.error()));
    co_return std::expected<void, IpcError>{};
  }
  const Lang lang = co_await window_title::app_lang(host.pool);
  desktop::ChildWindow window;
  // Copied, not moved like the URL, because the label is needed again for the zoom after window
  // has been given away.
  window.label = label;
  window.url = std::move(url);
  window.title = viewer_title(lang);
  window.width = 900;
  window.height = 700;
  window.min_width = 600;
  window.min_height = 400;
  window.overlay = platform::OverlayTitleBar{12, 18};
  auto built = co_await desktop::build_child_window(host, std::move(window));
  if (!built) co_return std::unexpected(IpcError::internal_with_detail(std::string(kUnknown), built.error()));
  // Comes after the build, when a window with this label exists. Its outcome does not change the
  // answer.
  co_await desktop::window_look::apply_saved_zoom(host.pool, host.app, label);
  co_return std::expected<void, IpcError>{};
}

}  // namespace brimlet::commands::message_viewer
