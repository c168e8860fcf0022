#include "mail/storage/conversation_display.h"

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <set>

#include "ascii/ascii.h"
#include "mail/storage/list_query.h"

namespace brimlet::mail::storage {
namespace {

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

// The mailboxes of a From kept as a JSON list of {"email","name"}, joined by commas: the stored text also carries
// the display name, which must not make one address two senders. Any other text is its own address.
std::string address_of(std::string_view stored) {
  if (stored.empty() || stored.front() != '[') return std::string(stored);
  auto list = nlohmann::json::parse(stored, nullptr, false);
  if (!list.is_array()) return std::string(stored);
  std::string out;
  for (const auto& entry : list) {
    if (!entry.is_object()) continue;
    auto email = entry.find("email");
    if (email == entry.end() || !email->is_string()) continue;
    auto text = trimmed(email->get_ref<const std::string&>());
    if (text.empty()) continue;
    if (!out.empty()) out += ',';
    out += text;
  }
  return out;
}

// Who sent it: the address without ASCII case, else the name without case; empty when the message names nobody.
// An address and a name of equal text are one sender.
std::string sender_key(const std::optional<std::string>& name, const std::optional<std::string>& addr) {
  if (addr) {
    const std::string key = ascii::lower(address_of(trimmed(*addr)));
    if (!key.empty()) return key;
  }
  if (name) {
    auto text = trimmed(*name);
    if (!text.empty()) {
      auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
      u.toLower(icu::Locale::getRoot());
      std::string key;
      u.toUTF8String(key);
      return key;
    }
  }
  return {};
}

struct Sender {
  ConversationParticipant who;
  std::string key;
};

}  // namespace

std::string_view conversation_display_sql() {
  // Messages first, through the thread index, then their memberships: the cost follows the page's threads, never
  // the size of the folders.
  static const std::string sql = std::string(
      "SELECT mb.folder_id, m.thread_id, m.account_id, m.subject, m.from_name, m.from_addr FROM messages m CROSS JOIN "
      "message_bridge mb ON mb.message_id = m.id WHERE m.thread_id ") + std::string(list_query::kIdListIn) +
      " AND mb.folder_id " + std::string(list_query::kIdListIn) +
      " ORDER BY m.thread_id, COALESCE(m.date, ''), m.created_at, m.id";
  return sql;
}

std::expected<ConversationDisplays, std::string> conversation_displays_in(db::Connection& conn,
                                                                          std::span<const ConversationKey> page) {
  ConversationDisplays out;
  if (page.empty()) return out;
  std::set<std::string> folders, threads;
  for (const auto& key : page) {
    folders.insert(key.folder_id);
    threads.insert(key.thread_id);
  }
  // The statement is the same for every page: kept prepared on the connection.
  auto stmt = conn.prepare(db::Cached{conversation_display_sql()});
  if (!stmt) return std::unexpected(stmt.error().text());
  stmt->bind(1, list_query::json_id_array(std::vector<std::string>(threads.begin(), threads.end())));
  stmt->bind(2, list_query::json_id_array(std::vector<std::string>(folders.begin(), folders.end())));
  std::map<ConversationKey, std::vector<Sender>> senders;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) break;
    ConversationKey key{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2)};
    auto [group, created] = out.try_emplace(key);
    if (created) group->second.first_subject = stmt->column_optional_text(3);
    ConversationParticipant who{stmt->column_optional_text(4), stmt->column_optional_text(5)};
    auto who_key = sender_key(who.name, who.addr);
    if (who_key.empty()) continue;
    auto& list = senders[key];
    auto same = std::find_if(list.begin(), list.end(), [&](const Sender& s) { return s.key == who_key; });
    if (same != list.end()) {
      // The newer message wins each part it has and moves the sender to its place.
      Sender merged{{who.name ? who.name : same->who.name, who.addr ? who.addr : same->who.addr}, who_key};
      list.erase(same);
      list.push_back(std::move(merged));
    } else {
      list.push_back(Sender{std::move(who), std::move(who_key)});
    }
  }
  for (auto& [key, list] : senders) {
    auto& participants = out[key].participants;
    for (auto it = list.rbegin(); it != list.rend(); ++it) participants.push_back(std::move(it->who));
  }
  return out;
}

}  // namespace brimlet::mail::storage
