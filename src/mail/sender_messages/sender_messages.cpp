/*
 * Finds the stored messages whose first From address equals a given sender, and reads the sync
 * state of folders. A LIKE query on the stored From text narrows the rows, then
 * first_address_email parses each one for the exact comparison that decides. Both sides of that
 * comparison are trimmed and lower-cased by the same helpers, so they must change together.
 */
#include "mail/sender_messages/sender_messages.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <unordered_set>

#include "json_input/json_input.h"
#include "mail/search/request.h"
#include "mail/storage/common.h"

namespace brimlet::mail::sender_messages {

namespace {
// The root locale keeps the result independent of the machine's settings; Turkish rules would turn
// "I" into a dotless i and break the match.
std::string lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

bool has_unicode_space(std::string_view text) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  for (int32_t i = 0; i < u.length();) {
    const UChar32 c = u.char32At(i);
    if (u_isUWhiteSpace(c)) return true;
    i += U16_LENGTH(c);
  }
  return false;
}

std::string like_pattern(const std::string& target) {
  std::string out = "%";
  for (char c : target) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}
}  // namespace

std::string normalize_sender(std::string_view sender) { return lower(search::trim(sender)); }

std::optional<std::string> first_address_email(std::string_view from_value) {
  const std::string text = search::trim(from_value);
  if (text.empty()) return std::nullopt;
  if (text.front() == '[') {
    auto parsed = json_input::parse_or_discarded(text);
    // Only element 0 counts. The '@' and white space checks at the end apply to header text, not
    // to this form.
    if (!parsed.is_array() || parsed.empty() || !parsed[0].is_object()) return std::nullopt;
    auto email = parsed[0].find("email");
    if (email == parsed[0].end() || !email->is_string()) return std::nullopt;
    std::string address = lower(search::trim(email->get<std::string>()));
    if (address.empty()) return std::nullopt;
    return address;
  }
  enum class State { outside, quoted, angle } state = State::outside;
  std::string plain;
  std::optional<std::string> angle;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (state == State::outside) {
      if (c == '"') state = State::quoted;
      else if (c == '<' && !angle) {
        angle.emplace();
        state = State::angle;
      } else if (c == ',') break;
      else plain.push_back(c);
    } else if (state == State::quoted) {
      if (c == '\\') ++i;
      else if (c == '"') state = State::outside;
    } else {
      if (c == '>') state = State::outside;
      else angle->push_back(c);
    }
  }
  // An unclosed quote or angle bracket means the text ran out inside an entry, so nothing
  // collected is used.
  if (state != State::outside) return std::nullopt;
  // Angle text wins even when empty: `Kim <>` gives none instead of falling back to the name.
  const std::string candidate = search::trim(angle ? *angle : plain);
  if (candidate.empty()) return std::nullopt;
  std::string address = lower(candidate);
  if (address.find('@') == std::string::npos || has_unicode_space(address)) return std::nullopt;
  return address;
}

asio::awaitable<std::expected<std::vector<SenderMessage>, std::string>> resolve_sender_messages(
    db::pool::PoolHandle pool, std::string account_id, std::string sender, std::vector<std::string> folder_ids,
    std::optional<std::string> excluded) {
  const std::string target = normalize_sender(sender);
  std::vector<std::string> folders;
  for (auto& id : folder_ids)
    if (!excluded || id != *excluded) folders.push_back(std::move(id));
  std::vector<SenderMessage> out;
  // Returning here also keeps an empty IN () list out of the SQL.
  if (target.empty() || folders.empty()) co_return out;
  std::string sql =
      "SELECT m.id, m.thread_id, b.folder_id, m.from_addr FROM message_bridge b JOIN messages m ON m.id = "
      "b.message_id JOIN folders f ON f.id = b.folder_id WHERE m.account_id = ? AND f.account_id = ? AND f.is_local = "
      "0 AND b.folder_id IN (";
  for (std::size_t i = 0; i < folders.size(); ++i) sql += i == 0 ? "?" : ",?";
  sql += ") AND m.is_deleted = 0 AND b.is_deleted = 0 AND LOWER(m.from_addr) LIKE ? ESCAPE '\\'";
  // Removing the excluded folder from the list is not enough: a message can also be linked to a
  // chosen folder, so a live link to the excluded one drops it altogether.
  if (excluded)
    sql += " AND NOT EXISTS (SELECT 1 FROM message_bridge tb WHERE tb.message_id = m.id AND tb.folder_id = ? AND "
           "tb.is_deleted = 0)";
  sql += " ORDER BY b.folder_id, m.id";
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare(sql);
  if (!stmt) co_return std::unexpected(stmt.error().text());
  // Must follow the order of the ? marks: with two folders, 1 and 2 are the account, 3 and 4 the
  // folders, 5 the pattern, 6 the excluded folder.
  int index = 1;
  stmt->bind(index++, account_id);
  stmt->bind(index++, account_id);
  for (const auto& f : folders) stmt->bind(index++, f);
  stmt->bind(index++, like_pattern(target));
  if (excluded) stmt->bind(index++, *excluded);
  std::unordered_set<std::string> taken;
  while (true) {
    auto row = stmt->step();
    if (!row) co_return std::unexpected(row.error().text());
    if (!*row) break;
    auto from = stmt->column_optional_text(3);
    if (!from) continue;
    auto address = first_address_email(*from);
    if (!address || *address != target) continue;
    std::string id = stmt->column_text(0);
    // Relies on the ORDER BY: the first row of a message wins and its later folders are skipped.
    if (!taken.insert(id).second) continue;
    out.push_back({std::move(id), stmt->column_text(1), stmt->column_text(2)});
  }
  co_return out;
}

// Local folders, unknown ids and those of another account yield no row rather than an error. The
// query sets no order, so match results by id, not by position.
asio::awaitable<std::expected<std::vector<FolderSyncFacts>, std::string>> load_folder_sync_facts(
    db::pool::PoolHandle pool, std::string account_id, std::vector<std::string> folder_ids) {
  std::vector<FolderSyncFacts> out;
  if (folder_ids.empty()) co_return out;
  std::string sql = "SELECT id, fully_fetched, sync_state FROM folders WHERE account_id = ? AND is_local = 0 AND id IN (";
  for (std::size_t i = 0; i < folder_ids.size(); ++i) sql += i == 0 ? "?" : ",?";
  sql += ")";
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare(sql);
  if (!stmt) co_return std::unexpected(stmt.error().text());
  int index = 1;
  stmt->bind(index++, account_id);
  for (const auto& f : folder_ids) stmt->bind(index++, f);
  while (true) {
    auto row = stmt->step();
    if (!row) co_return std::unexpected(row.error().text());
    if (!*row) break;
    out.push_back({stmt->column_text(0), stmt->column_int(1) != 0, stmt->column_text(2)});
  }
  co_return out;
}

}  // namespace brimlet::mail::sender_messages
