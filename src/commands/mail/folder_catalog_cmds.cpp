// The folder commands that change an account's folder catalogue (create, rename, move) and the role and list
// commands that only read or retag rows.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string_view>

#include "commands/mail/folder_commands.h"
#include "commands/mail/ipc_fail.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/folder_delete/catalog_guard.h"
#include "mail/folder_delete/planner.h"
#include "mail/imap_client/mutations.h"
#include "mail/storage/common.h"
#include "mail/storage/folders.h"
#include "settings/favorite_paths.h"

namespace brimlet::commands::mail {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail";
using error::IpcError;
using brimlet::mail::storage::Folder;
namespace imap = brimlet::mail::imap_client;
namespace store = brimlet::mail::storage;

std::string debug_opt(const std::optional<std::string>& v) {
  return v ? "Some(" + brimlet::mail::folder_delete::debug_name(*v) + ")" : std::string("None");
}

// The answer of a command that succeeded and has no row to show.
FolderAnswer null_answer() { return nlohmann::ordered_json(nullptr); }

nlohmann::ordered_json folder_json(const Folder& folder) {
  nlohmann::ordered_json out;
  store::to_json(out, folder);
  return out;
}

// True for the folders that may not be renamed or moved: those kept only locally and those with a
// role such as sent or trash.
bool has_role_or_local(const Folder& f) { return f.is_local || f.folder_type.has_value(); }

// The last segment of a path after its delimiter, or the whole path.
std::string leaf_of(const std::string& path, const std::string& delimiter) {
  // The last delimiter decides: Work/Old/Bills with / gives Bills, and a top-level Bills comes
  // back whole.
  const auto at = path.rfind(delimiter);
  return at == std::string::npos ? path : path.substr(at + delimiter.size());
}

// A name the user types is one level of the tree. A control character (NUL, CR, LF and the rest) would cut or
// split the command line that carries it or the name as stored, and the hierarchy delimiter would nest a path the
// user never asked for; both are refused before anything is sent. `delimiter` empty: the name is not a leaf.
std::optional<IpcError> refuse_folder_name(std::string_view name, std::string_view delimiter, std::string_view key) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    // The cast matters, as a plain char may be signed and bytes from 0x80 up would then compare as
    // negative and pass for control characters.
    const auto byte = static_cast<unsigned char>(name[i]);
    // U+0080 to U+009F are control characters too and take two bytes in UTF-8, C2 then 80 to 9F.
    // So C2 85 is refused, while C2 A0, the no-break space, and C3 A9, an e with an accent, pass.
    // The length test comes before the next byte is read.
    const bool c1 = byte == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(name[i + 1]) <= 0x9F;
    if (byte < 0x20 || byte == 0x7F || c1)
      return IpcError::validation_with_detail(std::string(key), "a folder name holds no control characters");
  }
  if (!delimiter.empty() && name.find(delimiter) != std::string_view::npos)
    return IpcError::validation_with_detail(std::string(key),
                                            fmt::format("a folder name holds no \"{}\", the server's level separator",
                                                        delimiter));
  return std::nullopt;
}

// The roles a user may hand out or take back. A folder with another role counts as protected in
// set_system_folder and clear_system_folder.
constexpr std::array<std::string_view, 4> kAssignable{"sent", "archive", "junk", "trash"};
bool assignable(std::string_view type) {
  for (auto t : kAssignable)
    if (t == type) return true;
  return false;
}

asio::awaitable<FolderAnswer> create_gmail_label(FolderContext ctx, std::string account_id, std::string folder_name,
                                                 std::optional<std::string> parent_id) {
  // A Gmail label name spells its levels with /, so the typed leaf may hold none; the parent's
  // name is put in front below. New under Work becomes Work/New.
  if (auto refused = refuse_folder_name(folder_name, "/", "error.mail.folder_create_failed")) co_return fail(*refused);
  std::string label = folder_name;
  if (parent_id) {
    auto parent = co_await load_folder(ctx.pool, *parent_id);
    if (!parent) co_return fail(std::move(parent.error()));
    label = parent->name + "/" + folder_name;
  }
  // Compared by the full label name, as a Gmail row keeps the label's id and not a path in
  // full_path.
  auto exists = co_await folder_name_exists(ctx.pool, account_id, label);
  if (!exists) co_return fail(std::move(exists.error()));
  if (*exists) co_return fail(IpcError::validation("error.mail.folder_already_exists"));
  // The server goes first, so a label it turns down leaves no row behind. The row takes the name
  // and id from the server's answer, the id as its full_path.
  auto created = co_await ctx.gmail->create_label(ctx.pool, account_id, label);
  if (!created) co_return fail(map_label_err(created.error()));
  auto row = co_await store::create_user_folder(ctx.pool, account_id, created->name, created->id, std::string("/"));
  if (!row) co_return fail(IpcError::from_keyed(std::move(row.error())));
  emit_mail_changed(ctx, account_id);
  logging::info(kTarget, "[LABEL] Gmail 라벨 생성: {} (id={})", created->name, created->id);
  co_return folder_json(*row);
}

asio::awaitable<FolderAnswer> create_imap_folder(FolderContext ctx, std::string account_id, std::string folder_name,
                                                 std::optional<std::string> parent_id) {
  // The catalogue guard is held until the coroutine ends, so the look at the rows, the creation on
  // the server and the new row form one step for whoever takes the same account's guard.
  auto guard = co_await brimlet::mail::folder_delete::lock_catalog(account_id);
  auto rows = co_await store::list_folders(ctx.pool, account_id);
  if (!rows) co_return fail(IpcError::from_keyed(std::move(rows.error())));
  // The level separator comes from the first row of the account that has one; with no such row it
  // is /.
  std::string delimiter = "/";
  for (const auto& row : *rows) {
    if (row.delimiter) {
      delimiter = *row.delimiter;
      break;
    }
  }
  if (auto refused = refuse_folder_name(folder_name, delimiter, "error.mail.folder_create_failed"))
    co_return fail(*refused);
  // Mailbox paths travel and are stored in IMAP's modified UTF-7. The delimiter was checked on the
  // typed text, before encoding. For A&B under Work with / the path is Work/A&-B, and decoding it
  // for the name further down gives Work/A&B.
  const std::string encoded = imap::encode_utf7_imap(folder_name);
  std::string full_path = encoded;
  if (parent_id) {
    auto parent = co_await guard.folder(ctx.pool, *parent_id);
    if (!parent) co_return fail(std::move(parent.error()));
    // A local folder is refused as a parent before its path is used; move_folder tells why.
    if (parent->is_local) co_return fail(IpcError::validation("error.mail.folder_create_failed"));
    full_path = parent->full_path + delimiter + encoded;
  }
  // A mailbox under the reserved prefix would be dropped from the next catalogue pass, with its mail.
  if (is_reserved_path(full_path)) co_return fail(IpcError::validation("error.mail.folder_create_failed"));
  auto exists = co_await folder_full_path_exists(ctx.pool, account_id, full_path);
  if (!exists) co_return fail(std::move(exists.error()));
  if (*exists) co_return fail(IpcError::validation("error.mail.folder_already_exists"));

  // The path lives in the closure and not in the coroutine's frame, so the op is kept in a local
  // that outlasts the session call.
  ImapFolderOp create = [full_path](imap::ImapSession& session) -> asio::awaitable<std::expected<void, std::string>> {
    auto done = co_await imap::create_folder(session, full_path);
    co_return done;
  };
  auto created = co_await with_imap_session(ctx, account_id, create);
  if (!created) co_return fail(std::move(created.error()));

  const std::string name = imap::decode_utf7_imap(full_path);
  auto row = co_await store::create_user_folder(ctx.pool, account_id, name, full_path, delimiter);
  if (!row) co_return fail(IpcError::from_keyed(std::move(row.error())));
  emit_mail_changed(ctx, account_id);
  logging::info(kTarget, "[FOLDER] 생성 완료: {} ({})", name, full_path);
  // The folder exists by now, so the sync outcome is only logged and does not turn the answer into
  // a failure.
  auto outcome = co_await ctx.trigger(account_id);
  logging::info(kTarget, "[FOLDER] 생성 후 sync 앞당김: {} {}", account_id, outcome);
  co_return folder_json(*row);
}

// A Gmail label is renamed in place: the id in full_path stays the same, so the row gets a new
// name only and no path rewrite follows, unlike for an IMAP folder.
asio::awaitable<FolderAnswer> rename_gmail_label(FolderContext ctx, Folder folder, std::string new_name) {
  // The new name is the label's whole name, its levels included.
  if (auto refused = refuse_folder_name(new_name, "", "error.mail.folder_rename_failed")) co_return fail(*refused);
  // Must come before the search for the name, which would find the folder's own row and refuse.
  if (new_name == folder.name) co_return null_answer();
  auto exists = co_await folder_name_exists(ctx.pool, folder.account_id, new_name);
  if (!exists) co_return fail(std::move(exists.error()));
  if (*exists) co_return fail(IpcError::validation("error.mail.folder_already_exists"));
  auto renamed = co_await ctx.gmail->rename_label(ctx.pool, folder.account_id, folder.full_path, new_name);
  if (!renamed) co_return fail(map_label_err(renamed.error()));
  auto row = co_await store::rename_folder_db(ctx.pool, folder.id, new_name, folder.full_path);
  if (!row) co_return fail(IpcError::from_keyed(std::move(row.error())));
  emit_mail_changed(ctx, folder.account_id);
  logging::info(kTarget, "[LABEL] Gmail 라벨 이름변경: {} → {} (id={})", folder.name, new_name, folder.full_path);
  co_return null_answer();
}

// Whether a rename or move to `new_path` has anything to do (false: it is the current path), or why not: a
// reserved path would be dropped with its mail by the next catalogue pass; an existing one is refused.
asio::awaitable<std::expected<bool, IpcError>> vet_new_path(const FolderContext& ctx, const Folder& folder,
                                                            const std::string& new_path) {
  // This test comes first because the folder's own path is in the table, and the search for an
  // existing path would refuse an unchanged name.
  if (new_path == folder.full_path) co_return false;
  if (is_reserved_path(new_path)) co_return fail(IpcError::validation("error.mail.folder_rename_failed"));
  auto exists = co_await folder_full_path_exists(ctx.pool, folder.account_id, new_path);
  if (!exists) co_return fail(std::move(exists.error()));
  if (*exists) co_return fail(IpcError::validation("error.mail.folder_already_exists"));
  co_return true;
}

// The checks of the new path, then RENAME on the server (false: the path is unchanged, nothing was sent). Shared
// by rename and move, which then rewrite the subtree rows and the favourites.
asio::awaitable<std::expected<bool, IpcError>> rename_on_server(const FolderContext& ctx, const Folder& folder,
                                                                const std::string& new_path) {
  auto vetted = co_await vet_new_path(ctx, folder, new_path);
  if (!vetted || !*vetted) co_return vetted;
  ImapFolderOp rename = [old_path = folder.full_path,
                         new_path](imap::ImapSession& session) -> asio::awaitable<std::expected<void, std::string>> {
    auto done = co_await imap::rename_folder(session, old_path, new_path);
    co_return done;
  };
  auto renamed = co_await with_imap_session(ctx, folder.account_id, rename);
  if (!renamed) co_return fail(std::move(renamed.error()));
  co_return true;
}

asio::awaitable<FolderAnswer> rename_imap_folder(FolderContext ctx, std::string folder_id, std::string new_name,
                                                 std::string account_id) {
  auto guard = co_await brimlet::mail::folder_delete::lock_catalog(account_id);
  // Loaded again under the guard, since the row rename_folder saw was read without it and another
  // change may have come between. The role test is repeated for the same reason.
  auto folder = co_await guard.folder(ctx.pool, folder_id);
  if (!folder) co_return fail(std::move(folder.error()));
  if (has_role_or_local(*folder)) co_return fail(IpcError::validation("error.mail.folder_rename_failed"));
  const std::string delimiter = folder->delimiter.value_or("/");
  if (auto refused = refuse_folder_name(new_name, delimiter, "error.mail.folder_rename_failed"))
    co_return fail(*refused);
  const std::string encoded = imap::encode_utf7_imap(new_name);
  const auto at = folder->full_path.rfind(delimiter);
  // Only the last level changes. For Work/Old and the name New the last / is at 4, so the first
  // five characters, Work/, are kept and the path becomes Work/New; a top-level folder just takes
  // the new name.
  const std::string new_path =
      at == std::string::npos ? encoded : folder->full_path.substr(0, at + delimiter.size()) + encoded;
  auto renamed = co_await rename_on_server(ctx, *folder, new_path);
  if (!renamed) co_return fail(std::move(renamed.error()));
  if (!*renamed) co_return null_answer();
  // The server has renamed the mailbox by now. The rows of the subtree follow in one call, then
  // the favourites, and the event comes last so that listeners meet the new paths.
  auto moved = co_await store::move_folder_db(ctx.pool, folder->id, new_path, delimiter);
  if (!moved) co_return fail(IpcError::from_keyed(std::move(moved.error())));
  co_await settings::favorite_paths::rewrite_after_folder_path_change(ctx.pool, ctx.app, account_id,
                                                                      folder->full_path, new_path, delimiter);
  emit_mail_changed(ctx, account_id);
  logging::info(kTarget, "[FOLDER] 이름 변경: {} → {} ({})", folder->full_path, new_name, new_path);
  co_return null_answer();
}

}  // namespace

asio::awaitable<FolderAnswer> list_folders(FolderContext ctx, std::string account_id) {
  logging::trace(kTarget, "[IPC list_folders] account_id={}", account_id);
  auto rows = co_await store::list_folders(ctx.pool, account_id);
  if (!rows) co_return fail(IpcError::from_keyed(std::move(rows.error())));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& row : *rows) out.push_back(folder_json(row));
  co_return out;
}

// Sends the request to the label or the mailbox version by the account's kind. The separator is
// not known yet, so only control characters are tested first; both versions check the name again
// with theirs.
asio::awaitable<FolderAnswer> create_folder(FolderContext ctx, std::string account_id, std::string folder_name,
                                            std::optional<std::string> parent_folder_id) {
  logging::debug(kTarget, "[IPC create_folder] account_id={} folder_name={} parent_folder_id={}", account_id,
                 folder_name, debug_opt(parent_folder_id));
  // A name no server could take is refused before the account is even looked up.
  if (auto refused = refuse_folder_name(folder_name, "", "error.mail.folder_create_failed")) co_return fail(*refused);
  auto gmail = co_await is_gmail(ctx, account_id);
  if (!gmail) co_return fail(std::move(gmail.error()));
  if (*gmail) {
    auto made = co_await create_gmail_label(std::move(ctx), std::move(account_id), std::move(folder_name),
                                            std::move(parent_folder_id));
    co_return made;
  }
  auto made = co_await create_imap_folder(std::move(ctx), std::move(account_id), std::move(folder_name),
                                          std::move(parent_folder_id));
  co_return made;
}

// The folder is loaded without the catalogue guard to learn its account and kind. The IMAP branch
// hands on only the ids and the name and loads it anew; the Gmail branch works with this copy.
asio::awaitable<FolderAnswer> rename_folder(FolderContext ctx, std::string folder_id, std::string new_name) {
  logging::debug(kTarget, "[IPC rename_folder] folder_id={} new_name={}", folder_id, new_name);
  auto folder = co_await load_folder(ctx.pool, folder_id);
  if (!folder) co_return fail(std::move(folder.error()));
  if (has_role_or_local(*folder)) co_return fail(IpcError::validation("error.mail.folder_rename_failed"));
  auto gmail = co_await is_gmail(ctx, folder->account_id);
  if (!gmail) co_return fail(std::move(gmail.error()));
  if (*gmail) {
    auto done = co_await rename_gmail_label(std::move(ctx), std::move(*folder), std::move(new_name));
    co_return done;
  }
  std::string account_id = folder->account_id;
  auto done = co_await rename_imap_folder(std::move(ctx), std::move(folder_id), std::move(new_name),
                                          std::move(account_id));
  co_return done;
}

asio::awaitable<FolderAnswer> move_folder(FolderContext ctx, std::string folder_id,
                                          std::optional<std::string> new_parent_id) {
  logging::debug(kTarget, "[IPC move_folder] folder_id={} new_parent_id={}", folder_id, debug_opt(new_parent_id));
  // The guard is taken per account, so the folder is read once just to learn whose it is. The
  // role, the delimiter and the old path come from the second read, made under the guard.
  auto first = co_await load_folder(ctx.pool, folder_id);
  if (!first) co_return fail(std::move(first.error()));
  const std::string account_id = first->account_id;
  auto allowed = co_await ensure_not_gmail_folder_op(ctx, account_id);
  if (!allowed) co_return fail(std::move(allowed.error()));

  auto guard = co_await brimlet::mail::folder_delete::lock_catalog(account_id);
  auto folder = co_await guard.folder(ctx.pool, folder_id);
  if (!folder) co_return fail(std::move(folder.error()));
  if (has_role_or_local(*folder)) co_return fail(IpcError::validation("error.mail.folder_rename_failed"));
  const std::string delimiter = folder->delimiter.value_or("/");
  const std::string leaf = leaf_of(folder->full_path, delimiter);
  // Without a new parent the folder goes to the top level under its leaf: Work/Old becomes Old.
  // Under Archive it becomes Archive/Old.
  std::string new_path = leaf;
  if (new_parent_id) {
    auto parent = co_await guard.folder(ctx.pool, *new_parent_id);
    if (!parent) co_return fail(std::move(parent.error()));
    // A folder can go neither into itself nor below itself. The delimiter is part of the prefix,
    // so for A a parent A/B is refused while AB, a mere neighbour, is allowed.
    if (parent->id == folder->id) co_return fail(IpcError::validation("error.mail.folder_rename_failed"));
    if (parent->full_path.starts_with(folder->full_path + delimiter))
      co_return fail(IpcError::validation("error.mail.folder_rename_failed"));
    // A local parent (the Outbox, say) has a reserved path: the server mailbox would carry it and vanish from the
    // next catalogue pass together with its mail.
    if (parent->is_local) co_return fail(IpcError::validation("error.mail.folder_rename_failed"));
    new_path = parent->full_path + delimiter + leaf;
  }
  auto renamed = co_await rename_on_server(ctx, *folder, new_path);
  if (!renamed) co_return fail(std::move(renamed.error()));
  if (!*renamed) co_return null_answer();
  auto moved = co_await store::move_folder_db(ctx.pool, folder->id, new_path, delimiter);
  // The server has moved the mailbox and the rows were not updated to match. A sync is asked for
  // to bring them together, and the command still reports the failure; favourites and the event
  // are skipped.
  if (!moved) {
    logging::error(kTarget, "[FOLDER] 이동 DB 갱신 실패 — 서버는 RENAME 완료, sync 로 수렴: {} → {}: {}",
                   folder->full_path, new_path, moved.error());
    auto outcome = co_await ctx.trigger(account_id);
    logging::info(kTarget, "[FOLDER] 이동 실패 후 sync 앞당김: {} {}", account_id, outcome);
    co_return fail(IpcError::from_keyed(std::move(moved.error())));
  }
  co_await settings::favorite_paths::rewrite_after_folder_path_change(ctx.pool, ctx.app, account_id,
                                                                      folder->full_path, new_path, delimiter);
  emit_mail_changed(ctx, account_id);
  logging::info(kTarget, "[FOLDER] 이동 완료: {} → {}", folder->full_path, new_path);
  co_return null_answer();
}

asio::awaitable<FolderAnswer> set_system_folder(FolderContext ctx, std::string folder_id, std::string folder_type) {
  logging::debug(kTarget, "[IPC set_system_folder] folder_id={} folder_type={}", folder_id, folder_type);
  if (!assignable(folder_type)) co_return fail(IpcError::validation("error.mail.system_folder_type_invalid"));
  auto folder = co_await load_folder(ctx.pool, folder_id);
  if (!folder) co_return fail(std::move(folder.error()));
  auto allowed = co_await ensure_not_gmail_folder_op(ctx, folder->account_id);
  if (!allowed) co_return fail(std::move(allowed.error()));
  if (folder->is_local) co_return fail(IpcError::validation("error.mail.system_folder_protected"));
  // A role outside the assignable four cannot be replaced, while one of the four can: a sent
  // folder may become archive.
  if (folder->folder_type && !assignable(*folder->folder_type))
    co_return fail(IpcError::validation("error.mail.system_folder_protected"));
  if (folder->folder_type == folder_type) co_return null_answer();

  const std::string now = store::now_text();
  {
    // Taking the role from the other folders and giving it to this one must hold together, or a
    // failure in between would leave the account without that role. Leaving early drops the
    // transaction, which rolls it back.
    auto tx = co_await db::pool::begin_immediate(ctx.pool);
    if (!tx) co_return fail(IpcError::from_keyed(tx.error().text()));
    // Server folders of the account give up the role so that it stays with one folder. Their
    // source is set to user as well, as the loss follows from the user's choice; local rows are
    // left out.
    auto others = db::execute(tx->conn(),
                              "UPDATE folders SET folder_type = NULL, folder_type_source = 'user', updated_at = ? "
                              "WHERE account_id = ? AND folder_type = ? AND id != ? AND is_local = 0",
                              now, folder->account_id, folder_type, folder->id);
    if (!others) co_return fail(IpcError::from_keyed(others.error().text()));
    auto self = db::execute(tx->conn(),
                            "UPDATE folders SET folder_type = ?, folder_type_source = 'user', updated_at = ? WHERE id = ?",
                            folder_type, now, folder->id);
    if (!self) co_return fail(IpcError::from_keyed(self.error().text()));
    auto committed = tx->commit();
    if (!committed) co_return fail(IpcError::from_keyed(committed.error().text()));
  }
  // The transaction has ended with the block above, so listeners of the event read committed rows.
  emit_mail_changed(ctx, folder->account_id);
  logging::info(kTarget, "[FOLDER] 시스템 폴더 지정: {} → {}", folder->name, folder_type);
  co_return null_answer();
}

asio::awaitable<FolderAnswer> clear_system_folder(FolderContext ctx, std::string folder_id) {
  logging::debug(kTarget, "[IPC clear_system_folder] folder_id={}", folder_id);
  auto folder = co_await load_folder(ctx.pool, folder_id);
  if (!folder) co_return fail(std::move(folder.error()));
  auto allowed = co_await ensure_not_gmail_folder_op(ctx, folder->account_id);
  if (!allowed) co_return fail(std::move(allowed.error()));
  // A folder without a role gets the same answer as one with a protected role, so clearing twice
  // fails the second time.
  if (!folder->folder_type || !assignable(*folder->folder_type))
    co_return fail(IpcError::validation("error.mail.system_folder_protected"));
  {
    // A single statement needs no transaction of its own. The block lets go of the connection
    // before the event goes out.
    auto conn = co_await ctx.pool->acquire();
    if (!conn) co_return fail(IpcError::from_keyed(conn.error().text()));
    auto done = db::execute(conn->get(),
                            "UPDATE folders SET folder_type = NULL, folder_type_source = 'user', updated_at = ? WHERE id = ?",
                            store::now_text(), folder->id);
    if (!done) co_return fail(IpcError::from_keyed(done.error().text()));
  }
  emit_mail_changed(ctx, folder->account_id);
  // folder is the copy read before the update and so still holds the role that was removed.
  logging::info(kTarget, "[FOLDER] 시스템 폴더 해제: {} (Some({}))", folder->name,
                brimlet::mail::folder_delete::debug_name(*folder->folder_type));
  co_return null_answer();
}

}  // namespace brimlet::commands::mail
