#include "mail/imap_client/flags_search.h"

#include <algorithm>
#include <set>

#include "mail/imap_client/caps.h"
#include "mail/imap_client/exchange.h"
#include "mail/imap_client/fetch_items.h"

namespace brimlet::mail::imap_background {
namespace {

bool blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && blank(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// U+0080 to U+009F arrive as the UTF-8 pair C2 80..C2 9F.
bool has_forbidden(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') return true;
    if (c == 0xC2 && i + 1 < s.size()) {
      auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> message_id_search_token(std::string_view raw) {
  std::string_view s = trim(raw);
  while (!s.empty() && s.front() == '<') s.remove_prefix(1);
  while (!s.empty() && s.back() == '>') s.remove_suffix(1);
  s = trim(s);
  if (s.empty() || has_forbidden(s)) return std::nullopt;
  return std::string(s);
}

}  // namespace brimlet::mail::imap_background

namespace brimlet::mail::imap_client {

std::vector<FlagRecord> flag_records(std::span<const ImapResponse> responses) {
  std::vector<FlagRecord> out;
  for (const auto& response : responses) {
    auto items = fetch_items(response);
    if (!items) continue;
    auto uid = items->uid();
    if (!uid || *uid == 0) continue;
    out.push_back({*uid, flag_texts(*items)});
  }
  return out;
}

std::vector<ChangedFlagRecord> changed_flag_records(std::span<const ImapResponse> responses) {
  std::vector<ChangedFlagRecord> out;
  for (const auto& response : responses) {
    auto items = fetch_items(response);
    if (!items) continue;
    auto uid = items->uid();
    if (!uid || *uid == 0) continue;
    out.push_back({*uid, flag_texts(*items), items->modseq()});
  }
  return out;
}

std::vector<std::uint32_t> search_uids(std::span<const ImapResponse> responses) {
  std::set<std::uint32_t> found;
  for (const auto& response : responses) {
    const auto* data = std::get_if<imap_parser::Response::MailboxData>(&response.get().value);
    if (!data) continue;
    if (const auto* search = std::get_if<imap_parser::MailboxDatum::Search>(&data->datum.value)) {
      found.insert(search->numbers.begin(), search->numbers.end());
    }
  }
  return {found.begin(), found.end()};
}

std::string message_id_query(std::string_view token) {
  return "HEADER \"Message-ID\" \"" + std::string(token) + "\"";
}

asio::awaitable<std::expected<std::vector<FlagRecord>, std::string>> fetch_flags(ImapSession& session,
                                                                                 std::string uid_set) {
  if (!valid_uid_set_text(uid_set)) co_return std::unexpected(std::string("error.mail.flag_update_failed: invalid argument: UID set"));
  CommandLine command("UID FETCH");
  command.raw(uid_set).raw("(UID FLAGS)");
  ExchangeErrors errors{"error.mail.flag_update_failed: ", "error.mail.flag_update_failed: "};
  auto responses = co_await run_collect(session, "fetch_flags", kLimit120, std::move(command), Keep::fetch,
                                        std::move(errors));
  if (!responses) co_return std::unexpected(responses.error());
  co_return flag_records(*responses);
}

asio::awaitable<std::expected<std::vector<ChangedFlagRecord>, std::string>> fetch_flags_changed_since(
    ImapSession& session, std::string uid_set, std::uint64_t modseq) {
  if (!valid_uid_set_text(uid_set)) {
    co_return std::unexpected(std::string("error.mail.fetch_failed: CHANGEDSINCE fetch invalid argument: UID set"));
  }
  CommandLine command("UID FETCH");
  command.raw(uid_set).raw("(FLAGS)").raw("(CHANGEDSINCE " + std::to_string(modseq) + ")");
  ExchangeErrors errors{"error.mail.fetch_failed: CHANGEDSINCE fetch ", "error.mail.fetch_failed: CHANGEDSINCE collect "};
  auto responses = co_await run_collect(session, "fetch_flags_changed_since", kLimit120, std::move(command),
                                        Keep::fetch, std::move(errors));
  if (!responses) co_return std::unexpected(responses.error());
  co_return changed_flag_records(*responses);
}

asio::awaitable<std::expected<std::vector<std::uint32_t>, std::string>> uid_search_query(ImapSession& session,
                                                                                       std::string query) {
  if (query.empty() || query.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    co_return std::unexpected(std::string("error.mail.search_failed: invalid argument: search query"));
  }
  CommandLine command("UID SEARCH");
  command.raw(query);
  ExchangeErrors errors{"error.mail.search_failed: ", "error.mail.search_failed: "};
  auto responses =
      co_await run_collect(session, "uid_search", kLimit120, std::move(command), Keep::search, std::move(errors));
  if (!responses) co_return std::unexpected(responses.error());
  co_return search_uids(*responses);
}

asio::awaitable<std::expected<std::vector<std::uint32_t>, std::string>> uid_search_command(ImapSession& session,
                                                                                         CommandLine command) {
  if (command.error()) co_return std::unexpected("error.mail.search_failed: " + *command.error());
  ExchangeErrors errors{"error.mail.search_failed: ", "error.mail.search_failed: "};
  auto responses =
      co_await run_collect(session, "uid_search", kLimit120, std::move(command), Keep::search, std::move(errors));
  if (!responses) co_return std::unexpected(responses.error());
  co_return search_uids(*responses);
}

asio::awaitable<std::expected<std::optional<std::uint32_t>, std::string>> uid_search_message_id(
    ImapSession& session, std::string raw_message_id) {
  auto token = imap_background::message_id_search_token(raw_message_id);
  if (!token) co_return std::optional<std::uint32_t>();
  auto uids = co_await uid_search_query(session, message_id_query(*token));
  if (!uids) co_return std::unexpected(uids.error());
  if (uids->empty()) co_return std::optional<std::uint32_t>();
  co_return std::optional<std::uint32_t>(uids->back());
}

asio::awaitable<std::expected<std::optional<std::uint32_t>, std::string>> uid_by_message_id(
    ImapSession& session, std::string mailbox, std::string raw_message_id) {
  if (!imap_background::message_id_search_token(raw_message_id)) co_return std::optional<std::uint32_t>();
  auto selected = co_await select_folder(session, std::move(mailbox));
  if (!selected) co_return std::unexpected(selected.error());
  co_return co_await uid_search_message_id(session, std::move(raw_message_id));
}

}  // namespace brimlet::mail::imap_client
