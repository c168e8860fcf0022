/*
 * Runs the save panel and starts the default application for a path. pick_save_path first cleans
 * and shortens the suggested name, then looks up the download folder, and hands the search for a
 * free name and the panel itself to a blocking thread. The caller gets a path, an empty optional
 * on cancel, or the panel's error text.
 */
#include "commands/mail/file_picks.h"

#include <algorithm>

#include "commands/mail/download_dir.h"
#include "commands/mail/save_names.h"
#include "logging/log.h"
#include "mail/inline/file_names.h"
#include "platform/file_panels.h"
#include "platform/opener.h"
#include "rt/blocking.h"

namespace brimlet::commands::mail {
namespace fs = std::filesystem;
namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::save_dialog";
}  // namespace

asio::awaitable<std::expected<std::optional<fs::path>, std::string>> pick_save_path(db::pool::PoolHandle pool,
                                                                                    std::string default_name) {
  // Both separators become underscores first, so a suggestion such as a/b.pdf stays one name,
  // a_b.pdf.
  std::replace(default_name.begin(), default_name.end(), '/', '_');
  std::replace(default_name.begin(), default_name.end(), '\\', '_');
  const std::string clean = brimlet::mail::inline_images::sanitize_attachment_filename(default_name, "untitled");
  const std::string fitted = fit_default_file_name(clean);
  if (fitted != clean) {
    logging::info(kTarget, "[save-dialog] 기본 파일명이 패널 상한(NFD {} bytes)을 넘어 잘라냄: {} → {} bytes", 255,
                  nfd_len(clean), nfd_len(fitted));
  }
  const auto extension = dialog_extension(fitted);
  std::optional<fs::path> start;
  auto resolved = co_await resolve_download_dir(std::move(pool));
  if (resolved) start = resolved->path;
  else logging::warn(kTarget, "[save-dialog] 기본 다운로드 폴더 해석 실패 — 시작 폴더 없이 표시: {}",
                     resolved.error().display());

  auto work = [start, fitted, extension]() -> std::expected<std::optional<fs::path>, std::string> {
    // The panel opens with a name that is free in its folder.
    const std::string offered = start ? avoid_existing_path(*start / fitted).filename().string() : fitted;
    auto chosen = platform::show_save_panel(start, offered);
    if (!chosen) return std::unexpected(chosen.error());
    if (!*chosen) return std::optional<fs::path>();
    fs::path path = **chosen;
    const std::string name = path.filename().string();
    // The search starts at index 1 so that a leading dot is no extension: with pdf suggested,
    // notes becomes notes.pdf, .notes becomes .notes.pdf and notes.txt stays.
    const bool has_dot = name.size() > 1 && name.find('.', 1) != std::string::npos;
    if (extension && !has_dot) path.replace_filename(name + "." + *extension);
    // Checked again because the typed name or the added extension may hit an existing file.
    return std::optional<fs::path>(avoid_existing_path(path));
  };
  auto answer = co_await rt::spawn_blocking(std::move(work));
  co_return answer;
}

std::expected<void, std::string> open_with_default_app(const fs::path& path) {
  return platform::spawn_opener(path.native());
}

}  // namespace brimlet::commands::mail
