/*
 * Reads the folders that a conversation's messages lie in with one SQL statement and turns them
 * into an important flag and a sorted list of chips. Each row meets the flag test first and then
 * left_out, which drops system folders; what remains is ordered by chip_sort_rank and name once
 * the rows are read. register_mail_label_info puts this behind the IPC command and shapes the
 * result as JSON. Nothing is written to the database.
 */
#include "commands/mail/label_info.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "app/app_state.h"
#include "commands/areas.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "mime_parser/mail/text_util.h"

namespace brimlet::commands::mail {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail";

using mime_parser::mail::ascii_lower_str;

// System folders that are shown by other means than a chip.
bool left_out(const std::optional<std::string>& folder_type) {
  // Held in lower case because the lookup uses a lower-cased copy of the stored type. "inbox" is
  // not in the list, so the inbox keeps its chip.
  static constexpr std::array<std::string_view, 14> kTypes = {
      "sent",       "junk",      "spam",      "trash",           "drafts",          "outbox",          "flagged",
      "archive",    "all_mail",  "important", "category_social", "category_forums", "category_updates",
      "category_promotions"};
  if (!folder_type) return false;
  const auto t = ascii_lower_str(*folder_type);
  return std::find(kTypes.begin(), kTypes.end(), t) != kTypes.end();
}

}  // namespace

int chip_sort_rank(const std::optional<std::string>& folder_type) {
  if (!folder_type) return 15;
  const auto t = ascii_lower_str(*folder_type);
  static constexpr std::pair<std::string_view, int> kRanks[] = {
      {"inbox", 10},           {"sent", 20},
      {"drafts", 30},          {"important", 40},
      {"junk", 50},            {"archive", 60},
      {"trash", 70},           {"category_social", 80},
      {"category_forums", 90}, {"category_updates", 100},
      {"category_promotions", 110}};
  for (const auto& [type, rank] : kRanks)
    if (t == type) return rank;
  // A type the table does not name ranks like a plain label, between inbox (10) and sent (20).
  return 15;
}

asio::awaitable<std::expected<ThreadLabelInfo, error::IpcError>> get_thread_label_info(
    db::pool::PoolHandle pool, std::string account_id, std::vector<std::string> message_ids) {
  logging::debug(kTarget, "[IPC get_thread_label_info] account_id={} message_ids.len={}", account_id,
                 message_ids.size());
  ThreadLabelInfo info;
  // Without messages the answer is no flag and no chips, and no connection is taken.
  if (message_ids.empty()) co_return info;
  auto failed = [](const std::string& text) {
    return std::unexpected(error::IpcError::database_with_detail("error.mail.label_info_failed", text));
  };
  auto conn = co_await pool->acquire();
  if (!conn) co_return failed(conn.error().text());
  // The ids go in as one JSON array, so a conversation of any length is one statement.
  auto stmt = conn->get().prepare(
      "SELECT DISTINCT f.id, f.name, f.folder_type FROM message_bridge mb JOIN folders f ON f.id = mb.folder_id "
      "WHERE mb.message_id IN (SELECT value FROM json_each(?)) AND f.account_id = ?");
  if (!stmt) co_return failed(stmt.error().text());
  // DISTINCT gives a folder once even when several of the messages lie in it, and the account
  // filter drops folders of other accounts.
  stmt->bind_all(nlohmann::json(message_ids).dump(), account_id);
  while (true) {
    auto row = stmt->step();
    if (!row) co_return failed(row.error().text());
    if (!*row) break;
    LabelChip chip{stmt->column_text(0), stmt->column_text(1), stmt->column_optional_text(2)};
    // Has to come before the skip below: left_out drops the important folder, so it reaches the
    // answer as this flag and not as a chip.
    if (chip.folder_type == "important") info.important = true;
    if (left_out(chip.folder_type)) continue;
    info.labels.push_back(std::move(chip));
  }
  // Rank decides first, then the name by byte order. An inbox (10) with plain labels "Work",
  // "alpha" and "Zoo" (15 each) comes out as inbox, "Work", "Zoo", "alpha", as capitals sort
  // before small letters.
  std::stable_sort(info.labels.begin(), info.labels.end(), [](const LabelChip& a, const LabelChip& b) {
    const int ra = chip_sort_rank(a.folder_type), rb = chip_sort_rank(b.folder_type);
    if (ra != rb) return ra < rb;
    return a.name < b.name;
  });
  co_return info;
}

}  // namespace brimlet::commands::mail

namespace brimlet::commands {

void register_mail_label_info(Registry& registry) {
  registry.add_async(
      "get_thread_label_info", {required("accountId", ArgType::string), required("messageIds", ArgType::array).of(ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto ids = args.get<std::vector<std::string>>("messageIds");
        if (!ids) co_return std::unexpected(ids.error());
        auto info = co_await mail::get_thread_label_info(call.state->pool, args.string("accountId"), std::move(*ids));
        if (!info) co_return fail(info.error());
        nlohmann::ordered_json labels = nlohmann::ordered_json::array();
        for (const auto& l : info->labels) {
          nlohmann::ordered_json one;
          one["id"] = l.id;
          one["name"] = l.name;
          // A folder without a type is sent as JSON null, so the key is present in each chip.
          one["folder_type"] = l.folder_type ? nlohmann::ordered_json(*l.folder_type) : nlohmann::ordered_json(nullptr);
          labels.push_back(std::move(one));
        }
        nlohmann::ordered_json out;
        out["important"] = info->important;
        out["labels"] = std::move(labels);
        co_return out;
      },
      Needs::state);
}

}  // namespace brimlet::commands
