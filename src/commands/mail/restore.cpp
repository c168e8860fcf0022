// Putting Gmail messages back into labels they had (the undo of a move, archive or delete to trash).
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "account/sync_profile.h"
#include "commands/mail/labels.h"
#include "commands/mail/lookups.h"
#include "logging/log.h"
#include "mail/storage/gmail.h"

namespace brimlet::commands::mail {

namespace storage = ::brimlet::mail::storage;
namespace op_queue = ::brimlet::mail::op_queue;
using error::IpcError;

namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail::restore";

// One folder of the account, kept under its id in the catalogue. As the catalogue is loaded for a
// single account, finding an id in it also proves that the folder belongs to that account.
struct CatalogueEntry {
  std::string path;
  bool is_local = false;
};
using FolderCatalogue = std::unordered_map<std::string, CatalogueEntry>;

// What the server has to be told about one message. Both label lists must be in a stable order,
// because they become the key under which messages with the same change are batched. folder_id is
// the folder the queued operation is filed under.
struct GmailChange {
  std::vector<std::string> add, remove;
  std::string folder_id;
  op_queue::GmailLabelItem item;
};
// The local rows were changed. `touched` names the folders whose membership differs now, and
// `change` stays empty when there is nothing to send to the server.
struct Restored {
  std::vector<std::string> touched;
  std::optional<GmailChange> change;
};
// The message already has the wanted labels; it is reported as a success but causes no write and
// no event.
struct Unchanged {};
// Concerns one item: its error goes into that item's result and the rest of the batch goes on.
struct Skipped {
  IpcError error;
};
// A database failure: it ends the whole batch, and the changes made for earlier items are not
// committed either.
struct Failed {
  std::string text;
};
using RestoreItemOutcome = std::variant<Unchanged, Skipped, Failed, Restored>;

Skipped not_found() { return Skipped{IpcError::not_found("error.mail.not_found")}; }

// Checks one item against the current rows, writes the local label change and works out the
// matching server change. All of its not-found results come before the write, so a skipped item
// leaves no partial change inside the shared transaction.
RestoreItemOutcome restore_one_in_tx(db::Connection& conn, const std::string& account_id,
                                     const FolderCatalogue& catalogue, const RestoreMessageLabelsItem& item) {
  const std::string& id = item.message_id;
  auto owner = db::query_texts(conn, "SELECT account_id FROM messages WHERE id = ?", id);
  if (!owner) return Failed{owner.error().text()};
  auto from = catalogue.find(item.from_folder_id);
  if (from == catalogue.end()) {
    logging::warn(kTarget, "[restore_message_labels] from 폴더가 이 계정 것이 아님 msg={} from={}", id, item.from_folder_id);
    return not_found();
  }
  // An empty result means the message no longer exists; both cases give the same answer to the
  // caller and differ just in the log.
  if (owner->empty() || owner->front() != account_id) {
    logging::warn(kTarget, "[restore_message_labels] 이 계정의 메시지가 아님 msg={} owner={}", id,
                  owner->empty() ? "None" : owner->front());
    return not_found();
  }
  auto current = storage::gmail::list_message_folder_ids_in_tx(conn, account_id, id);
  if (!current) return Failed{current.error()};
  // The undo applies only while the message is still in the folder it is to be taken back from. If
  // it has since been moved on or deleted, restoring the old labels would override that later
  // action.
  if (std::find(current->begin(), current->end(), item.from_folder_id) == current->end()) {
    logging::warn(kTarget, "[restore_message_labels] from bridge 없음(영구 삭제 또는 다른 경로 이동) msg={} from={}", id,
                  item.from_folder_id);
    return not_found();
  }
  std::vector<std::string> targets;
  // Folders that have vanished or are local are dropped without an error. With wanted folders A, B
  // and a deleted C, the message goes back to A and B; the item is refused only when none is left.
  for (const auto& folder : item.label_folder_ids)
    if (auto it = catalogue.find(folder); it != catalogue.end() && !it->second.is_local) targets.push_back(folder);
  // Sorting serves two steps: unique removes neighbouring duplicates only, and the binary search
  // below needs sorted input.
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  if (targets.empty()) {
    logging::warn(kTarget, "[restore_message_labels] 복원할 폴더 없음 msg={}", id);
    return not_found();
  }
  const std::unordered_set<std::string> have(current->begin(), current->end());
  std::vector<std::string> add;
  for (const auto& t : targets)
    if (!have.contains(t)) add.push_back(t);
  // The source folder is left unless it is itself a target. For a message in T with targets A and
  // B, add is {A, B} and T is dropped; with targets A and T, add is {A} and T stays.
  const bool drop_from = !std::binary_search(targets.begin(), targets.end(), item.from_folder_id);
  if (!drop_from && add.empty()) return Unchanged{};
  auto remote = gmail_remote_id_in_tx(conn, id);
  if (!remote) return Failed{remote.error()};
  if (auto written = storage::gmail::restore_label_bridges_in_tx(conn, id, item.from_folder_id, *remote, add, drop_from);
      !written)
    return Failed{written.error()};
  Restored restored{add, std::nullopt};
  if (drop_from) restored.touched.push_back(item.from_folder_id);
  // The local change is kept and reported as a move even though no server operation can be made
  // without the remote id.
  if (!*remote) {
    logging::warn(kTarget, "[restore_message_labels] Gmail remote id 없음 — 서버 복원 제외 msg={}", id);
    return restored;
  }
  GmailChange change;
  std::vector<std::string> paths;
  for (const auto& f : add) paths.push_back(catalogue.at(f).path);
  // The paths were collected in folder-id order, so the result is sorted again: two messages
  // gaining the same labels then get equal lists and share a batch. The cleaning step may leave
  // nothing to add, which the check on both lists covers.
  change.add = sanitize_remove_labels(paths);
  std::sort(change.add.begin(), change.add.end());
  // A local source folder has no label on the server, so leaving it adds nothing to the removal
  // list.
  if (drop_from && !from->second.is_local) change.remove = sanitize_remove_labels({from->second.path});
  if (change.add.empty() && change.remove.empty()) return restored;
  change.folder_id = item.from_folder_id;
  // Files the operation under the folder whose path equals the first label in the sorted list. If
  // no path matches, or labels are only removed, the source folder set above stands.
  if (!change.add.empty())
    for (const auto& f : add)
      if (catalogue.at(f).path == change.add.front()) {
        change.folder_id = f;
        break;
      }
  change.item = {id, **remote};
  restored.change = std::move(change);
  return restored;
}

struct CallOutcome {
  std::vector<MoveItemResult> results;
  std::set<std::string> touched;
  std::uint64_t queued = 0;
};

// Does all checks and writes in one transaction, so the label rows and the queued server
// operations are committed together or not at all. Events, recounts and the queue wake-up are left
// to the caller, since they must not happen for work that may still be undone.
asio::awaitable<std::expected<CallOutcome, IpcError>> restore_message_labels_local(
    db::pool::PoolHandle pool, std::string account_id, std::vector<RestoreMessageLabelsItem> items) {
  CallOutcome out;
  // An empty request succeeds with no results, even for an account that is not Gmail, because that
  // check comes later.
  if (items.empty()) co_return out;
  auto failed = [](std::string text) {
    return std::unexpected(IpcError::database_with_detail("error.mail.move_failed", std::move(text)));
  };
  auto gmail = co_await account::manager::try_is_gmail_account(pool, account_id);
  if (!gmail) co_return std::unexpected(IpcError::from_database_failure(gmail.error().text()));
  if (!*gmail) {
    logging::warn(kTarget, "[restore_message_labels] Gmail 계정 아님 — 거부 account={}", account_id);
    co_return std::unexpected(IpcError::validation_with_detail("error.mail.move_failed", "gmail only"));
  }
  // A repeated message is refused for the whole call before anything is written; its second entry
  // would otherwise be judged against rows the first had just changed.
  std::unordered_set<std::string> seen;
  for (const auto& item : items)
    if (!seen.insert(item.message_id).second)
      co_return std::unexpected(IpcError::validation_with_detail("error.mail.move_failed", "duplicate message_id"));
  // Immediate mode takes the write lock at the start, so the folder and label rows read below
  // cannot be changed by another writer before the commit.
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return failed(tx.error().text());
  auto& conn = tx->conn();
  FolderCatalogue catalogue;
  {
    auto stmt = conn.prepare("SELECT id, full_path, is_local FROM folders WHERE account_id = ?");
    if (!stmt) co_return failed(stmt.error().text());
    stmt->bind_all(account_id);
    while (true) {
      auto row = stmt->step();
      if (!row) co_return failed(row.error().text());
      if (!*row) break;
      catalogue.emplace(stmt->column_text(0), CatalogueEntry{stmt->column_text(1), stmt->column_int(2) != 0});
    }
  }
  // Keyed by the labels to add and to remove; the value is the filing folder and the messages.
  // Three messages of which two add {X} and one adds {X, Y}, with equal removals, make two groups
  // of two and one.
  std::map<std::pair<std::vector<std::string>, std::vector<std::string>>,
           std::pair<std::string, std::vector<op_queue::GmailLabelItem>>>
      groups;
  for (const auto& item : items) {
    auto outcome = restore_one_in_tx(conn, account_id, catalogue, item);
    if (auto* f = std::get_if<Failed>(&outcome)) {
      logging::warn(kTarget, "[restore_message_labels] 로컬 복원 실패 — 롤백 msg={} err={}", item.message_id, f->text);
      co_return failed(f->text);
    }
    if (std::holds_alternative<Unchanged>(outcome)) {
      out.results.push_back(MoveItemResult::ok(item.message_id, MoveStatus::unchanged, item.from_folder_id, false,
                                               std::nullopt));
    } else if (auto* s = std::get_if<Skipped>(&outcome)) {
      out.results.push_back(MoveItemResult::err(item.message_id, s->error));
    } else {
      auto& r = std::get<Restored>(outcome);
      out.touched.insert(r.touched.begin(), r.touched.end());
      if (r.change) {
        auto& group = groups[{r.change->add, r.change->remove}];
        // The first message of a group sets the folder for the whole batch.
        if (group.second.empty()) group.first = r.change->folder_id;
        group.second.push_back(r.change->item);
      }
      out.results.push_back(MoveItemResult::ok(item.message_id, MoveStatus::moved, item.from_folder_id, false,
                                               std::nullopt));
    }
  }
  // Queued inside the open transaction: if one group cannot be written, the label changes of all
  // items are given up with it, so the local state does not run ahead of the queue.
  for (const auto& [key, group] : groups) {
    auto written = enqueue_gmail_batch_labels_in_tx(conn, account_id, group.first, group.second, key.first, key.second,
                                                    std::nullopt);
    if (!written) {
      logging::warn(kTarget, "[restore_message_labels] 큐 실패 — 롤백 err={}", written.error());
      co_return failed(written.error());
    }
    logging::info(kTarget, "[restore_message_labels] Gmail 라벨 복원 op 큐 count={} ops={} add={} remove={}",
                  group.second.size(), *written, nlohmann::json(key.first).dump(), nlohmann::json(key.second).dump());
    out.queued += *written;
  }
  auto committed = tx->commit();
  if (!committed) co_return failed(committed.error().text());
  co_return out;
}
}  // namespace

// Accepts two forms: an object with named keys, or a positional array such as ["m1", "f1", ["f2",
// "f3"]], read as message, source folder, target folders. A missing key, a short array or a wrong
// type makes the JSON library throw.
void from_json(const nlohmann::json& in, RestoreMessageLabelsItem& out) {
  if (in.is_array()) {
    out.message_id = in.at(0).get<std::string>();
    out.from_folder_id = in.at(1).get<std::string>();
    out.label_folder_ids = in.at(2).get<std::vector<std::string>>();
    return;
  }
  out.message_id = in.at("message_id").get<std::string>();
  out.from_folder_id = in.at("from_folder_id").get<std::string>();
  out.label_folder_ids = in.at("label_folder_ids").get<std::vector<std::string>>();
}

// Runs the local part and, after its commit, the follow-up work. The order counts: folder totals
// are recomputed before the change event, so a listener that reads them at once gets the new
// numbers, and the queue is woken last.
asio::awaitable<std::expected<std::vector<MoveItemResult>, IpcError>> restore_message_labels(
    const OrganiseContext& ctx, std::string account_id, std::vector<RestoreMessageLabelsItem> items) {
  logging::debug(kTarget, "[IPC restore_message_labels] account={} count={}", account_id, items.size());
  // Read before the items are moved into the call, for the closing log line.
  const std::size_t count = items.size();
  auto done = co_await restore_message_labels_local(ctx.pool, account_id, std::move(items));
  if (!done) co_return std::unexpected(done.error());
  co_await recount_folders(ctx.pool, done->touched, "restore_message_labels");
  // A call whose items were all unchanged or skipped touched no folder and sends no event. Touched
  // folders with nothing queued, as when the remote id is missing, send the event but do not wake
  // the queue.
  if (!done->touched.empty()) emit_mail_changed(ctx, account_id, nlohmann::json::object());
  if (done->queued > 0) kick_all(ctx, KickAccounts{{account_id, true}});
  // An item that ended in an error has no outcome, so that is tested before its status is read;
  // unchanged items are not counted as restored.
  const auto restored = std::count_if(done->results.begin(), done->results.end(), [](const MoveItemResult& r) {
    return r.outcome && r.outcome->status == MoveStatus::moved;
  });
  logging::info(kTarget, "[restore_message_labels] done count={} restored={} touched={} ops={}", count, restored,
                done->touched.size(), done->queued);
  co_return std::move(done->results);
}

}  // namespace brimlet::commands::mail
