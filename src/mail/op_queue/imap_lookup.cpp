/*
 * Turns UID lists into IMAP set text and finds messages by exact Message-ID. find_exact cleans and
 * deduplicates the ids, searches for them in OR-combined chunks, passes the candidate UIDs through
 * uid_set_text to message_ids_of, and keeps those whose own header matches. Both network functions
 * work on the mailbox currently selected in the session, so callers must select it first.
 */
#include "mail/op_queue/imap_lookup.h"

#include <algorithm>
#include <set>

#include "ascii/ascii.h"
#include "mail/imap_client/flags_search.h"
#include "mail/imap_client/header_fetch.h"

namespace brimlet::mail::op_queue::lookup {
namespace {

}  // namespace

// Sorting and deduplicating first lets neighbours join into ranges: 7, 2, 1, 3, 3 becomes "1:3,7".
// Zero is dropped because IMAP UIDs start at 1.
std::string uid_set_text(std::vector<std::uint32_t> uids) {
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  uids.erase(std::remove(uids.begin(), uids.end(), 0u), uids.end());
  std::string out;
  for (std::size_t i = 0; i < uids.size();) {
    std::size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(uids[i]);
    if (j > i) out += ':' + std::to_string(uids[j]);
    i = j + 1;
  }
  return out;
}

// per_set must be above zero, since the loop advances by it. Five UIDs with per_set 2 give three
// sets. A chunk holding just 0 yields empty text and is skipped.
std::vector<std::string> uid_sets(std::vector<std::uint32_t> uids, std::size_t per_set) {
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < uids.size(); i += per_set) {
    std::vector<std::uint32_t> chunk(uids.begin() + i, uids.begin() + std::min(uids.size(), i + per_set));
    auto text = uid_set_text(std::move(chunk));
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

std::optional<std::string> clean_message_id(std::string_view raw) { return imap_background::message_id_search_token(raw); }

std::optional<std::string> message_id_in_header(std::string_view header) {
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t end = header.find('\n', pos);
    if (end == std::string_view::npos) end = header.size();
    std::string_view line = header.substr(pos, end - pos);
    if (ascii::istarts_with(line, "message-id:")) {
      // 11 is the length of "message-id:".
      std::string value(line.substr(11));
      // Continuation lines start with a blank.
      std::size_t next = end + 1;
      while (next < header.size() && (header[next] == ' ' || header[next] == '\t')) {
        std::size_t e = header.find('\n', next);
        if (e == std::string_view::npos) e = header.size();
        value += header.substr(next, e - next);
        next = e + 1;
      }
      std::string unfolded;
      for (char c : value)
        if (c != '\r' && c != '\n') unfolded += c;
      // The first Message-ID line decides: if its value cannot be cleaned, the result is empty and
      // later lines are not tried.
      return clean_message_id(unfolded);
    }
    pos = end + 1;
  }
  return std::nullopt;
}

std::string or_header_query(std::span<const std::string> tokens) {
  if (tokens.empty()) return {};
  std::string query = imap_client::message_id_query(tokens.back());
  // IMAP's OR takes exactly two keys, so the query grows from the back: a, b, c becomes OR a OR b
  // c.
  for (std::size_t i = tokens.size() - 1; i-- > 0;)
    query = "OR " + imap_client::message_id_query(tokens[i]) + " " + query;
  return query;
}

asio::awaitable<std::expected<std::map<std::uint32_t, std::string>, std::string>> message_ids_of(
    imap_client::ImapSession& session, std::string uid_set) {
  std::map<std::uint32_t, std::string> out;
  if (uid_set.empty()) co_return out;
  std::vector<std::string> names{"Message-ID"};
  auto records = co_await imap_client::fetch_header_fields(session, uid_set, names);
  if (!records) co_return std::unexpected(records.error());
  for (const auto& record : *records) {
    // A message without a usable Message-ID gets no entry, so the map can hold fewer UIDs than the
    // set.
    auto id = message_id_in_header(record.bytes);
    if (id) out[record.uid] = *id;
  }
  co_return out;
}

asio::awaitable<std::expected<ExactMatches, std::string>> find_exact(imap_client::ImapSession& session,
                                                                    std::vector<std::string> raw_ids) {
  std::vector<std::string> tokens;
  std::set<std::string> seen;
  for (const auto& raw : raw_ids) {
    auto token = clean_message_id(raw);
    if (token && seen.insert(*token).second) tokens.push_back(*token);
  }
  ExactMatches matches;
  for (std::size_t i = 0; i < tokens.size(); i += kIdsPerSearch) {
    std::span<const std::string> chunk(tokens.data() + i, std::min(kIdsPerSearch, tokens.size() - i));
    std::string query = or_header_query(chunk);
    auto candidates = co_await imap_client::uid_search_query(session, std::move(query));
    if (!candidates) co_return std::unexpected(candidates.error());
    if (candidates->empty()) continue;
    std::string set = uid_set_text(*candidates);
    auto headers = co_await message_ids_of(session, std::move(set));
    if (!headers) co_return std::unexpected(headers.error());
    // Limiting matches to this chunk's ids keeps a UID from being listed twice when a substring
    // hit belongs to another chunk. The header map is ordered by UID, so each list comes out
    // ascending, and callers take its last element as the newest.
    std::set<std::string> wanted(chunk.begin(), chunk.end());
    for (const auto& [uid, id] : *headers)
      if (wanted.contains(id)) matches[id].push_back(uid);
  }
  co_return matches;
}

}  // namespace brimlet::mail::op_queue::lookup
