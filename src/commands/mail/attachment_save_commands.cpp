// Keeping copies of attachments outside the program: one file straight into the download folder, or several
// packed into a ZIP archive where the user chose. Sources are only files the program handed out itself.
#include <nlohmann/json.hpp>

#include <ctime>

#include "app/app_state.h"
#include "commands/areas.h"
#include "commands/mail/attachment_files.h"
#include "commands/mail/attachment_zip.h"
#include "commands/mail/compose_grants.h"
#include "commands/mail/download_dir.h"
#include "commands/mail/file_picks.h"
#include "commands/mail/save_names.h"
#include "commands/records/mail.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/inline/file_names.h"
#include "mime_parser/decoders/utf8.h"
#include "rt/blocking.h"
#include "user_files/user_file.h"

namespace brimlet::commands {
namespace {

namespace fs = std::filesystem;
using error::IpcError;
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail";
constexpr std::string_view kAttachmentFailed = "error.mail.attachment_failed";

// The attachment's own name when a row records this file; else the file's name.
asio::awaitable<std::string> copy_name(db::pool::PoolHandle pool, std::string given, fs::path canonical) {
  // Every failure in the lookup (no connection, a statement that does not prepare, a step that
  // errors) just leaves this empty, so the copy goes ahead under the file's own name instead of
  // failing.
  std::optional<std::string> found;
  auto conn = co_await pool->acquire();
  if (conn) {
    // Both spellings are tried, the path as the page sent it and its canonical text, because a row
    // may have recorded either one when a link lies on the way.
    auto stmt = conn->get().prepare(
        "SELECT filename FROM attachments WHERE local_path IN (?, ?) AND filename IS NOT NULL LIMIT 1");
    if (stmt) {
      stmt->bind_all(given, mail::lossy_path_text(canonical));
      auto row = stmt->step();
      if (row && *row) found = stmt->column_optional_text(0);
    }
  }
  if (found) co_return brimlet::mail::inline_images::sanitize_attachment_filename(*found, "attachment");
  // The name on disk is already a single path component, so it is only checked for being non-empty
  // and valid UTF-8; anything else becomes "attachment".
  const std::string own = canonical.filename().native();
  co_return (!own.empty() && mime_parser::utf8::is_valid(own)) ? own : std::string("attachment");
}

// Copies the whole source to the target or, while that name is taken, to the next free duplicate name.
std::expected<std::pair<fs::path, std::uint64_t>, std::string> copy_to_free_name(const fs::path& source,
                                                                                 const fs::path& target) {
  // Filled in while the source is being copied, so it holds the byte count only once
  // write_new_user_file has returned.
  std::uint64_t copied = 0;
  auto written = user_files::write_new_user_file(target, user_files::copy_of(source, copied),
                                                 mail::next_duplicate_file_name);
  if (!written) return std::unexpected(written.error().text);
  return std::pair{*written, copied};
}

// Resolves the source, checks it, picks a name and folder, then copies on the blocking pool. All
// checks and the copy use the canonical path, so a link inside the attachments folder is judged by
// the file it leads to. An unresolvable path is reported as not found, the other refusals as
// validation errors with the same text key.
asio::awaitable<Outcome> save_attachment_to_downloads(db::pool::PoolHandle pool, std::string source_path) {
  logging::debug(kTarget, "[IPC save_attachment_to_downloads]");
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(source_path), ec);
  if (ec) co_return fail(IpcError::not_found(std::string(kAttachmentFailed)));
  if (!mail::is_regular_file_at(canonical)) co_return fail(IpcError::validation(std::string(kAttachmentFailed)));
  if (!mail::is_under_attachments_root(canonical)) {
    logging::warn(kTarget, "[save_attachment_to_downloads] refused an unregistered source path");
    co_return fail(IpcError::validation(std::string(kAttachmentFailed)));
  }
  const std::string name = co_await copy_name(pool, source_path, canonical);
  auto folder = co_await mail::resolve_download_dir(pool);
  if (!folder) co_return fail(folder.error());
  // The closure owns its paths because it runs on another thread.
  auto work = [canonical, target = folder->path / mail::visible_download_name(name, "attachment")] {
    return copy_to_free_name(canonical, target);
  };
  auto copied = co_await rt::spawn_blocking(std::move(work));
  if (!copied) co_return fail(IpcError::internal_with_detail("error.file.write_failed", copied.error()));
  // Records the path really written, which differs from the target when that name was taken.
  // set_attachment_saved_path accepts only files noted this way, so without this call the page
  // could not have the copy remembered.
  mail::note_saved_file(copied->first);
  logging::info(kTarget, "[save_attachment_to_downloads] saved bytes={} fell_back={} path={}", copied->second,
                folder->fell_back, copied->first.string());
  nlohmann::ordered_json out;
  out["path"] = mail::lossy_path_text(copied->first);
  out["fell_back"] = folder->fell_back;
  co_return out;
}

// Replaces '"', '*', ':', '<', '>', '?', '|', then strips trailing dots and surrounding blanks.
std::string archive_name(const std::string& base) {
  // If the sanitizer returns "Q1: report?.." unchanged, the loops below make it "Q1_ report_.."
  // and then "Q1_ report_", and the result is "Q1_ report_.zip".
  std::string name = brimlet::mail::inline_images::sanitize_attachment_filename(base, "attachments");
  for (char& c : name) {
    if (c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|') c = '_';
  }
  while (!name.empty() && name.back() == '.') name.pop_back();
  const auto first = name.find_first_not_of(" \t\r\n\f\v");
  // Reached when nothing but dots or blanks was there. Past this point a non-blank character
  // exists, so find_last_not_of cannot fail: "  mail  " gives first 2, last 5 and a length of 4.
  if (first == std::string::npos) return "attachments.zip";
  name = name.substr(first, name.find_last_not_of(" \t\r\n\f\v") - first + 1);
  return name + ".zip";
}

// One entry as the page sent it. The path has still to pass the source checks, and the name the
// sanitizer, before either is used.
struct SaveItem {
  std::string source_path;
  std::string file_name;
};

// Asks for the target first, then sorts the items into accepted and set aside, and packs the
// accepted ones on the blocking pool. A single bad item never fails the save; it is reported with
// a null entry name. The call fails when no item is acceptable or the archive itself cannot be
// made.
asio::awaitable<Outcome> save_attachments_as_zip(db::pool::PoolHandle pool, std::string default_base,
                                                 std::vector<SaveItem> items) {
  logging::debug(kTarget, "[IPC save_attachments_as_zip] items={}", items.size());
  if (items.empty()) co_return fail(IpcError::validation(std::string(kAttachmentFailed)));
  auto chosen = co_await mail::pick_save_path(pool, archive_name(default_base));
  if (!chosen) co_return fail(IpcError::internal_with_detail(std::string(kAttachmentFailed), chosen.error()));
  // The outer value tells whether the panel worked, the inner one whether a path was chosen. No
  // choice is a normal outcome, answered with null rather than an error.
  if (!*chosen) co_return nlohmann::ordered_json(nullptr);
  const fs::path archive = **chosen;
  // Lets the new archive be attached to a message later. If nothing exists at the path yet, only
  // the spelling given here is recorded, since the path cannot be resolved.
  mail::grant_compose_paths(archive);

  std::vector<std::pair<fs::path, std::string>> accepted;
  std::vector<mail::AttachmentSaveResult> set_aside;
  for (const auto& item : items) {
    std::string name = brimlet::mail::inline_images::sanitize_attachment_filename(item.file_name, "attachment");
    std::error_code ec;
    const fs::path canonical = fs::canonical(fs::path(item.source_path), ec);
    if (ec || !mail::is_regular_file_at(canonical)) {
      logging::warn(kTarget, "[save_attachments_as_zip] source missing, item skipped");
      set_aside.push_back({std::move(name), std::nullopt});
      continue;
    }
    // The grant is looked up for the path as sent, while the folder test needs the resolved one.
    // Either is enough: a file the user picked may lie anywhere, a cached attachment has no grant
    // of its own.
    if (!mail::is_compose_path_granted(fs::path(item.source_path)) && !mail::is_under_attachments_root(canonical)) {
      logging::warn(kTarget, "[save_attachments_as_zip] refused an unregistered source path");
      set_aside.push_back({std::move(name), std::nullopt});
      continue;
    }
    accepted.emplace_back(canonical, std::move(name));
  }
  // Checked before any writing, so a request without a usable source leaves an existing file at
  // the chosen path untouched.
  if (accepted.empty()) co_return fail(IpcError::validation(std::string(kAttachmentFailed)));

  // The time is read once when packing starts, so all members carry the same modification time.
  auto work = [archive, accepted = std::move(accepted)] {
    return mail::write_attachments_zip(archive, accepted, std::time(nullptr));
  };
  // Only a placeholder, so that the variable outlives the try block: the block either assigns the
  // real result or leaves through the catch.
  std::expected<std::vector<mail::AttachmentSaveResult>, user_files::WriteError> written =
      std::unexpected(user_files::WriteError{});
  try {
    auto result = co_await rt::spawn_blocking(std::move(work));
    written = std::move(result);
  } catch (const std::exception& e) {
    co_return fail(IpcError::internal_with_detail(std::string(kAttachmentFailed), e.what()));
  }
  // Has to come before the general failure below, which would otherwise report a refused target as
  // a write error.
  if (!written && written.error().refused) {
    logging::warn(kTarget, "[save_attachments_as_zip] refused, {}", written.error().text);
    co_return fail(IpcError::validation(std::string(kAttachmentFailed)));
  }
  if (!written) co_return fail(IpcError::internal_with_detail("error.file.write_failed", written.error().text));

  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  std::size_t packed = 0;
  auto add = [&](const mail::AttachmentSaveResult& r) {
    nlohmann::ordered_json entry;
    entry["file_name"] = r.file_name;
    entry["zip_entry_name"] = r.zip_entry_name ? nlohmann::ordered_json(*r.zip_entry_name) : nullptr;
    if (r.zip_entry_name) ++packed;
    entries.push_back(std::move(entry));
  };
  for (const auto& r : *written) add(r);
  // Items set aside come last, so the answer need not follow the request's order: with A missing
  // and B and C packed, the entries read B, C, A. The page has to match them by name, not by
  // position.
  for (const auto& r : set_aside) add(r);
  // Comes after the write because note_saved_file resolves the path and records nothing when no
  // file is there.
  mail::note_saved_file(archive);
  logging::info(kTarget, "[save_attachments_as_zip] wrote {} of {} entries", packed, entries.size());
  nlohmann::ordered_json out;
  out["saved_path"] = mail::lossy_path_text(archive);
  out["entries"] = std::move(entries);
  co_return out;
}

// Exactly the two keys, each a string; unknown keys are ignored.
std::expected<std::vector<SaveItem>, CommandError> read_items(const Args& args, const CallContext& call) {
  // Repeated keys are listed as JSON pointers, so the prefix catches a duplicate inside any item,
  // such as "/items/0/source_path". Refusing it avoids depending on which of the two values the
  // parser kept.
  for (const auto& pointer : call.repeated_args) {
    if (pointer.starts_with("/items/")) return std::unexpected(invalid_arg(call.command, "items", "repeated key"));
  }
  std::vector<SaveItem> items;
  for (const auto& item : args.value("items")) {
    if (!item.is_object() || !item.contains("source_path") || !item.contains("file_name") ||
        !item["source_path"].is_string() || !item["file_name"].is_string()) {
      return std::unexpected(invalid_arg(call.command, "items", "each item needs source_path and file_name"));
    }
    // The system calls end a path at its first NUL, so the file opened would not be the one the
    // whole string names.
    if (item["source_path"].get_ref<const std::string&>().find('\0') != std::string::npos)
      return std::unexpected(invalid_arg(call.command, "items", "a path holds no NUL character"));
    items.push_back({item["source_path"].get<std::string>(), item["file_name"].get<std::string>()});
  }
  return items;
}

}  // namespace

void register_mail_attachment_saves(Registry& registry) {
  registry.add_async(
      "save_attachment_to_downloads", {required("sourcePath", ArgType::path)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto out = co_await save_attachment_to_downloads(call.state->pool, args.string("sourcePath"));
        co_return out;
      },
      Needs::state);
  registry.add_async(
      "save_attachments_as_zip",
      {required("defaultBaseName", ArgType::string).with_example(R"("attachments")"),
       required("items", ArgType::array).with_keys(records::kZipItem)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        // The registration only declares an array with its keys; read_items checks the shape of
        // each element before anything is shown to the user.
        auto items = read_items(args, call);
        if (!items) co_return std::unexpected(items.error());
        auto out = co_await save_attachments_as_zip(call.state->pool, args.string("defaultBaseName"),
                                                    std::move(*items));
        co_return out;
      },
      Needs::state);
}

}  // namespace brimlet::commands
