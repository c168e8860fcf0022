// Saving or opening an image the page shows inside a message. Nothing is written unless the data: URL holds a
// real image; a saved copy never replaces an existing file, and an opened copy lives in a private cache folder.
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "app/app_state.h"
#include "commands/areas.h"
#include "commands/mail/compose_grants.h"
#include "commands/mail/download_dir.h"
#include "commands/mail/file_picks.h"
#include "commands/mail/inline_image.h"
#include "commands/mail/save_names.h"
#include "logging/log.h"
#include "platform/folders.h"
#include "rt/blocking.h"
#include "user_files/user_file.h"

namespace brimlet::commands {
namespace {

namespace fs = std::filesystem;
using error::IpcError;
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail";
constexpr std::string_view kSaveFailed = "error.mail.inline_image_save_failed";
constexpr std::string_view kOpenFailed = "error.mail.inline_image_open_failed";

// The first 40 characters of the URL, for the log: a whole data URL can run to megabytes. Each
// round takes one lead byte and then its UTF-8 continuation bytes (10xxxxxx), so a two-byte "é"
// counts once and the cut never splits it.
std::string head_of(std::string_view url) {
  std::size_t cut = 0;
  for (std::size_t chars = 0; cut < url.size() && chars < 40; ++chars) {
    ++cut;
    while (cut < url.size() && (static_cast<unsigned char>(url[cut]) & 0xC0) == 0x80) ++cut;
  }
  return std::string(url.substr(0, cut));
}

// Decodes, picks a name, resolves the folder, then writes; a refused URL returns before the folder
// is even looked up. The parameters are taken by value because the coroutine still needs them
// after it suspends.
asio::awaitable<Outcome> save_inline_image_to_downloads(db::pool::PoolHandle pool, std::string url,
                                                        std::optional<std::string> hint) {
  // Copied out now because the URL is emptied below, before the refusal is logged.
  const std::string head = head_of(url);
  logging::debug(kTarget, "[IPC save_inline_image_to_downloads] url_len={} head={:?}", url.size(), head);
  auto image = mail::decode_inline_image_url(url);
  // The decoded image owns its bytes, so the base64 text, about a third larger, need not stay in
  // memory while the folder lookup and the write are awaited.
  url.clear();
  url.shrink_to_fit();
  if (!image) {
    logging::warn(kTarget, "[InlineSave] source not allowed or not an image head={:?}", head);
    co_return fail(IpcError::validation(std::string(kSaveFailed)));
  }
  const std::string name = mail::fit_default_file_name(mail::inline_save_file_name(hint, image->extension));
  auto folder = co_await mail::resolve_download_dir(std::move(pool));
  if (!folder) co_return fail(folder.error());
  // Read before the bytes move into the work below; the log line at the end still needs the count.
  const std::size_t size = image->bytes.size();
  // Created create-new at the name or the next duplicate name: two saves at once never share one file.
  auto work = [target = folder->path / mail::visible_download_name(name, "image"),
               bytes = std::move(image->bytes)]() -> std::expected<fs::path, std::string> {
    // Captures the bytes by reference, which holds because the lambda that owns them is still
    // running while the file is filled.
    const user_files::Fill fill = [&bytes](int fd) { return user_files::write_all(fd, bytes); };
    auto written = user_files::write_new_user_file(target, fill, mail::next_duplicate_file_name);
    if (!written) return std::unexpected(written.error().text);
    return *written;
  };
  auto saved = co_await rt::spawn_blocking(std::move(work));
  // A failed write answers with its own key and the I/O text, unlike the validation error for a
  // refused URL.
  if (!saved) co_return fail(IpcError::internal_with_detail("error.file.write_failed", saved.error()));
  // Uses the path the writer returned, not the one asked for: a taken name makes the two differ.
  mail::note_saved_file(*saved);
  logging::info(kTarget, "[InlineSave] save finished bytes={} mime={} fell_back={} path={}", size, image->mime,
                folder->fell_back, saved->string());
  nlohmann::ordered_json out;
  out["path"] = mail::lossy_path_text(*saved);
  out["fell_back"] = folder->fell_back;
  co_return out;
}

// Places the image in the cache folder and only then starts the default application on it. Opening
// the same image again gives the same name, so the earlier copy can be reused.
asio::awaitable<Outcome> open_inline_image(std::string url) {
  const std::string head = head_of(url);
  logging::debug(kTarget, "[IPC open_inline_image] url_len={} head={:?}", url.size(), head);
  auto image = mail::decode_inline_image_url(url);
  url.clear();
  url.shrink_to_fit();
  if (!image) {
    logging::warn(kTarget, "[InlineOpen] source not allowed or not an image head={:?}", head);
    co_return fail(IpcError::validation(std::string(kOpenFailed)));
  }
  auto cache = platform::app_cache_dir();
  if (!cache) co_return fail(IpcError::internal_with_detail(std::string(kOpenFailed), cache.error()));
  const fs::path folder = *cache / "inline-open";
  // Must come before the move into the work below, because the name is a hash of the bytes.
  const std::string name = mail::inline_open_file_name(*image);
  const std::size_t size = image->bytes.size();
  // Folder and name are copied, not moved: the opener needs both once the work is done.
  auto work = [folder, name, bytes = std::move(image->bytes)]() -> std::expected<bool, std::string> {
    auto made = platform::ensure_dir(folder);
    if (!made) return std::unexpected(made.error());
    return mail::place_inline_open_copy(folder, name, bytes);
  };
  auto placed = co_await rt::spawn_blocking(std::move(work));
  if (!placed) co_return fail(IpcError::internal_with_detail(std::string(kOpenFailed), placed.error()));
  auto started = mail::open_with_default_app(folder / name);
  if (!started) {
    // The opener's text stays in the log; the caller gets the key alone, without detail.
    logging::warn(kTarget, "[InlineOpen] opener failed: {}", started.error());
    co_return fail(IpcError::internal(std::string(kOpenFailed)));
  }
  // The flag from the placing step is true for a copy that was already there, which the log shows
  // as "reused".
  logging::info(kTarget, "[InlineOpen] image opened file={} bytes={} mime={} cache={}", name, size, image->mime,
                *placed ? "reused" : "created");
  co_return nlohmann::ordered_json(nullptr);
}

}  // namespace

void register_mail_inline_images(Registry& registry) {
  // An image shown in a mail, as the page holds it: a base64 data URL (here one white pixel).
  const Param image_url = required("url", ArgType::string)
                              .with_note("a data:image/...;base64 URL")
                              .with_example(R"("data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAAC0lEQVR4nGP4DwQACfsD/fteaysAAAAASUVORK5CYII=")");
  registry.add_async(
      "save_inline_image_to_downloads", {image_url, optional("fileNameHint", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto out = co_await save_inline_image_to_downloads(call.state->pool, args.string("url"),
                                                           args.opt_string("fileNameHint"));
        co_return out;
      },
      Needs::state);
  // Registered without Needs::state: the handler ignores its call context and uses no pool, while
  // saving needs one to find the download folder.
  registry.add_async("open_inline_image", {image_url},
                     [](CallContext, Args args) -> asio::awaitable<Outcome> {
                       auto out = co_await open_inline_image(args.string("url"));
                       co_return out;
                     });
}

}  // namespace brimlet::commands
