/*
 * Checks the given path against the attachments rule, then derives both the window's label and its
 * URL from the resolved path, never from the raw text. A refused path returns its error before any
 * window is asked for.
 */
#include "commands/eml_viewer/eml_viewer_window.h"

#include "commands/mail/attachment_files.h"
#include "commands/message_viewer/viewer_window.h"
#include "logging/log.h"
#include "mail/eml_viewer/path_rule.h"

namespace brimlet::commands::eml_viewer {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::eml_viewer";

}  // namespace

asio::awaitable<std::expected<void, error::IpcError>> open_eml_viewer_window(desktop::WindowHost host,
                                                                             std::string path) {
  logging::debug(kTarget, "[IPC open_eml_viewer_window] path={}", path);
  auto resolved = brimlet::mail::eml_viewer::ensure_path_under_attachments(path);
  if (!resolved) co_return std::unexpected(resolved.error());
  std::string label = "eml-viewer-" + brimlet::mail::eml_viewer::eml_viewer_key(*resolved);
  // Encoded as one query value, so a file named "a&b.eml" stays whole instead of ending the path
  // at the "&".
  std::string url = "/eml-viewer?path=" + desktop::encode_query_value(mail::lossy_path_text(*resolved));
  auto opened = co_await message_viewer::open_viewer_window(std::move(host), std::move(label), std::move(url));
  co_return opened;
}

}  // namespace brimlet::commands::eml_viewer
