// The bulk plan (targets grouped by account into chunks) and its execution through the single-purpose bodies.
#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <set>

#include "commands/mail/archive.h"
#include "commands/mail/delete.h"
#include "commands/mail/flags.h"
#include "commands/mail/move.h"
#include "commands/search/bulk.h"
#include "json_input/refusal.h"
#include "logging/log.h"

namespace brimlet::commands::search {

using error::IpcError;

namespace {
// Turns resolved targets into a plan and carries it out through the single-purpose mail bodies.
// Planning is pure computation: it counts threads, drops local targets where the action can't use
// them, collects senders for a move, and cuts each account's targets into chunks. Execution awaits
// one chunk at a time, and each adds its counts and undo items to one shared outcome. A failed
// chunk does not stop those after it, so an outcome can be partly applied.
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::search";

std::string lower(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}
std::string bool_text(bool value) { return value ? "true" : "false"; }
}  // namespace

// The last line assumes SetRead. A new alternative in the variant needs its own branch above it,
// or std::get throws.
std::string SearchBulkAction::debug() const {
  if (auto* d = std::get_if<Delete>(&value))
    return "Delete { permanent: " + bool_text(d->permanent) + ", mark_read_first: " + bool_text(d->mark_read_first) +
           " }";
  if (auto* m = std::get_if<Move>(&value)) return "Move { target_folder_id: " + nlohmann::json(m->target_folder_id).dump() + " }";
  if (std::holds_alternative<Archive>(value)) return "Archive";
  return "SetRead { read: " + bool_text(std::get<SetRead>(value).read) + " }";
}

bool SearchBulkAction::thread_visible() const noexcept {
  auto* set_read = std::get_if<SetRead>(&value);
  // Marking unread gives false, as does any action other than SetRead.
  return set_read && set_read->read;
}

bool SearchBulkAction::moves_between_folders() const noexcept {
  return std::holds_alternative<Move>(value) || std::holds_alternative<Archive>(value);
}

// Fields are read with at(), so a missing one throws instead of falling back to the struct's
// default: a delete must state both permanent and mark_read_first. An unknown type is refused by
// name.
void from_json(const nlohmann::json& in, SearchBulkAction& out) {
  const auto type = in.at("type").get<std::string>();
  if (type == "delete")
    out.value = SearchBulkAction::Delete{in.at("permanent").get<bool>(), in.at("mark_read_first").get<bool>()};
  else if (type == "move")
    out.value = SearchBulkAction::Move{in.at("target_folder_id").get<std::string>()};
  else if (type == "archive")
    out.value = SearchBulkAction::Archive{};
  else if (type == "set_read")
    out.value = SearchBulkAction::SetRead{in.at("read").get<bool>()};
  else
    json_input::refuse_record("unknown variant `" + type + "` of the bulk action");
}

void to_json(nlohmann::ordered_json& out, const SearchBulkOutcome& o) {
  out = nlohmann::ordered_json::object();
  out["matched_threads"] = o.matched_threads;
  out["resolved_messages"] = o.resolved_messages;
  out["applied"] = o.applied;
  out["failed"] = o.failed;
  out["skipped_local"] = o.skipped_local;
  out["distinct_from_addrs"] = o.distinct_from_addrs;
  // The reference points into out, whose ordered object keeps its entries in a vector. Adding
  // another key to out while undo is in use could move the entries and leave it dangling, so this
  // key comes last. Starting as an array makes an empty undo list [] and not null.
  auto& undo = out["undo"] = nlohmann::ordered_json::array();
  for (const auto& u : o.undo) {
    nlohmann::ordered_json item;
    item["message_id"] = u.message_id;
    item["account_id"] = u.account_id;
    item["source_folder_id"] = u.source_folder_id;
    // Null marks prior folders that are unknown, which differs from a known but empty list.
    item["prior_folder_ids"] = u.prior_folder_ids ? nlohmann::ordered_json(*u.prior_folder_ids) : nullptr;
    undo.push_back(std::move(item));
  }
}

SearchBulkPlan plan_search_bulk(std::vector<SearchTarget> targets, const SearchBulkAction& action) {
  SearchBulkPlan plan;
  const bool is_delete = std::holds_alternative<SearchBulkAction::Delete>(action.value);
  const bool is_move = std::holds_alternative<SearchBulkAction::Move>(action.value);
  // Keyed by account and thread together, so the same thread id in two accounts counts as two
  // threads.
  std::set<std::pair<std::string, std::string>> threads;
  std::set<std::string> seen_senders;
  std::map<std::string, std::vector<SearchTarget>> groups;
  plan.resolved_messages = static_cast<std::uint32_t>(targets.size());
  for (auto& target : targets) {
    // Counted before the local check below, so matched_threads and resolved_messages include
    // targets that are then skipped.
    threads.emplace(target.account_id, target.thread_id);
    // Only a delete takes targets whose representative folder is local. For the other actions they
    // are counted in skipped_local and reach no chunk.
    if (!is_delete && target.rep_folder_local) {
      ++plan.skipped_local;
      continue;
    }
    if (is_move && target.from_addr) {
      std::string trimmed = ::brimlet::mail::search::trim(*target.from_addr);
      if (!trimmed.empty() && seen_senders.insert(lower(trimmed)).second)
        plan.distinct_from_addrs.push_back(std::move(trimmed));
    }
    // The map looks up or copies the key before push_back moves the target, so account_id is still
    // intact when it is read.
    groups[target.account_id].push_back(std::move(target));
  }
  plan.matched_threads = static_cast<std::uint32_t>(threads.size());
  for (auto& [account, group] : groups) {
    auto& chunks = plan.account_chunks[account];
    // With 2500 targets an account gets chunks of 1000, 1000 and 500. A group exists only once it
    // holds a target, so no chunk is empty.
    for (std::size_t start = 0; start < group.size(); start += kBulkChunk) {
      const std::size_t end = std::min(group.size(), start + kBulkChunk);
      chunks.emplace_back(std::make_move_iterator(group.begin() + static_cast<std::ptrdiff_t>(start)),
                          std::make_move_iterator(group.begin() + static_cast<std::ptrdiff_t>(end)));
    }
  }
  return plan;
}

namespace {
// One chunk through the action's body; the counts and undo items it adds.
asio::awaitable<void> run_bulk_chunk(const mail::OrganiseContext& ctx, const std::string& account,
                                     const std::vector<SearchTarget>& chunk, const SearchBulkAction& action,
                                     std::string_view command, SearchBulkOutcome& out) {
  // ids and sources run in parallel, index for index with the chunk. A target without a folder
  // still takes a slot in sources, otherwise later messages would be paired with the wrong folder.
  std::vector<std::string> ids, sources;
  ids.reserve(chunk.size());
  sources.reserve(chunk.size());
  for (const auto& t : chunk) {
    ids.push_back(t.message_id);
    sources.push_back(t.folder_id.value_or(""));
  }
  const auto size = static_cast<std::uint32_t>(chunk.size());
  // For a body that fails as a whole: each message of the chunk counts as failed, and the caller
  // goes on with the next chunk.
  auto chunk_failed = [&](const IpcError& error) {
    logging::warn(kTarget, "[IPC {}] chunk 실패 account={} size={} err={}", command, account, size, error.display());
    out.failed += size;
  };
  if (auto* move = std::get_if<SearchBulkAction::Move>(&action.value)) {
    auto results = co_await mail::move_messages(ctx, std::move(ids), move->target_folder_id, std::move(sources));
    if (!results) {
      chunk_failed(results.error());
      co_return;
    }
    for (std::size_t i = 0; i < results->size(); ++i) {
      const auto& r = (*results)[i];
      if (r.error) ++out.failed;
      // Only a status of moved counts as applied. A result with neither an error nor that status
      // adds to neither count, so applied and failed need not sum to the chunk size.
      if (!r.outcome || r.outcome->status != mail::MoveStatus::moved) continue;
      ++out.applied;
      // The undo item takes its account from the chunk by position, so the ids must agree first.
      // On a mismatch the message still counts as applied but gets no undo item.
      if (i < chunk.size() && chunk[i].message_id == r.message_id)
        out.undo.push_back({r.message_id, chunk[i].account_id, r.outcome->source_folder_id, r.outcome->prior_folder_ids});
    }
  } else if (std::holds_alternative<SearchBulkAction::Archive>(action.value)) {
    // Archiving reports its own totals and adds no undo items.
    auto archived = co_await mail::archive_messages_internal(ctx, std::move(ids), std::move(sources));
    if (!archived) {
      chunk_failed(archived.error());
      co_return;
    }
    out.applied += static_cast<std::uint32_t>(archived->archived.size());
    out.failed += archived->failed;
  } else if (auto* set_read = std::get_if<SearchBulkAction::SetRead>(&action.value)) {
    // The body returns just the failures, so the rest count as applied: 3 failures in a chunk of
    // 1000 give 997 applied and 3 failed.
    auto failed = co_await mail::set_messages_read(ctx, std::move(ids), set_read->read);
    out.applied += size - static_cast<std::uint32_t>(failed.size());
    out.failed += static_cast<std::uint32_t>(failed.size());
  } else {
    const auto& del = std::get<SearchBulkAction::Delete>(action.value);
    // Marking read first is skipped for a permanent delete. Its failures are only logged: the
    // delete still runs, and the counts reflect the delete alone.
    if (del.mark_read_first && !del.permanent) {
      auto failed = co_await mail::set_messages_read(ctx, ids, true);
      if (!failed.empty())
        logging::warn(kTarget, "[IPC {}] 삭제 전 읽음 처리 실패 count={}", command, failed.size());
    }
    std::vector<mail::DeleteItem> items;
    items.reserve(chunk.size());
    // The folder stays optional here, unlike in sources, so the delete body can tell a target
    // without one.
    for (const auto& t : chunk) items.push_back({t.message_id, t.folder_id, del.permanent});
    auto results = co_await mail::delete_messages(ctx, std::move(items));
    if (!results) {
      chunk_failed(results.error());
      co_return;
    }
    std::uint32_t errors = 0;
    for (std::size_t i = 0; i < results->size(); ++i) {
      const auto& r = (*results)[i];
      if (r.error) ++errors;
      // Only a message that went to trash from a known folder can be undone. Other results without
      // an error still count as applied below.
      if (!r.outcome || r.outcome->outcome != mail::DeleteOutcome::trashed || !r.outcome->source_folder_id) continue;
      if (i < chunk.size() && chunk[i].message_id == r.message_id)
        out.undo.push_back({r.message_id, chunk[i].account_id, *r.outcome->source_folder_id, r.outcome->prior_folder_ids});
    }
    // Everything without an error is applied: 1000 messages with 2 errors give 998 and 2.
    out.applied += size - errors;
    out.failed += errors;
  }
}
}  // namespace

// Takes the plan by value, so the chunks stay alive in this frame while run_bulk_chunk holds
// references to them across its awaits. The planning counts are copied over first, so an empty
// plan still reports what was matched and skipped.
asio::awaitable<SearchBulkOutcome> execute_bulk_plan(const mail::OrganiseContext& ctx, SearchBulkPlan plan,
                                                     const SearchBulkAction& action, std::string_view command) {
  SearchBulkOutcome out;
  out.distinct_from_addrs = std::move(plan.distinct_from_addrs);
  out.matched_threads = plan.matched_threads;
  out.resolved_messages = plan.resolved_messages;
  out.skipped_local = plan.skipped_local;
  // Accounts go in the map's key order, and each chunk is finished before the next starts, so out
  // is never updated by two chunks at once.
  for (const auto& account : plan.account_chunks)
    for (const auto& chunk : account.second) co_await run_bulk_chunk(ctx, account.first, chunk, action, command, out);
  co_return out;
}

}  // namespace brimlet::commands::search
