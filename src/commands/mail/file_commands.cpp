// The commands by which the web UI acts on local files: picking files and save paths for compose windows (each
// choice is granted), opening and copying them, opening the download folder and cached attachments. A path the
// page sends is acted on only when it was granted or lies in the attachments folder, and always in its resolved
// form.
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "app/app_state.h"
#include "commands/areas.h"
#include "commands/mail/attachment_files.h"
#include "commands/mail/compose_grants.h"
#include "commands/mail/download_dir.h"
#include "commands/mail/file_picks.h"
#include "data_root/data_root.h"
#include "logging/log.h"
#include "mail/inline/disk.h"
#include "mime_parser/decoders/utf8.h"
#include "platform/file_panels.h"
#include "platform/opener.h"
#include "rt/blocking.h"
#include "user_files/user_file.h"

namespace brimlet::commands {
namespace {

namespace fs = std::filesystem;
using error::IpcError;
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail";
constexpr std::string_view kFailed = "error.mail.attachment_failed";

// One answer for a path that may not be used: a validation error with the general attachment key,
// which does not say which check turned it down.
IpcError refused() { return IpcError::validation(std::string(kFailed)); }

// A name that an opener could read as an option; names that are not UTF-8 are not judged.
bool reads_as_option(const fs::path& path) {
  // Only the last component is tested: /a/-x.txt gives -x.txt and true, while /-a/b.txt gives
  // b.txt and false.
  const std::string name = path.filename().native();
  return mime_parser::utf8::is_valid(name) && name.starts_with('-');
}

// Turns a path into its absolute form with links and dot-dot steps followed. canonical needs the
// file to exist, so a missing file, a broken link or an unreadable folder all end here as
// not_found.
std::expected<fs::path, IpcError> resolve(const std::string& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(fs::path(path), ec);
  if (ec) return std::unexpected(IpcError::not_found(std::string(kFailed)));
  return resolved;
}

Outcome opened(const fs::path& path) {
  auto started = mail::open_with_default_app(path);
  if (!started) return fail(IpcError::internal_with_detail(std::string(kFailed), started.error()));
  return nlohmann::ordered_json(nullptr);
}

// The compose rule: a regular file, inside the attachments folder (resolved) or granted (as passed).
std::expected<fs::path, IpcError> compose_source(const std::string& path, std::string_view tag) {
  auto resolved = resolve(path);
  if (!resolved) return resolved;
  // The checks on type and folder run on the resolved path, so a link inside the attachments
  // folder that points elsewhere counts as its target and then needs a grant.
  if (!mail::is_regular_file_at(*resolved)) return std::unexpected(refused());
  if (!mail::is_under_attachments_root(*resolved) && !mail::is_compose_path_granted(fs::path(path))) {
    logging::warn(kTarget, "[{}] refused, unregistered path requested", tag);
    return std::unexpected(refused());
  }
  return resolved;
}

asio::awaitable<Outcome> open_compose_attachment(std::string path) {
  logging::debug(kTarget, "[IPC open_compose_attachment]");
  auto source = compose_source(path, "open_compose_attachment");
  if (!source) co_return fail(source.error());
  // Tested on the resolved name, as a link with a plain name may lead to a file whose name starts
  // with a dash.
  if (reads_as_option(*source)) co_return fail(refused());
  co_return opened(*source);
}

// Copies a compose attachment to a place chosen earlier in a save panel. The source passes the
// compose rule and the destination must hold a save grant, which is checked before the copy and
// used up only after it.
asio::awaitable<Outcome> save_compose_attachment_as(std::string source_path, std::string dest_path) {
  logging::debug(kTarget, "[IPC save_compose_attachment_as]");
  auto source = compose_source(source_path, "save_compose_attachment_as");
  if (!source) co_return fail(source.error());
  if (!mail::is_save_path_granted(fs::path(dest_path))) {
    logging::warn(kTarget, "[save_compose_attachment_as] refused, unregistered destination path");
    co_return fail(refused());
  }
  // The work runs on a blocking thread, so it holds its own copies of both paths. It yields the
  // number of bytes copied or the write error.
  auto work = [source = *source, dest = fs::path(dest_path)]() -> std::expected<std::uint64_t, user_files::WriteError> {
    std::error_code ec;
    // A destination that does not exist yet makes canonical fail, which is the normal case and
    // leads on to the copy. If it exists and is the source itself, nothing is written and the
    // result is 0 bytes, which counts as success.
    const fs::path dest_resolved = fs::canonical(dest, ec);
    if (!ec && dest_resolved == source) return 0;
    std::uint64_t bytes = 0;
    auto written = user_files::write_user_file(dest, user_files::copy_of(source, bytes));
    if (!written) return std::unexpected(written.error());
    return bytes;
  };
  auto copied = co_await rt::spawn_blocking(std::move(work));
  // A destination the writer refuses gets the same validation answer as an ungranted path; other
  // write failures keep their own key and detail.
  if (!copied && copied.error().refused) {
    logging::warn(kTarget, "[save_compose_attachment_as] refused, {}", copied.error().text);
    co_return fail(refused());
  }
  if (!copied) co_return fail(IpcError::internal_with_detail("error.file.write_failed", copied.error().text));
  // Reached only after a successful copy, so a failed one does not use up the grant and the page
  // can try the same path again.
  mail::consume_save_grant(fs::path(dest_path));
  mail::note_saved_file(fs::path(dest_path));
  logging::info(kTarget, "[save_compose_attachment_as] copy completed bytes={}", *copied);
  co_return nlohmann::ordered_json(nullptr);
}

// Runs the save panel and grants the answer. The caller passes the error to send, since the two
// pick commands use different keys; the panel's text is added as its detail.
asio::awaitable<std::expected<std::optional<fs::path>, IpcError>> granted_save_pick(db::pool::PoolHandle pool,
                                                                                   std::string default_name,
                                                                                   IpcError on_failure) {
  auto chosen = co_await mail::pick_save_path(std::move(pool), std::move(default_name));
  if (!chosen) {
    on_failure.detail = chosen.error();
    co_return std::unexpected(std::move(on_failure));
  }
  // chosen holds an optional: a cancelled panel is a success without a path, so nothing is granted
  // and the caller answers null.
  if (*chosen) mail::grant_save_path(**chosen);
  co_return *chosen;
}

Outcome path_or_null(const std::optional<fs::path>& path) {
  if (!path) return nlohmann::ordered_json(nullptr);
  return nlohmann::ordered_json(mail::lossy_path_text(*path));
}

asio::awaitable<Outcome> pick_compose_attachment_files() {
  logging::debug(kTarget, "[IPC pick_compose_attachment_files]");
  auto work = [] { return platform::show_open_panel(); };
  // The panel call returns its answer directly and so waits for the user; it runs on a blocking
  // thread to keep the coroutines going meanwhile.
  auto chosen = co_await rt::spawn_blocking(std::move(work));
  if (!chosen) co_return fail(IpcError::internal_with_detail(std::string(kFailed), chosen.error()));
  if (!*chosen) co_return nlohmann::ordered_json(nullptr);
  logging::debug(kTarget, "[pick_compose_attachment_files] {} file(s) chosen", (*chosen)->size());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& path : **chosen) {
    // The grant must be given before the page gets the path, as the compose commands turn down a
    // path that has none and lies outside the attachments folder.
    mail::grant_compose_paths(path);
    out.push_back(mail::lossy_path_text(path));
  }
  co_return out;
}

// Takes no path from the page: the folder comes from resolve_download_dir, so neither a grant nor
// the attachments check applies.
asio::awaitable<Outcome> open_downloads_dir(db::pool::PoolHandle pool) {
  auto resolved = co_await mail::resolve_download_dir(std::move(pool));
  if (!resolved) {
    logging::warn(kTarget, "[open_downloads_dir] failed: {}", resolved.error().display());
    co_return fail(resolved.error());
  }
  logging::debug(kTarget, "[open_downloads_dir] {}", resolved->path.string());
  auto started = platform::spawn_opener(resolved->path.native());
  if (!started) {
    logging::warn(kTarget, "[open_downloads_dir] failed: {}", started.error());
    co_return fail(IpcError::internal_with_detail(std::string(kFailed), started.error()));
  }
  co_return nlohmann::ordered_json(nullptr);
}

asio::awaitable<Outcome> open_file(std::string path) {
  logging::debug(kTarget, "[IPC open_file] path={}", path);
  const auto data_root = data_root::get();
  if (!data_root) {
    co_return fail(IpcError::internal_with_detail(std::string(kFailed), "error.internal: data root not initialized"));
  }
  std::error_code ec;
  // The root is resolved as well, because the requested path is compared in resolved form and a
  // link in the root's own path would otherwise make every request look foreign.
  const fs::path root = fs::canonical(brimlet::mail::inline_images::attachments_root(*data_root), ec);
  // No attachments folder yet (nothing was ever downloaded): no path can name a file in it.
  if (ec) co_return fail(IpcError::not_found(std::string(kFailed)));
  auto resolved = resolve(path);
  if (!resolved) co_return fail(resolved.error());
  // For a request such as root/../notes.txt the resolved path has already left the folder, so it
  // is refused here. Grants are not looked at, unlike in compose_source.
  if (!mail::starts_with_components(*resolved, root)) {
    logging::warn(kTarget, "[open_file] refused, request for a path outside attachments");
    co_return fail(refused());
  }
  if (reads_as_option(*resolved)) co_return fail(refused());
  co_return opened(*resolved);
}

}  // namespace

void register_mail_files(Registry& registry) {
  registry.add_async("open_compose_attachment", {required("path", ArgType::path)},
                     [](CallContext, Args args) -> asio::awaitable<Outcome> {
                       auto out = co_await open_compose_attachment(args.string("path"));
                       co_return out;
                     });
  registry.add_async("save_compose_attachment_as",
                     {required("sourcePath", ArgType::path), required("destPath", ArgType::path)},
                     [](CallContext, Args args) -> asio::awaitable<Outcome> {
                       auto out = co_await save_compose_attachment_as(args.string("sourcePath"), args.string("destPath"));
                       co_return out;
                     });
  registry.add_async(
      "pick_compose_attachment_save_path", {required("defaultFileName", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        const std::string name = args.string("defaultFileName");
        logging::debug(kTarget, "[IPC pick_compose_attachment_save_path] default_file_name={}", name);
        auto chosen = co_await granted_save_pick(call.state->pool, name, IpcError::internal(std::string(kFailed)));
        if (!chosen) co_return fail(chosen.error());
        co_return path_or_null(*chosen);
      },
      Needs::state);
  registry.add_async(
      "pick_save_file_path", {required("defaultFileName", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        const std::string name = args.string("defaultFileName");
        logging::debug(kTarget, "[IPC pick_save_file_path] default_file_name={:?}", name);
        // The chosen path is granted: commands that write a file the page names accept only such paths.
        auto chosen =
            co_await granted_save_pick(call.state->pool, name, IpcError::internal(std::string(error::kUnknownKey)));
        if (!chosen) co_return fail(chosen.error());
        co_return path_or_null(*chosen);
      },
      Needs::state);
  registry.add_async("pick_compose_attachment_files", {}, [](CallContext, Args) -> asio::awaitable<Outcome> {
    auto out = co_await pick_compose_attachment_files();
    co_return out;
  });
  registry.add_async(
      "open_downloads_dir", {},
      [](CallContext call, Args) -> asio::awaitable<Outcome> {
        auto out = co_await open_downloads_dir(call.state->pool);
        co_return out;
      },
      Needs::state);
  registry.add_async("open_file", {required("path", ArgType::path)},
                     [](CallContext, Args args) -> asio::awaitable<Outcome> {
                       auto out = co_await open_file(args.string("path"));
                       co_return out;
                     });
}

}  // namespace brimlet::commands
